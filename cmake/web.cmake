# The web interfaces of the two shells and the asset tables that embed them.
#
# One npm workspace at the project root holds both interfaces and the code they share (web/core,
# the package @velkora/web-core). The build runs `npm ci` when node_modules is missing or older
# than package-lock.json, then each interface's Vite build when one of its sources or of the
# shared package's changes, then asset_table_gen over its build output (shell/dist,
# simple/dist). The generated table is the static library `full_assets` (for `velkora`) or
# `simple_assets` (for `velkora-simple`); each defines velkora::shell::embedded_asset_table()
# and links `asset_table`, the reader of shell/context/asset_table.hpp.

find_program(NODE_EXECUTABLE node)
find_program(NPM_EXECUTABLE npm)
if(NOT NODE_EXECUTABLE OR NOT NPM_EXECUTABLE)
  message(FATAL_ERROR "The web interfaces need Node.js 20.19 or newer with npm (scripts/install-deps installs them)")
endif()
execute_process(COMMAND "${NODE_EXECUTABLE}" --version OUTPUT_VARIABLE VELKORA_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_result)
string(REGEX REPLACE "^v" "" VELKORA_NODE_VERSION "${VELKORA_NODE_VERSION}")
if(NOT node_result EQUAL 0 OR VELKORA_NODE_VERSION VERSION_LESS 20.19)
  message(FATAL_ERROR "The web interfaces' build (Vite) needs Node.js 20.19 or newer; ${NODE_EXECUTABLE} is "
                      "version '${VELKORA_NODE_VERSION}'")
endif()

# Brotli quality of the stored assets (0-11). At 11 the scripts come out about 9 % smaller than at
# 9, for a few seconds of build time; pictures and fonts are stored at 5 at most (the generator
# knows them by their extension), since higher levels gain nothing on them.
set(VELKORA_ASSET_QUALITY 11 CACHE STRING "Brotli quality of the embedded web assets (0-11)")

# The reader of the tables, shared by both shells.
add_library(asset_table STATIC "${CMAKE_SOURCE_DIR}/shell/context/asset_table.cpp")
target_include_directories(asset_table PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(asset_table PUBLIC core_support PkgConfig::BROTLIDEC)

set(VELKORA_WEB_DIR "${CMAKE_BINARY_DIR}/web")
file(MAKE_DIRECTORY "${VELKORA_WEB_DIR}")

# npm ci leaves node_modules/.package-lock.json behind, newer than package-lock.json; the step runs
# again only when that file is missing or older. Install scripts do not run (nothing here needs
# one, and none may download anything).
set(VELKORA_NPM_INSTALLED "${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json")
add_custom_command(
  OUTPUT "${VELKORA_NPM_INSTALLED}"
  COMMAND "${NPM_EXECUTABLE}" ci --no-audit --no-fund --ignore-scripts
  COMMAND "${CMAKE_COMMAND}" -E touch "${VELKORA_NPM_INSTALLED}"
  DEPENDS "${CMAKE_SOURCE_DIR}/package-lock.json"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Installing the npm packages of the web interfaces (npm ci)"
  VERBATIM)

# velkora_asset_table(<target> <dist folder> <symbol prefix> [DEPENDS <files or targets>...])
# Generates the asset table of <dist folder> into the static library <target>.
function(velkora_asset_table target dist prefix)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEPENDS")
  set(table_cpp "${VELKORA_WEB_DIR}/${target}.cpp")
  set(blob "${VELKORA_WEB_DIR}/${target}.bin")
  # The generator writes its outputs only when their content changes (Ninja then skips what
  # depends on them).
  add_custom_command(
    OUTPUT "${table_cpp}" "${blob}"
    COMMAND asset_table_gen "${dist}" "${table_cpp}" "${blob}" "${prefix}" --quality "${VELKORA_ASSET_QUALITY}"
    DEPENDS asset_table_gen ${arg_DEPENDS}
    COMMENT "Generating the asset table ${target} from ${dist}"
    VERBATIM)
  # The blob comes in through `.incbin`, which the compiler's dependency list does not show.
  set_source_files_properties("${table_cpp}" PROPERTIES OBJECT_DEPENDS "${blob}")
  add_library(${target} STATIC "${table_cpp}")
  target_link_libraries(${target} PUBLIC asset_table)
endfunction()

# The shared package's sources: every page is built again when one of them changes.
set(VELKORA_WEB_CORE "${CMAKE_SOURCE_DIR}/web/core")
file(GLOB_RECURSE VELKORA_WEB_CORE_SOURCES CONFIGURE_DEPENDS "${VELKORA_WEB_CORE}/src/*")
list(APPEND VELKORA_WEB_CORE_SOURCES "${VELKORA_WEB_CORE}/package.json" "${VELKORA_WEB_CORE}/tsconfig.json"
  "${VELKORA_WEB_CORE}/pageConfig.ts")

# velkora_web_interface(<target> <npm package> <folder>): the Vite build of <folder>/web into
# <folder>/dist and the asset table <target> made from it.
function(velkora_web_interface target package folder)
  set(web "${CMAKE_SOURCE_DIR}/${folder}/web")
  set(dist "${CMAKE_SOURCE_DIR}/${folder}/dist")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${web}/src/*" "${web}/public/*" "${web}/tsconfig*.json")
  list(APPEND sources "${web}/index.html" "${web}/vite.config.ts" "${web}/package.json" ${VELKORA_WEB_CORE_SOURCES})
  set(stamp "${VELKORA_WEB_DIR}/${target}.built")
  # Vite writes dist/index.html on every build: naming it as an output rebuilds a dist folder that
  # went missing.
  add_custom_command(
    OUTPUT "${stamp}" "${dist}/index.html"
    COMMAND "${NPM_EXECUTABLE}" run build -w "${package}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${sources} "${VELKORA_NPM_INSTALLED}"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Building the web interface ${package} (Vite)"
    VERBATIM)
  velkora_asset_table(${target} "${dist}" ${target} DEPENDS "${stamp}")
endfunction()

velkora_web_interface(full_assets @velkora/web shell)
velkora_web_interface(simple_assets @velkora/simple-web simple)

if(VELKORA_TESTS)
  # The asset table of a small fixture folder, made by the real generator, and the tests of the
  # reader and the generator.
  set(fixture_dist "${CMAKE_SOURCE_DIR}/shell/tests/fixtures/asset_dist")
  file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS "${fixture_dist}/*")
  velkora_asset_table(fixture_assets "${fixture_dist}" fixture_assets DEPENDS ${fixture_files})

  add_executable(shell_context_tests
    "${CMAKE_SOURCE_DIR}/shell/tests/context/asset_table_test.cpp"
    "${CMAKE_SOURCE_DIR}/shell/tests/context/asset_table_gen_test.cpp")
  target_link_libraries(shell_context_tests PRIVATE fixture_assets OpenSSL::Crypto PkgConfig::BROTLIENC
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(shell_context_tests PRIVATE
    VELKORA_ASSET_FIXTURE_DIST="${fixture_dist}"
    VELKORA_ASSET_TABLE_GEN="$<TARGET_FILE:asset_table_gen>")
  add_dependencies(shell_context_tests asset_table_gen)
  velkora_add_gtest_suites(shell_context_tests ENVIRONMENT "${VELKORA_TEST_ENV}" TIMEOUT 300)

  # The logic of the shared package and of each web interface (Vitest, once each), and the built
  # page in Browser mode in Debian's Chromium against the real VelkoraCore. The end-to-end test
  # starts a core, so it holds the control-port lock; its screenshots land in web/artifacts.
  set(vitest "${CMAKE_SOURCE_DIR}/node_modules/vitest/vitest.mjs")
  add_test(NAME WebCoreUnit
    COMMAND "${NODE_EXECUTABLE}" "${vitest}" run
    WORKING_DIRECTORY "${VELKORA_WEB_CORE}")
  set_tests_properties(WebCoreUnit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=1")
  add_test(NAME WebUnit
    COMMAND "${NODE_EXECUTABLE}" "${vitest}" run
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/shell/web")
  set_tests_properties(WebUnit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=1")
  add_test(NAME SimpleWebUnit
    COMMAND "${NODE_EXECUTABLE}" "${vitest}" run
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/simple/web")
  set_tests_properties(SimpleWebUnit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=1")

  find_program(VELKORA_CHROMIUM NAMES chromium chromium-browser)
  if(NOT VELKORA_CHROMIUM)
    message(FATAL_ERROR "The end-to-end tests of the web interfaces need Chromium (scripts/install-deps installs it)")
  endif()
  if(TARGET VelkoraCore)
    # The end-to-end test runs in a network namespace of its own (private_network_exec, see
    # testing.cmake), so that a core started by another test run on the machine never answers for
    # its own.
    # Each end-to-end script starts its own core, so it holds the control-port lock. Arguments
    # after <dist> go to the script.
    function(velkora_add_web_e2e name script dist)
      add_test(NAME ${name}
        COMMAND private_network_exec "${NODE_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/${script}" ${ARGN})
      set_tests_properties(${name} PROPERTIES
        TIMEOUT 180
        RESOURCE_LOCK core_control_port
        ENVIRONMENT "${VELKORA_TEST_ENV};VELKORA_CORE_BIN=$<TARGET_FILE:VelkoraCore>;VELKORA_WEB_DIST=${CMAKE_SOURCE_DIR}/${dist};VELKORA_CHROMIUM=${VELKORA_CHROMIUM};VELKORA_E2E_ARTIFACTS=${VELKORA_WEB_DIR}/artifacts")
    endfunction()
    velkora_add_web_e2e(WebEndToEnd shell/web/e2e/browser-mode.mjs shell/dist)
    # The device views (tree, home cards, rename, removal) against devices of a test extension.
    velkora_add_web_e2e(WebDeviceViews shell/web/e2e/device-views.mjs shell/dist)
    # The plugins page (list, package import, switch, delete) against plugins in the core's folder.
    velkora_add_web_e2e(WebPlugins shell/web/e2e/plugins.mjs shell/dist)
    # The settings page: capture settings and shortcuts reach the core, whose hot key (on an Xvfb
    # display the test starts) then runs its action.
    velkora_add_web_e2e(WebSettings shell/web/e2e/settings.mjs shell/dist)
    # The LED layout dialogs (simple and full mode, matrix editor, edit preview) on an editable output.
    velkora_add_web_e2e(WebLedEdit shell/web/e2e/led-edit.mjs shell/dist)
    # The device page: effect choice, parameters, live preview and brightness against a test effect.
    velkora_add_web_e2e(WebEffectPanel shell/web/e2e/effect-panel.mjs shell/dist)
    velkora_add_web_e2e(SimpleWebEndToEnd simple/web/e2e/browser-mode.mjs simple/dist)
    # The simple page's device grid, device page, LED counts and settings against a test extension
    # and a test effect.
    velkora_add_web_e2e(SimpleWebDevices simple/web/e2e/devices.mjs simple/dist)
    # The simple page against a core that starts after it (Browser mode, and as the Linux shell
    # shows it), with every request of the page watched.
    velkora_add_web_e2e(SimpleWebLateCore simple/web/e2e/late-core.mjs simple/dist)
    # Both pages across a restart of the core: they reconnect and their requests work again.
    velkora_add_web_e2e(WebCoreRestart shell/web/e2e/core-restart.mjs shell/dist)
    # The full page opened before its core: its devices appear once the core is there.
    velkora_add_web_e2e(WebLateCore shell/web/e2e/late-core.mjs shell/dist)
    # Both pages' screen and audio sources: against a core started without DISPLAY, which cannot
    # list the displays, each page says so in place while the capture region and the audio device
    # still reach the core; against a core on an Xvfb display, each page offers that display.
    velkora_add_web_e2e(WebSourcesNoDisplay shell/web/e2e/sources.mjs shell/dist no-display)
    velkora_add_web_e2e(WebSourcesDisplay shell/web/e2e/sources.mjs shell/dist display)
  endif()
endif()
