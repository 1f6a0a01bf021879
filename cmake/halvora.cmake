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

# halvora_fuzzer(NAME SOURCES x_fuzz.cpp DEPS halvora_core ... [MAX_LEN bytes])
# A fuzz target (LLVMFuzzerTestOneInput). Its committed inputs live beside the source: for a
# first source D/T.cpp, the seeds are the files of D/fuzz/T/ (one input each) and the
# dictionary is D/fuzz/T.dict (else D/T.dict). Adding a seed needs no change here.
# - `fuzz` preset (clang): a libFuzzer executable and the script build-fuzz/fuzz/run-T.sh, which
#   fuzzes from the seeds with the dictionary and keeps what it finds in build-fuzz/fuzz/T/;
#   extra arguments go to libFuzzer, e.g. run-T.sh -max_total_time=600.
# - other builds with tests: the same target linked with a plain replay driver, and the CTest
#   test fuzz_replay.T, which runs every seed once (an empty or missing folder passes).
function(halvora_fuzzer name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS" ${ARGN})
  list(GET ARG_SOURCES 0 first_source)
  get_filename_component(corpus_name ${first_source} NAME_WE)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus_name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus_name}.dict)
  if(NOT EXISTS ${dict})
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${corpus_name}.dict)
  endif()

  if(HALVORA_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(flags "")
    if(EXISTS ${dict})
      string(APPEND flags " -dict=${dict}")
    endif()
    if(ARG_MAX_LEN)
      string(APPEND flags " -max_len=${ARG_MAX_LEN}")
    endif()
    set(found ${CMAKE_BINARY_DIR}/fuzz/${corpus_name})
    set(script ${CMAKE_BINARY_DIR}/fuzz/run-${corpus_name}.sh)
    file(WRITE ${script} "#!/usr/bin/env bash
# Fuzzes ${name}: new inputs go to ${found}, the committed seeds stay as they are.
set -euo pipefail
mkdir -p '${found}' '${found}-crashes'
seeds=()
[[ -d '${seeds}' ]] && seeds=('${seeds}')
exec '${CMAKE_CURRENT_BINARY_DIR}/${name}'${flags} -artifact_prefix='${found}-crashes/' \\
  \"$@\" '${found}' \"\${seeds[@]}\"
")
    file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  elseif(HALVORA_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    # A target without seeds replays the empty input alone; a folder named but missing fails.
    set(seed_dirs "")
    if(EXISTS ${seeds})
      set(seed_dirs ${seeds})
    endif()
    add_test(NAME fuzz_replay.${corpus_name} COMMAND ${name} ${seed_dirs})
  endif()
endfunction()
