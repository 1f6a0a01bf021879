# Small helpers so that each module's CMakeLists.txt stays a few lines long.
#
# Header visibility follows the link graph. Headers are included from the repository root
# ("lib/core/error.h", "src/config/config.h"), but the root itself is on no include path:
# each target gets a staged include root, ${CMAKE_BINARY_DIR}/include/<target>, holding links
# to its own folder's headers under their repository path
# (include/halvora_core/lib/core/error.h -> lib/core/error.h). A library exposes its root
# PUBLIC, so a file sees its own target's headers and those of the targets it links, and
# nothing else: "src/config/config.h" from lib/ does not resolve. A target's folder is the
# folder of its first source, and a folder's headers are staged flat (a subfolder is another
# target's). Links only, nothing is copied: diagnostics and edits reach the real files.

set(HALVORA_INCLUDE_STAGE ${CMAKE_BINARY_DIR}/include)
# A folder's test helpers (test_util.h, service_fixture.h): staged for that folder's tests and
# tools only, never exported by its library.
set(HALVORA_TEST_HELPER_REGEX "^(test_[^/]*|[^/]*_fixture)\\.(h|hpp|inc)$")
file(REMOVE_RECURSE ${HALVORA_INCLUDE_STAGE})

# The headers of the folder of SOURCE (relative to the current source folder), as
# `<out_dir>` = folder relative to the repository and `<out_headers>` = file names.
function(_halvora_folder_headers source out_dir out_headers)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc)
  list(SORT headers)
  set(${out_dir} ${rel} PARENT_SCOPE)
  set(${out_headers} ${headers} PARENT_SCOPE)
endfunction()

# Links HEADERS of the repository folder DIR into the stage of TARGET; returns the stage root.
function(_halvora_stage target dir headers out_root)
  set(root ${HALVORA_INCLUDE_STAGE}/${target})
  file(MAKE_DIRECTORY ${root}/${dir})
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir}/${header} ${root}/${dir}/${header} SYMBOLIC)
  endforeach()
  set(${out_root} ${root} PARENT_SCOPE)
endfunction()

# Warnings on our own code, target by target: -Wall -Wextra -Wpedantic, and -Werror when
# HALVORA_WERROR is on (the `ci` preset).
function(halvora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(HALVORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Warnings, and the folder of the first source for its test helpers (and, in a folder without a
# library, all its headers): tests, fuzzers and tools. The stage is made once every library
# has claimed its headers, at the end of the configure step.
function(halvora_private_target target first_source)
  halvora_warnings(${target})
  _halvora_folder_headers(${first_source} dir unused)
  set_property(GLOBAL APPEND PROPERTY HALVORA_PRIVATE_TARGETS "${target}|${dir}")
endfunction()

function(_halvora_stage_private_targets)
  get_property(entries GLOBAL PROPERTY HALVORA_PRIVATE_TARGETS)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 dir)
    file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*.h
         ${PROJECT_SOURCE_DIR}/${dir}/*.hpp ${PROJECT_SOURCE_DIR}/${dir}/*.inc)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    get_property(claimed GLOBAL PROPERTY HALVORA_CLAIMED_${key})
    if(claimed)
      list(REMOVE_ITEM headers ${claimed})
    endif()
    if(headers)
      _halvora_stage(${target} ${dir} "${headers}" root)
      target_include_directories(${target} PRIVATE ${root})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _halvora_stage_private_targets)

# halvora_library(NAME SOURCES a.cpp b.cpp [HEADERS a.h ...] DEPS other_lib ...)
# Defines the static library halvora_<NAME>. It exports the headers of its folder but the test
# helpers, or HEADERS where two libraries share a folder; every target linking it sees them.
function(halvora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(halvora_${name} STATIC ${ARG_SOURCES})
  list(GET ARG_SOURCES 0 first_source)
  _halvora_folder_headers(${first_source} dir headers)
  if(DEFINED ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    list(FILTER headers EXCLUDE REGEX "${HALVORA_TEST_HELPER_REGEX}")
  endif()
  string(MAKE_C_IDENTIFIER "${dir}" key)
  get_property(claimed GLOBAL PROPERTY HALVORA_CLAIMED_${key})
  foreach(header IN LISTS headers)
    if(header IN_LIST claimed)
      message(FATAL_ERROR "${dir}/${header} is exported by two libraries: give each HEADERS")
    elseif(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${header})
      message(FATAL_ERROR "halvora_${name}: no header ${dir}/${header}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HALVORA_CLAIMED_${key} ${headers})
  _halvora_stage(halvora_${name} ${dir} "${headers}" root)
  target_include_directories(halvora_${name} PUBLIC ${root})
  target_link_libraries(halvora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  halvora_warnings(halvora_${name})
endfunction()

# halvora_executable(NAME SOURCES main.cpp DEPS halvora_app ...)
# A program (server, test server, benchmark) with the warnings and its folder's private headers.
function(halvora_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  list(GET ARG_SOURCES 0 first_source)
  halvora_private_target(${name} ${first_source})
endfunction()

# halvora_test(NAME SOURCES x_test.cpp DEPS halvora_core ... [ENVIRONMENT K=V ...])
# One GoogleTest executable, every case registered with CTest. The working directory is
# the repository root, where the program finds web/ at run time.
function(halvora_test name)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  halvora_executable(${name} SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# halvora_redis_test(NAME SOURCES ... DEPS ...)
# A GoogleTest binary whose parameterised cases named */redis need a Redis server: the others
# are registered one by one, those run as one CTest test inside tests/redis/with_redis.sh,
# which starts a throwaway redis-server for them and stops it afterwards.
function(halvora_redis_test name)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  halvora_executable(${name} SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    TEST_FILTER "-*/redis:*Redis*"
    DISCOVERY_TIMEOUT 60)
  add_test(NAME ${name}.redis
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/redis/with_redis.sh
            $<TARGET_FILE:${name}> --gtest_filter=*/redis:*Redis*
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name}.redis PROPERTIES TIMEOUT 600)
endfunction()

# halvora_fuzzer(NAME SOURCES x_fuzz.cpp DEPS halvora_core ... [MAX_LEN bytes] [TIMEOUT s])
# A fuzz target (LLVMFuzzerTestOneInput). Its committed inputs live beside the source: for a
# first source D/T.cpp, the seeds are the files of D/fuzz/T/ (one input each) and the
# dictionary is D/fuzz/T.dict (else D/T.dict). Adding a seed needs no change here.
# - `fuzz` preset (clang): a libFuzzer executable and the script build-fuzz/fuzz/run-T.sh, which
#   fuzzes from the seeds with the dictionary and keeps what it finds in build-fuzz/fuzz/T/;
#   extra arguments go to libFuzzer, e.g. run-T.sh -max_total_time=600.
# - other builds with tests: the same target linked with a plain replay driver, and the CTest
#   test fuzz_replay.T, which runs every seed once (an empty or missing folder passes).
# TIMEOUT bounds one input (libFuzzer's -timeout) and the whole replay: a target whose readers
# must stay linear commits a large seed that a quadratic reader could not finish in that time.
function(halvora_fuzzer name)
  cmake_parse_arguments(ARG "" "MAX_LEN;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  list(GET ARG_SOURCES 0 first_source)
  get_filename_component(corpus_name ${first_source} NAME_WE)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus_name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus_name}.dict)
  if(NOT EXISTS ${dict})
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${corpus_name}.dict)
  endif()

  if(HALVORA_FUZZ)
    halvora_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(flags "")
    if(EXISTS ${dict})
      string(APPEND flags " -dict=${dict}")
    endif()
    if(ARG_MAX_LEN)
      string(APPEND flags " -max_len=${ARG_MAX_LEN}")
    endif()
    if(ARG_TIMEOUT)
      string(APPEND flags " -timeout=${ARG_TIMEOUT}")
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
    halvora_executable(${name} SOURCES ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp
      DEPS ${ARG_DEPS})
    # A target without seeds replays the empty input alone; a folder named but missing fails.
    set(seed_dirs "")
    if(EXISTS ${seeds})
      set(seed_dirs ${seeds})
    endif()
    add_test(NAME fuzz_replay.${corpus_name} COMMAND ${name} ${seed_dirs})
    if(ARG_TIMEOUT)
      set_tests_properties(fuzz_replay.${corpus_name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
  endif()
endfunction()
