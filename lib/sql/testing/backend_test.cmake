# halvora_backend_test(NAME SOURCES ... DEPS ...)
# A GoogleTest binary whose suites are parameterised over both database backends. The SQLite
# cases are registered one by one; the PostgreSQL cases run as one CTest test inside
# tests/pg/with_postgres.sh, which starts a throwaway server for them and stops it afterwards.
function(halvora_backend_test name)
  if(NOT HALVORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  halvora_executable(${name} SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} halvora_sql_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    TEST_FILTER "-*/postgres"
    DISCOVERY_TIMEOUT 60)
  add_test(NAME ${name}.postgres
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/pg/with_postgres.sh
            $<TARGET_FILE:${name}> --gtest_filter=*/postgres
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name}.postgres PROPERTIES TIMEOUT 900)
endfunction()
