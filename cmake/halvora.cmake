# Small helpers so that each module's CMakeLists.txt stays a few lines long.

# halvora_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
# Defines the static library halvora_<NAME> with the repository root on its include path,
# so headers are included as "lib/core/error.h" or "src/config/config.h".
function(halvora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(halvora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(halvora_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(halvora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# halvora_test(NAME SOURCES x_test.cpp DEPS halvora_core ... [ENVIRONMENT K=V ...])
# One GoogleTest executable, every case registered with CTest. The working directory is
# the repository root, where the program finds web/ at run time.
function(halvora_test name)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# halvora_fuzzer(NAME SOURCES x_fuzz.cpp DEPS halvora_core ...)
# A libFuzzer target, built only in the `fuzz` preset (clang). Run it with
#   build-fuzz/<path>/<NAME> -max_total_time=120 <corpus-dir>
function(halvora_fuzzer name)
  if(NOT HALVORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
