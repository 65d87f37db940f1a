# Run by ctest (see gtest_suites.cmake): lists the suites of VELKORA_SUITES_PROGRAM and writes
# one add_test per suite into VELKORA_SUITES_OUTPUT, with the environment, time-out and resource
# lock and labels given in VELKORA_SUITES_ENVIRONMENT, _TIMEOUT, _RESOURCE_LOCK and _LABELS; with
# VELKORA_SUITES_LAUNCHER, each suite runs through that program.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${VELKORA_SUITES_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${VELKORA_SUITES_PROGRAM} failed (${status}):\n${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(enabled "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(current "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND current)
    # A suite whose every test is disabled is left out, as gtest itself skips such tests.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT current MATCHES "(^|/)DISABLED_")
      if(NOT current IN_LIST suites)
        list(APPEND suites "${current}")
      endif()
    endif()
  endif()
endforeach()
# A suite in which a test skipped shows as skipped, not passed. GoogleTest ends its output with
# the list of skipped tests when nothing failed; with a failure (or a sanitizer's report after the
# list) the output ends otherwise, so a failing suite stays failed: CTest's skip rule would win
# over its exit status.
set(skipped_rule "\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)+(\n  YOU HAVE [0-9]+ DISABLED TESTS?\n\n)?$")
set(script "")
foreach(suite IN LISTS suites)
  set(command "[==[${VELKORA_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==]")
  if(VELKORA_SUITES_LAUNCHER)
    set(command "[==[${VELKORA_SUITES_LAUNCHER}]==] ${command}")
  endif()
  string(APPEND script "add_test([==[${suite}]==] ${command})\n")
  set(properties " SKIP_REGULAR_EXPRESSION [==[${skipped_rule}]==]")
  foreach(property ENVIRONMENT TIMEOUT RESOURCE_LOCK LABELS)
    if(NOT "${VELKORA_SUITES_${property}}" STREQUAL "")
      string(APPEND properties " ${property} [==[${VELKORA_SUITES_${property}}]==]")
    endif()
  endforeach()
  string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES${properties})\n")
endforeach()
file(WRITE "${VELKORA_SUITES_OUTPUT}.tmp" "${script}")
file(RENAME "${VELKORA_SUITES_OUTPUT}.tmp" "${VELKORA_SUITES_OUTPUT}")
