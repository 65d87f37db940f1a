/*
 * Checks the plugin Lua state from the outside: the tests create states in a temporary folder, run
 * snippets or files in them and compare the rendered results or the error text. Safe and native
 * states are set against each other, then module lookup, entry scripts, ways of ending a running
 * script and the memory limit are covered. The tests that end a running script share one pattern:
 * a runner thread enters the state and calls `started()`, the main thread waits for that flag,
 * triggers the end and joins before it reads what the runner wrote.
 */
#include "plugin/lua/vm.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "lua_eval.hpp"
#include "plugin/lua/entry_script.hpp"
#include "plugin/lua/module_search.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::lua {
namespace {

namespace fs = std::filesystem;
using plugin::test::TempTree;
using plugin::test::write_file;
using test::eval;
using test::eval_bytes;

// The null native manifest is what makes the state a safe one; `native_vm` passes a manifest, even
// an empty one, and gets a native state.
PluginLuaVm safe_vm(const fs::path& dir, VmLimits limits = {}) {
    auto vm = create_plugin_lua_vm("test.plugin", dir, "plugins", nullptr, limits);
    EXPECT_TRUE(vm) << vm.error();
    // `*vm` names the value inside the result, so it is not moved implicitly on return as a local
    // variable would be.
    return std::move(*vm);
}

// The default manifest declares no module folders, which is enough for tests that only need
// precompiled chunks to load.
PluginLuaVm native_vm(const fs::path& dir, const api::PluginNativeManifest& native = {}) {
    auto vm = create_plugin_lua_vm("test.native", dir, "extensions", &native);
    EXPECT_TRUE(vm) << vm.error();
    return std::move(*vm);
}

// Folds value and error into one string, so a single comparison covers both and a failing check
// shows the Lua error. It does not tell success from failure; tests that care check the result
// itself.
std::string contains(const std::expected<std::string, std::string>& result) {
    return result ? *result : result.error();
}

// Scripts that never end by themselves, each in another way: a plain loop, a loop that catches
// whatever its callee raises, and a loop in a coroutine.
constexpr std::string_view kEndlessLoops[] = {
    "while true do end",
    "while true do pcall(function() while true do end end) end",
    "coroutine.wrap(function() while true do end end)()",
};

// Gives the state a global function `started()` that sets `flag`: a script calls it as it begins.
void set_started_flag(lua_State* L, std::atomic<bool>& flag) {
    // The state keeps only the bare address, so `flag` must outlive the last call of `started()`.
    // The tests ensure this by joining the runner before the flag goes out of scope.
    lua_pushlightuserdata(L, &flag);
    lua_pushcclosure(
        L,
        [](lua_State* S) {
            // A `lua_CFunction` cannot capture, so the address travels as the closure's first
            // upvalue.
            static_cast<std::atomic<bool>*>(lua_touserdata(S, lua_upvalueindex(1)))->store(true);
            return 0;
        },
        1);
    // Pops the closure, leaving the stack as it was found.
    lua_setglobal(L, "started");
}

TEST(StringifyLuaValue, RendersEveryKindOfValue) {
    TempTree tree;
    PluginLuaVm vm = safe_vm(tree.path());
    // Results are joined by tabs, and no results give an empty string. Floats with an integral
    // value lose their ".0", so 1.0 gives "1" and 2^53 gives all its digits, while -0.0 keeps its
    // sign. A value that cannot be rendered is replaced by a text in its own place: the pair of a
    // raising `__tostring` and 1 still ends in "\t1".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"return", ""},
        {"return nil, true, 3, 2.5, 1.0", "nil\ttrue\t3\t2.5\t1"},
        {"return 1e21, 0.1, -0.5, 2^53, -0.0", "1000000000000000000000\t0.1\t-0.5\t9007199254740992\t-0"},
        {"return 0/0, math.huge, -math.huge", "NaN\tinf\t-inf"},
        {"return math.mininteger, 'h\\u{e9}'", "-9223372036854775808\th\u00e9"},
        {"return 'a', '\\255'", "a\t<failed to stringify lua value: invalid UTF-8 at byte 0>"},
        {"return setmetatable({}, {__tostring = function() return 'X' end})", "X"},
        {"return setmetatable({}, {__tostring = function() error('no', 0) end}), 1",
         "<failed to stringify lua value: no>\t1"},
        {"return setmetatable({}, {__tostring = function() return {} end})",
         "<failed to stringify lua value: '__tostring' must return a string>"},
        {"return setmetatable({}, {__tostring = function() return '\\xC3' end})",
         "<failed to stringify lua value: invalid UTF-8 at byte 0>"},
        {"return select(2, pcall(error, 'raised text', 0))", "raised text"},
    };
    for (auto [code, expected] : cases) EXPECT_EQ(contains(eval(vm, code)), expected) << code;

    // Addresses differ from run to run, so only the prefix can be compared; `__name` replaces the
    // type name in it.
    EXPECT_TRUE(eval(vm, "return {}")->starts_with("table: 0x"));
    EXPECT_TRUE(eval(vm, "return setmetatable({}, {__name = 'Thing'})")->starts_with("Thing: 0x"));

    // Plain Lua code has no way to write a light userdata, so the two values are pushed through
    // the C API and rendered straight from the stack. The last two arguments are the first and
    // last index, both included: with two values on top, top - 1 and top.
    auto entry = vm.enter();
    lua_State* L = entry.state();
    lua_pushlightuserdata(L, nullptr);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(std::uintptr_t{0xabc}));
    EXPECT_EQ(stringify_lua_value(L, lua_gettop(L) - 1, lua_gettop(L)), "null\tlightuserdata: 0xabc");
    // The rendering leaves its inputs on the stack, so they are removed here.
    lua_pop(L, 2);
}

TEST(PluginLuaVm, PrintLogsPluginLogWithScopeAndId) {
    // Logging has to be installed before the script prints, or the records would not reach the
    // folder that `records()` reads.
    velkora::test::LogCapture logs;
    TempTree tree;
    PluginLuaVm vm = safe_vm(tree.path());
    // Two calls must give two records: `print()` without arguments still logs one, with an empty
    // text.
    ASSERT_TRUE(eval(vm, "print() print('a', 1, nil)"));
    std::vector<nlohmann::json> printed;
    for (const auto& r : logs.records())
        if (r.value("target", "") == "core_lib::plugin::core::bootstrap") printed.push_back(r);
    // Stops the test here on a wrong count, because the checks below index into the vector.
    ASSERT_EQ(printed.size(), 2u);
    for (const auto& r : printed) {
        EXPECT_EQ(r["level"], "INFO");
        EXPECT_EQ(r["log_scope"], "plugins");
        EXPECT_EQ(r["plugin_id"], "test.plugin");
    }
    // The record's message is "plugin log"; the printed text is the later field of the same name.
    EXPECT_EQ(printed[0]["message"], "");
    // The trailing nil is an argument like the others and is rendered, not cut off.
    EXPECT_EQ(printed[1]["message"], "a\t1\tnil");
}

TEST(PluginLuaVm, SafeStateRefusesDebugNativeCodeAndPrecompiledChunks) {
    TempTree tree;
    const fs::path dir = tree / "plugin";
    const fs::path compiled = dir / "compiled.lua";
    PluginLuaVm native = native_vm(dir);
    // Only raw bytes will do here, since `eval` renders strings as text and replaces invalid UTF-8
    // with a failure message. The dumped function returns a table, so the same file can later
    // serve as an entry script.
    const std::string bytecode = eval_bytes(native, "return string.dump(function() return {compiled = true} end)");
    // Precompiled Lua chunks begin with this signature. The check also catches a failed dump, for
    // which `eval_bytes` gives an empty string.
    ASSERT_TRUE(bytecode.starts_with("\x1bLua"));
    write_file(compiled, bytecode);

    PluginLuaVm vm = safe_vm(dir);
    EXPECT_EQ(contains(eval(vm, "return debug, type(io), type(os), type(string.dump)")), "nil\ttable\ttable\tfunction");
    const std::string binary = "attempt to load a binary chunk (mode is 't')";
    // Each message is searched for as a part of the result, because `pcall` puts "false" and
    // `load` puts "nil" in front of it, and the loaders add a chunk name. Asking for mode 'b' or
    // 'bt' must not lift the refusal.
    const std::pair<std::string, std::string> refused[] = {
        {"return pcall(package.loadlib, 'x', 'y')", "package.loadlib is disabled in safe mode"},
        {"return pcall(require, 'nowhere.at.all')", "\n\tcan't load C modules in safe mode"},
        {"return load(string.dump(function() end))", binary},
        {"return load(string.dump(function() end), 'x', 'b')", binary},
        {"return pcall(require, 'compiled')", binary},
        {"return loadfile('" + compiled.string() + "', 'bt')", binary},
        {"return pcall(dofile, '" + compiled.string() + "')", binary},
    };
    for (const auto& [code, message] : refused) {
        const std::string result = contains(eval(vm, code));
        EXPECT_NE(result.find(message), std::string::npos) << code << ": " << result;
    }
    // Text still loads through every path, and Lua's searcher over package.path still works.
    write_file(tree / "elsewhere/on_path.lua", "return 'from package.path'");
    // The count of 1 shows that `load` gave just the function; a refusal would give nil and a
    // message, so 2. Mode 'bt' and an explicit nil environment must therefore still accept text.
    EXPECT_EQ(contains(eval(vm, "return load('return 7')(), select('#', load('return 1', 'n', 'bt', nil))")), "7\t1");
    // `require` returns two values, the module's value and the path it was loaded from, hence the
    // tab and the file name in the expected text.
    EXPECT_EQ(contains(eval(vm, "package.path = '" + (tree / "elsewhere").string() + "/?.lua' return require('on_path')")),
              "from package.path\t" + (tree / "elsewhere/on_path.lua").string());

    // The same file is refused by the safe state as a syntax error and accepted by the native one,
    // so the difference lies in the state and not in the file.
    auto entry = run_entry_script(vm, compiled);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().starts_with("syntax error: ")) << entry.error();
    EXPECT_NE(entry.error().find(binary), std::string::npos);
    EXPECT_TRUE(run_entry_script(native, compiled));
}

TEST(PluginLuaVm, NativeStateLoadsModulesAndPrecompiledChunks) {
    velkora::test::LogCapture logs;
    TempTree tree;
    fs::create_directories(tree / "lib");
    fs::copy_file(velkora::test::native_fixture_path(), tree / "lib/velkora_native_fixture.so");
    api::PluginNativeManifest native;
    // The order here differs on purpose from the one expected below: "mods" comes before "lib" in
    // the manifest, yet the search path starts with the plugin folder, then lib, then mods.
    native.module_dirs = {"mods", "lib", "LIB"};
    PluginLuaVm vm = native_vm(tree.path(), native);
    EXPECT_TRUE(vm.is_native());

    const std::string dir = tree.path().string();
    const std::string cpath = contains(eval(vm, "return package.cpath"));
    EXPECT_TRUE(cpath.starts_with(dir + "/./?.so;" + dir + "/lib/?.so;" + dir + "/mods/?.so;")) << cpath;
    // Something must follow the plugin's own entries, so they are put in front of a search path
    // and do not replace it.
    EXPECT_GT(cpath.size(), (dir + "/./?.so;" + dir + "/lib/?.so;" + dir + "/mods/?.so;").size());
    // Finding the module proves the lib entry works, since the fixture was copied only there.
    EXPECT_EQ(contains(eval(vm, "return type(debug), require('velkora_native_fixture').answer()")), "table\t42");
    EXPECT_EQ(contains(eval(vm, "return load(string.dump(function() return 'ran' end))()")), "ran");
    EXPECT_EQ(logs.with_message("creating Lua VM with native C module support").size(), 1u);

    // A folder outside the plugin is refused when the state is created, before a script could
    // require anything from it.
    native.module_dirs = {"../outside"};
    auto refused = create_plugin_lua_vm("test.native", tree.path(), "extensions", &native);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Native module path '../outside' cannot escape the plugin directory");
}

TEST(ResolveLuaModule, TriesTheFourCandidatesInOrder) {
    TempTree tree;
    const fs::path dir = tree.path();
    write_file(tree / "x.lua", "return 'top'");
    write_file(tree / "lib/x.lua", "return 'lib'");
    write_file(tree / "util.lua", "return 'util'");
    write_file(tree / "pkg/init.lua", "return 'pkg'");
    write_file(tree / "lib/only/init.lua", "return 'lib init'");
    // A directory whose name looks like a module file; it must not count as a match for "folder".
    fs::create_directories(tree / "folder.lua");

    struct Case {
        std::string_view name;
        std::string found;  // relative to the plugin folder; empty: not found
    };
    const Case found[] = {
        {"x", "x.lua"}, {"  x\t", "x.lua"}, {"..util", "util.lua"}, {"pkg", "pkg/init.lua"},
        {"only", "lib/only/init.lua"}, {"\\util/", "util.lua"},
    };
    for (const auto& c : found) {
        const auto lookup = resolve_lua_module(dir, c.name);
        ASSERT_TRUE(std::holds_alternative<LuaModuleFound>(lookup)) << c.name;
        EXPECT_EQ(std::get<LuaModuleFound>(lookup).path, dir / c.found) << c.name;
    }

    const auto missing = resolve_lua_module(dir, "a.b");
    ASSERT_TRUE(std::holds_alternative<LuaModuleNotFound>(missing));
    const std::string d = dir.string();
    // The dot in "a.b" becomes a folder separator. Each line starts with a newline and a tab, the
    // form in which `require` strings together what its searchers report.
    EXPECT_EQ(std::get<LuaModuleNotFound>(missing).message,
              "\n\tno file '" + d + "/a/b.lua'\n\tno file '" + d + "/a/b/init.lua'\n\tno file '" + d +
                  "/lib/a/b.lua'\n\tno file '" + d + "/lib/a/b/init.lua'");
    const auto directory = resolve_lua_module(dir, "folder");
    ASSERT_TRUE(std::holds_alternative<LuaModuleNotFound>(directory));

    // Nothing is left of these names once blanks, dots and slashes are dropped, so no candidate is
    // tried and the message stays empty.
    for (std::string_view empty : {"", "   ", "..", " ./.\\ "}) {
        const auto lookup = resolve_lua_module(dir, empty);
        ASSERT_TRUE(std::holds_alternative<LuaModuleNotFound>(lookup)) << empty;
        EXPECT_EQ(std::get<LuaModuleNotFound>(lookup).message, "") << empty;
    }

    // This is a third outcome beside found and not found: the name itself is unacceptable, and the
    // error names the path built from it.
    const auto drive = resolve_lua_module(dir, "C:mod");
    ASSERT_TRUE(std::holds_alternative<LuaModuleFailed>(drive));
    EXPECT_EQ(std::get<LuaModuleFailed>(drive).error, "Lua module path 'C:mod.lua' must stay relative to the plugin directory");
}

TEST(ResolveLuaModule, RequireUsesThePluginSearcherBeforeLuaPaths) {
    TempTree tree;
    write_file(tree / "x.lua", "return 'top'");
    write_file(tree / "lib/x.lua", "return 'lib'");
    write_file(tree / "lib/helpers.lua", "return { twice = function(n) return 2 * n end }");
    write_file(tree / "broken.lua", "return {");
    PluginLuaVm vm = safe_vm(tree.path());
    EXPECT_EQ(contains(eval(vm, "return require('x'), require('helpers').twice(4)")), "top\t8");
    // `select(2, ...)` drops the false from `pcall` and leaves the error. The text is exactly the
    // lookup's own, so a failed lookup ends the `require` and Lua's other searchers add nothing to
    // it.
    EXPECT_EQ(contains(eval(vm, "return select(2, pcall(require, 'C:mod'))")),
              "Lua module path 'C:mod.lua' must stay relative to the plugin directory");
    // A file that is found but does not compile raises an error too, naming the module and its
    // file.
    const std::string broken = contains(eval(vm, "return select(2, pcall(require, 'broken'))"));
    EXPECT_NE(broken.find("error loading module 'broken' from file '" + (tree / "broken.lua").string() + "'"),
              std::string::npos)
        << broken;
    const std::string missing = contains(eval(vm, "return select(2, pcall(require, 'a.b'))"));
    EXPECT_NE(missing.find("no file '" + (tree / "lib/a/b/init.lua").string() + "'"), std::string::npos) << missing;
}

TEST(RunEntryScript, EvaluatesTheScriptToItsModuleTable) {
    TempTree tree;
    PluginLuaVm vm = safe_vm(tree.path());
    struct Case {
        std::string_view script;
        std::string_view error;  // empty: a table; else a prefix of the error
    };
    // A bare table constructor is no valid Lua statement, yet it is accepted as an entry script,
    // just like a chunk that returns a table. Only the first result counts: 'text', {} fails as a
    // string although a table follows.
    const Case cases[] = {
        {"{ on_init = function() end }", ""},
        {"return { a = 1 }", ""},
        {"local m = {}\nfunction m.on_tick() end\nreturn m", ""},
        {"", "error converting Lua nil to table"},
        {"return", "error converting Lua nil to table"},
        {"return 5", "error converting Lua number to table"},
        {"return 'text', {}", "error converting Lua string to table"},
        {"return {", "syntax error: "},
        {"error('boom')", "runtime error: "},
    };
    for (const auto& c : cases) {
        write_file(tree / "main.lua", c.script);
        const auto module = run_entry_script(vm, tree / "main.lua");
        if (c.error.empty()) {
            EXPECT_TRUE(module) << c.script << ": " << module.error();
        } else {
            ASSERT_FALSE(module) << c.script;
            EXPECT_TRUE(module.error().starts_with(c.error)) << c.script << ": " << module.error();
        }
    }
    write_file(tree / "main.lua", "error('boom')");
    const auto failed = run_entry_script(vm, tree / "main.lua");
    // The chunk is named after the full path of the script, so the message points to file and
    // line, and the traceback follows in the same error text.
    EXPECT_NE(failed.error().find((tree / "main.lua").string() + ":1: boom"), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find("stack traceback"), std::string::npos);
    // A file that does not exist comes back as an error like the others.
    EXPECT_FALSE(run_entry_script(vm, tree / "missing.lua"));
}

TEST(PluginLuaVm, AnEndlessScriptEndsOnceTheOwnerStops) {
    TempTree tree;
    for (std::string_view loop : kEndlessLoops) {
        PluginLuaVm vm = safe_vm(tree.path());
        // The stop comes before any code runs and must be remembered. It also stays set, so each
        // loop gets a state of its own.
        vm.request_stop();
        const auto ended = eval(vm, loop);
        ASSERT_FALSE(ended) << loop;
        EXPECT_NE(ended.error().find("plugin is stopping"), std::string::npos) << ended.error();
    }

    // From another thread, while the script runs: a coroutine made before the stop ends too.
    for (std::string_view loop : kEndlessLoops) {
        PluginLuaVm vm = safe_vm(tree.path());
        std::atomic<bool> started{false};
        std::string outcome;
        std::thread runner([&] {
            {
                auto entry = vm.enter();
                set_started_flag(entry.state(), started);
            }
            outcome = contains(eval(vm, "started() " + std::string(loop)));
        });
        while (!started.load()) std::this_thread::yield();
        // Called without entering the state, which the runner is using at this moment.
        vm.request_stop();
        // `outcome` is a plain string written by the runner; the join is what makes reading it
        // here well defined.
        runner.join();
        EXPECT_NE(outcome.find("plugin is stopping"), std::string::npos) << loop << ": " << outcome;
        EXPECT_TRUE(vm.stop_requested());
    }
}

// The interrupt source takes no arguments, so the state learns of a call's interrupt through this
// variable. Being thread local, it has to be set on the thread that runs the script, before it
// enters.
thread_local CallInterrupt t_interrupt;
CallInterrupt thread_interrupt() noexcept { return t_interrupt; }

// A rule of the caller's own: due once the flag it points to is set.
bool flag_check(const void* flag) noexcept { return static_cast<const std::atomic<bool>*>(flag)->load(); }

// One call can be ended while its owner goes on: once its interrupt is due (its counter moves, or
// its caller's check holds), the running script ends with "plugin call interrupted" however it
// loops; the state is not stopping, a short call entered under the due interrupt still finishes,
// and the next calls run as before.
TEST(PluginLuaVm, ACallEndsAloneOnceItsInterruptIsDue) {
    TempTree tree;
    for (const bool by_check : {false, true})
    for (std::string_view loop : kEndlessLoops) {
        SCOPED_TRACE(by_check ? "the caller's check" : "the counter");
        PluginLuaVm vm = safe_vm(tree.path());
        vm.set_call_interrupt_source(&thread_interrupt);
        std::atomic<std::uint64_t> generation{0};
        std::atomic<bool> checked{false};
        CallInterrupt by_flag;
        by_flag.check = &flag_check;
        by_flag.context = &checked;
        std::atomic<bool> started{false};
        std::string outcome, late, next;
        bool ended = false, late_ended = true;
        std::thread runner([&] {
            // The counter form holds the address of a counter and the value it had at the start:
            // {&generation, 0} becomes due when `generation` moves from 0 to 1.
            t_interrupt = by_check ? by_flag : CallInterrupt{&generation, 0};
            {
                // This outer entry is held around the one that `eval` makes for itself, so that
                // `stopped()` can still be asked once the script has ended.
                auto entry = vm.enter();
                set_started_flag(entry.state(), started);
                outcome = contains(eval(vm, "started() " + std::string(loop)));
                ended = entry.stopped();
            }
            {
                // The interrupt is still due here. The new entry must report for itself alone: the
                // sum is 1000 * 1001 / 2 = 500500, and `stopped()` is false although the entry
                // before it was ended.
                auto entry = vm.enter();
                late = contains(eval(vm, "local n = 0 for i = 1, 1000 do n = n + i end return n"));
                late_ended = entry.stopped();
            }
            // In the counter rounds `generation` is 1 by now, so an interrupt that expects 1 is
            // not due.
            t_interrupt = {&generation, 1};
            next = contains(eval(vm, "return 'next'"));
            t_interrupt = {};
        });
        while (!started.load()) std::this_thread::yield();
        if (by_check) checked.store(true);
        else generation.store(1);
        runner.join();
        EXPECT_NE(outcome.find("plugin call interrupted"), std::string::npos) << loop << ": " << outcome;
        EXPECT_TRUE(ended) << loop;
        EXPECT_EQ(late, "500500") << loop;
        EXPECT_FALSE(late_ended) << loop;
        EXPECT_EQ(next, "next") << loop;
        // Ending a call must not be mistaken for the owner's stop, which would end later calls as
        // well.
        EXPECT_FALSE(vm.stop_requested()) << loop;
    }
}

// An entry can carry a time limit of its own: its call ends with "plugin call interrupted" once
// the clock reaches the deadline (however the script loops), in place of the interrupt source's;
// entries after it have no limit.
TEST(PluginLuaVm, ACallEndsAloneOnceTheDeadlineOfItsEntryPasses) {
    TempTree tree;
    for (std::string_view loop : kEndlessLoops) {
        PluginLuaVm vm = safe_vm(tree.path());
        vm.set_call_interrupt_source(&thread_interrupt);  // never due: its counter stays
        std::atomic<std::uint64_t> generation{0};
        // Time moves only through `advance`, so the deadline passes exactly when the test says so
        // and nothing has to sleep.
        util::ManualClock manual;
        const util::Clock clock = manual.clock();
        std::atomic<bool> started{false};
        std::string outcome, next;
        bool ended = false;
        std::thread runner([&] {
            t_interrupt = {&generation, 0};
            {
                // There is no counter here, only a clock and a deadline one second ahead. The
                // entry refers to `clock` by address, so the clock lives outside the thread's
                // function.
                auto entry = vm.enter(CallInterrupt{nullptr, 0, &clock, manual.now() + std::chrono::seconds(1)});
                set_started_flag(entry.state(), started);
                outcome = contains(eval(vm, "started() " + std::string(loop)));
                ended = entry.stopped();
            }
            // The clock still stands past the old deadline, so a limit left behind by the entry
            // above could end this call. The loop is a hundred times longer than a short call to
            // give it the chance; its sum is 100000 * 100001 / 2 = 5000050000.
            next = contains(eval(vm, "local n = 0 for i = 1, 100000 do n = n + i end return n"));
            t_interrupt = {};
        });
        while (!started.load()) std::this_thread::yield();
        // Must come after `started`: the deadline is by then worked out from the old time.
        // Advancing earlier could move the deadline along with the clock, and the loop would never
        // end. One second lands exactly on the deadline, which already counts as passed.
        manual.advance(std::chrono::seconds(1));
        runner.join();
        EXPECT_NE(outcome.find("plugin call interrupted"), std::string::npos) << loop << ": " << outcome;
        EXPECT_TRUE(ended) << loop;
        EXPECT_EQ(next, "5000050000") << loop;
        EXPECT_FALSE(vm.stop_requested()) << loop;
    }
}

// A host function that waits in C (as a device read or a child process does) hears what the hook
// hears: it waits in slices until the call is to end and ends it, with the owner's text or the
// interrupt's, and a script that catches that error and waits again is ended all the same.
TEST(PluginLuaVm, AWaitInCEndsWithItsCall) {
    TempTree tree;
    struct Case {
        std::string_view script;
        bool by_owner;
        std::string_view text;
    };
    // The end may arrive between `started()` and the wait; the outcome is the same, because the
    // wait asks before it yields. In the last case `pcall` swallows the first error, so the call
    // has to be ended again.
    const Case cases[] = {
        {"started() wait_in_c()", true, "plugin is stopping"},
        {"started() wait_in_c()", false, "plugin call interrupted"},
        {"started() while true do pcall(wait_in_c) end", false, "plugin call interrupted"},
    };
    for (const Case& c : cases) {
        PluginLuaVm vm = safe_vm(tree.path());
        vm.set_call_interrupt_source(&thread_interrupt);
        std::atomic<std::uint64_t> generation{0};
        std::atomic<bool> started{false};
        std::string outcome;
        bool ended = false, after = false;
        std::thread runner([&] {
            t_interrupt = {&generation, 0};
            auto entry = vm.enter();
            lua_State* L = entry.state();
            set_started_flag(L, started);
            // Stands in for a blocking host function. No Lua instructions run while it waits, so
            // it has to ask `call_should_end` itself. `end_call` raises the error and does not
            // return, which is why no value follows it.
            lua_register(L, "wait_in_c", [](lua_State* S) -> int {
                while (!call_should_end(S)) std::this_thread::yield();
                end_call(S);
            });
            outcome = contains(eval(vm, c.script));
            ended = entry.stopped();
            t_interrupt = {};
        });
        while (!started.load()) std::this_thread::yield();
        if (c.by_owner) vm.request_stop();
        else generation.store(1);
        runner.join();
        {
            // Asked on the main thread, whose own `t_interrupt` was never set, so only the owner's
            // stop can still make the answer true.
            auto entry = vm.enter();
            after = call_should_end(entry.state());
        }
        EXPECT_NE(outcome.find(c.text), std::string::npos) << c.script << ": " << outcome;
        EXPECT_TRUE(ended) << c.script;
        EXPECT_EQ(after, c.by_owner) << c.script << ": only a stopping owner outlasts the call";
    }
}

TEST(PluginLuaVm, AGreedyScriptGetsNotEnoughMemoryAndTheStateGoesOn) {
    TempTree tree;
    // The limit is 32 MiB and every string kept in the table takes a little over 1 MiB, so the
    // loop must fail before it holds 32 of them.
    PluginLuaVm vm = safe_vm(tree.path(), VmLimits{32u << 20});
    const auto greedy = eval(vm, "local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end");
    ASSERT_FALSE(greedy);
    EXPECT_EQ(greedy.error(), "memory error: not enough memory");
    // The failed script's table is no longer reachable, so its memory can be reclaimed and another
    // string of 1 << 20 = 1048576 bytes fits.
    EXPECT_EQ(contains(eval(vm, "return #string.rep('y', 1 << 20)")), "1048576");
    // 1024 bytes do not even hold a fresh state, and this has to surface as an error from the
    // creation.
    EXPECT_FALSE(create_plugin_lua_vm("tiny", tree.path(), "plugins", nullptr, VmLimits{1024}));
}

}  // namespace
}  // namespace velkora::plugin::lua
