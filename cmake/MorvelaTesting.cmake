# morvela_add_gtest(NAME SOURCES... [LIBS ...] [PCSC])
# A GoogleTest executable registered with CTest. PCSC tests run inside a
# private mount and network namespace where they start their own pcscd.
set(MORVELA_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/pcsc/netns-run)

function(morvela_add_gtest name)
  cmake_parse_arguments(T "PCSC" "TIMEOUT" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_PCSC)
    # One CTest entry per binary: every case shares the namespace's pcscd setup.
    # add_test only prepends the emulator to a target command, not to the wrapper.
    add_test(NAME ${name} COMMAND ${MORVELA_NETNS_RUN} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS pcsc)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
