# One CTest test per GoogleTest suite: `ctest` runs each suite's tests in one process of its
# program (`--gtest_filter=<suite>.*`) instead of starting the sanitized program once per test,
# which cost about a second of start-up for each of nearly a thousand tests. The suites are read
# from the program (`--gtest_list_tests`) when ctest runs, after the build, as
# gtest_discover_tests does in its PRE_TEST mode.
#
#   velkora_add_gtest_suites(<target> [ENVIRONMENT <list>] [TIMEOUT <seconds>] [RESOURCE_LOCK <name>]
#                            [LABELS <label>] [PRIVATE_NETWORK])
#
# PRIVATE_NETWORK runs each suite through private_network_exec, in a network namespace of its own
# (for tests that serve or use the fixed control port).
set(VELKORA_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake")

function(velkora_add_gtest_suites target)
  cmake_parse_arguments(arg "PRIVATE_NETWORK" "TIMEOUT;RESOURCE_LOCK;LABELS" "ENVIRONMENT" ${ARGN})
  set(launcher "")
  if(arg_PRIVATE_NETWORK)
    set(launcher "$<TARGET_FILE:private_network_exec>")
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(EXISTS \"\${program}\")
  if(NOT EXISTS \"\${list_file}\" OR \"\${program}\" IS_NEWER_THAN \"\${list_file}\" OR
     \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${list_file}\" OR
     [==[${VELKORA_GTEST_SUITES_SCRIPT}]==] IS_NEWER_THAN \"\${list_file}\")
    set(VELKORA_SUITES_PROGRAM \"\${program}\")
    set(VELKORA_SUITES_OUTPUT \"\${list_file}\")
    set(VELKORA_SUITES_ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
    set(VELKORA_SUITES_TIMEOUT [==[${arg_TIMEOUT}]==])
    set(VELKORA_SUITES_RESOURCE_LOCK [==[${arg_RESOURCE_LOCK}]==])
    set(VELKORA_SUITES_LABELS [==[${arg_LABELS}]==])
    set(VELKORA_SUITES_LAUNCHER [==[${launcher}]==])
    include([==[${VELKORA_GTEST_SUITES_SCRIPT}]==])
  endif()
  include(\"\${list_file}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
