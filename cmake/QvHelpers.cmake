# Test labels. Every test carries one of
#   unit   runs in-process (or with small programs of ours), no outside peer
#   peer   starts a real peer program (sipp, kamailio, dnsmasq, stund,
#          dbus-daemon, openssl s_server, the test ACS)
#   e2e    an end-to-end test of tests/e2e (whole programs; with `peer` too
#          when it starts a peer)
# and `slow` as well when it takes more than 10 s.
#   ctest -L unit         the quick in-process tests
#   ctest -LE "peer|e2e|slow"   the same, by exclusion

# The environment of every test: the outside test data and the trees; in a
# ThreadSanitizer tree also its options, with the suppressions of
# tests/tsan.supp (third-party libraries only). Programs a test starts
# inherit it.
set(QV_TEST_ENVIRONMENT "QV_TEST_DATA=${QV_TEST_DATA};QV_BINARY_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
if(QV_TSAN)
  list(APPEND QV_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")
endif()

# GoogleTest's headers, precompiled once per tree and reused by every test
# program (they cost more to read than most test files do to compile). The
# precompiled header is made by a small program of its own, with the flags
# the test programs have (a reused header must match them).
function(qv_gtest_pch)
  if(TARGET qv_gtest_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/qv_gtest_pch.cpp "// Makes GoogleTest's precompiled headers.\nint main() { return 0; }\n")
  add_executable(qv_gtest_pch ${CMAKE_BINARY_DIR}/qv_gtest_pch.cpp)
  target_link_libraries(qv_gtest_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(qv_gtest_pch PRIVATE -UNDEBUG)
  target_precompile_headers(qv_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# qv_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS unit|e2e]
#             [PEER regex] [SLOW regex] [TIMEOUT s])
# Builds one GoogleTest executable and registers its cases with CTest. The
# cases whose names ("Suite.Case") match PEER start a real peer, those that
# match SLOW take more than 10 s (".*": all of them). Every test gets a
# timeout, its labels and the environment that points it at the outside test
# data and the build tree.
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PEER;SLOW" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_LABELS STREQUAL "unit" AND NOT T_LABELS STREQUAL "e2e")
    message(FATAL_ERROR "qv_add_test(${T_NAME}): LABELS is unit or e2e; peers and slow cases go by PEER and SLOW")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    QV_TEST_DATA="${QV_TEST_DATA}"
    QV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(${T_NAME} PRIVATE -UNDEBUG)
  qv_gtest_pch()
  target_precompile_headers(${T_NAME} REUSE_FROM qv_gtest_pch)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The cases are known only once the executable is built; CTest reads this
  # file after the list of cases and labels each one. Slow cases cost more,
  # so a parallel run starts them first instead of ending on them. The
  # environment is set here too: a list handed to gtest_discover_tests's
  # PROPERTIES would lose all but its first entry.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "set(peer [==[${T_PEER}]==])\n"
    "set(slow [==[${T_SLOW}]==])\n"
    "set(environment [==[${QV_TEST_ENVIRONMENT}]==])\n"
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
    "  set(labels ${T_LABELS})\n"
    "  set(cost 1)\n"
    "  if(peer AND t MATCHES \"\${peer}\")\n"
    "    list(REMOVE_ITEM labels unit)\n"
    "    list(APPEND labels peer)\n"
    "  endif()\n"
    "  if(slow AND t MATCHES \"\${slow}\")\n"
    "    list(APPEND labels slow)\n"
    "    set(cost 1000)\n"
    "  endif()\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${labels}\" COST \${cost} ENVIRONMENT \"\${environment}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
