# qv_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS unit|e2e|slow] [TIMEOUT s])
# Builds one GoogleTest executable and registers its cases with CTest.
# Every test gets a timeout, a label and the environment that points it at
# the outside test data and the build tree.
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    QV_TEST_DATA="${QV_TEST_DATA}"
    QV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(${T_NAME} PRIVATE -UNDEBUG)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
               ENVIRONMENT "QV_TEST_DATA=${QV_TEST_DATA};QV_BINARY_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
