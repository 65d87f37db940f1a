# Test executables mirror the modules: core/tests/<area>/<module>_test.cpp.
# Every area gets one executable `<area>_tests`. Tests that start the real VelkoraCore
# (files named *_proc_test.cpp) go into `<area>_proc_tests` and take the lock on the
# fixed control port, so they never run at the same time.
find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)

# What a test program compiles of its own is mostly the inline code of GoogleTest, nlohmann::json
# and the test bodies, and it runs little of it: in the Debug build (`make test`) test sources are
# compiled without optimisation, which generates that code in less than half the time of -O1, and
# with full debug information, which costs little there. The core under test keeps the build's
# level (-O1 and line tables in `make test`).
set(VELKORA_TEST_CODE_OPTIONS "$<$<CONFIG:Debug>:-O0;-g>")

#   velkora_test_code(<target>...): the targets are test code (see above). Targets that compile
#   nothing are passed over.
function(velkora_test_code)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${VELKORA_TEST_CODE_OPTIONS})
    endif()
  endforeach()
endfunction()

# LeakSanitizer does not list the suppressions it used: that list, after a suite's own output,
# would hide that the suite skipped tests (see gtest_suites_list.cmake).
set(VELKORA_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/ubsan.supp"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")

# A locale with a decimal comma for the JSON reader's locale test, which a fresh Debian machine
# does not have (only C, C.UTF-8 and POSIX): localedef (of libc-bin) compiles it from the sources
# of the `locales` package into a folder of the build, and the test finds it through LOCPATH.
# Without those sources the test skips, and says so.
set(VELKORA_TEST_LOCALES "${CMAKE_BINARY_DIR}/test-locales")
find_program(VELKORA_LOCALEDEF localedef)
if(VELKORA_LOCALEDEF AND EXISTS "/usr/share/i18n/locales/de_DE" AND EXISTS "/usr/share/i18n/charmaps/UTF-8.gz")
  set(locale_dir "${VELKORA_TEST_LOCALES}/de_DE.UTF-8")
  # localedef ends with status 1 when the sources draw warnings but the locale is written anyway.
  add_custom_command(OUTPUT "${locale_dir}/LC_NUMERIC"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${VELKORA_TEST_LOCALES}"
    COMMAND sh -c "\"$1\" --no-archive -c -i de_DE -f UTF-8 \"$2\" >/dev/null 2>&1; test -f \"$2/LC_NUMERIC\""
            localedef "${VELKORA_LOCALEDEF}" "${locale_dir}"
    DEPENDS "/usr/share/i18n/locales/de_DE"
    COMMENT "Generating the de_DE.UTF-8 locale for the tests"
    VERBATIM)
  add_custom_target(test_locales DEPENDS "${locale_dir}/LC_NUMERIC")
else()
  message(STATUS "localedef or the locale sources (Debian package locales) are missing: the decimal-comma locale test will skip")
endif()

function(velkora_add_core_tests)
  set(tests_root "${CMAKE_SOURCE_DIR}/core/tests")
  file(GLOB_RECURSE support_sources CONFIGURE_DEPENDS "${tests_root}/support/*.cpp")
  add_library(test_support STATIC ${support_sources} "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  target_include_directories(test_support PUBLIC "${tests_root}")
  # Every test program holds every UI API method, as the core does.
  target_link_libraries(test_support PUBLIC ${VELKORA_CORE_METHODS} core_lib GTest::gtest GTest::gmock)
  # The paths of this checkout and build reach the tests through support/test_paths.cpp alone.
  set(test_paths "${tests_root}/support/test_paths.cpp")
  set_property(SOURCE "${test_paths}" APPEND PROPERTY COMPILE_DEFINITIONS
    VELKORA_TEST_FIXTURES="${tests_root}/fixtures"
    VELKORA_NATIVE_FIXTURE="$<TARGET_FILE:velkora_native_fixture>")
  if(TARGET VelkoraCore)
    set_property(SOURCE "${test_paths}" APPEND PROPERTY COMPILE_DEFINITIONS VELKORA_CORE_BIN="$<TARGET_FILE:VelkoraCore>")
  endif()

  # A Lua C module that native plugin states load in the tests; its Lua symbols come from the
  # test program, as a plugin's module takes them from the core.
  add_library(velkora_native_fixture MODULE "${tests_root}/fixtures/plugin/native/velkora_native_fixture.c")
  set_target_properties(velkora_native_fixture PROPERTIES PREFIX "")
  target_include_directories(velkora_native_fixture PRIVATE ${LUA_INCLUDE_DIRS})
  add_dependencies(test_support velkora_native_fixture)
  velkora_unity(test_support)
  velkora_test_code(test_support)

  # Runs a command in a network namespace of its own, where the fixed control port is free
  # whatever else runs on the machine (PRIVATE_NETWORK of velkora_add_gtest_suites).
  add_executable(private_network_exec "${CMAKE_SOURCE_DIR}/shell/tests/support/private_network_exec.cpp")
  target_link_libraries(private_network_exec PRIVATE test_support)
  velkora_test_code(private_network_exec)

  # The scripts' own tests (shell scripts under core/tests/scripts).
  add_test(NAME scripts.check_include_direction
    COMMAND bash "${tests_root}/scripts/check_include_direction_test.sh")
  add_test(NAME scripts.check_web_imports
    COMMAND bash "${tests_root}/scripts/check_web_imports_test.sh")

  # The allocator's settings are seen only in a program without the sanitizers: AddressSanitizer
  # brings an allocator of its own and ignores the C library's. This small program takes the one
  # source it tests and no other part of the core, so that nothing in it is instrumented.
  set(VELKORA_UNSANITIZED_TESTS "${tests_root}/platform/allocator_tuning_test.cpp")
  add_executable(allocator_tuning_tests ${VELKORA_UNSANITIZED_TESTS}
    "${CMAKE_SOURCE_DIR}/core/src/platform/allocator_tuning.cpp")
  target_include_directories(allocator_tuning_tests PRIVATE "${CMAKE_SOURCE_DIR}/core/src")
  target_link_libraries(allocator_tuning_tests PRIVATE GTest::gtest GTest::gtest_main)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options allocator_tuning_tests ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
      set_property(TARGET allocator_tuning_tests PROPERTY ${property} ${options})
    endif()
  endforeach()
  velkora_test_code(allocator_tuning_tests)
  velkora_add_gtest_suites(allocator_tuning_tests TIMEOUT 60)

  file(GLOB areas LIST_DIRECTORIES true RELATIVE "${tests_root}" "${tests_root}/*")
  foreach(area IN LISTS areas)
    if(NOT IS_DIRECTORY "${tests_root}/${area}" OR area STREQUAL "fixtures" OR area STREQUAL "support")
      continue()
    endif()
    if(VELKORA_AREAS AND NOT area IN_LIST VELKORA_AREAS)
      continue()
    endif()
    file(GLOB_RECURSE all CONFIGURE_DEPENDS "${tests_root}/${area}/*_test.cpp")
    set(unit ${all})
    list(FILTER unit EXCLUDE REGEX "_proc_test\\.cpp$")
    list(REMOVE_ITEM unit ${VELKORA_UNSANITIZED_TESTS})
    set(proc ${all})
    list(FILTER proc INCLUDE REGEX "_proc_test\\.cpp$")
    if(unit)
      add_executable(${area}_tests ${unit})
      target_link_libraries(${area}_tests PRIVATE test_support GTest::gtest_main)
      velkora_unity(${area}_tests BATCH ${VELKORA_UNITY_TEST_BATCH})
      velkora_test_code(${area}_tests)
      set(environment ${VELKORA_TEST_ENV})
      if(area STREQUAL "json" AND TARGET test_locales)
        add_dependencies(${area}_tests test_locales)
        list(APPEND environment "LOCPATH=${VELKORA_TEST_LOCALES}")
      endif()
      velkora_add_gtest_suites(${area}_tests ENVIRONMENT "${environment}" TIMEOUT 300)
    endif()
    if(proc)
      add_executable(${area}_proc_tests ${proc})
      target_link_libraries(${area}_proc_tests PRIVATE test_support GTest::gtest_main)
      velkora_unity(${area}_proc_tests BATCH ${VELKORA_UNITY_TEST_BATCH})
      velkora_test_code(${area}_proc_tests)
      if(TARGET VelkoraCore)
        add_dependencies(${area}_proc_tests VelkoraCore)
      endif()
      velkora_add_gtest_suites(${area}_proc_tests ENVIRONMENT "${VELKORA_TEST_ENV}" TIMEOUT 300
        RESOURCE_LOCK core_control_port)
    endif()
  endforeach()
endfunction()
