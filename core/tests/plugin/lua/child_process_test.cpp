#include "plugin/lua/child_process.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "lua_eval.hpp"
#include "plugin/lua/vm.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::lua {
namespace {

using namespace std::chrono_literals;
using plugin::test::TempTree;
using test::eval;

PluginLuaVm safe_vm(const std::filesystem::path& dir) {
    auto vm = create_plugin_lua_vm("test.plugin", dir, "plugins", nullptr);
    EXPECT_TRUE(vm) << vm.error();
    return std::move(*vm);
}

// The chunk's results in a plain Lua state with Lua's own libraries, rendered as `eval` renders
// them, or the error text.
std::string eval_in_plain_lua(const std::string& code) {
    std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
    lua_State* L = state.get();
    luaL_openlibs(L);
    if (luaL_loadbufferx(L, code.data(), code.size(), "=test", "t") != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
        return std::string("error: ") + lua_tostring(L, -1);
    return stringify_lua_value(L, 1, lua_gettop(L));
}

std::string text_of(const std::expected<std::string, std::string>& result) {
    return result ? *result : "error: " + result.error();
}

// What a script sees of os.execute and of io.popen files is what Lua's own functions give: the
// same snippets answer the same in a plugin state and in a plain Lua state.
TEST(ChildProcess, ScriptsSeeWhatLuasOwnFunctionsGive) {
    TempTree tree;
    const std::string out = (tree.path() / "out.txt").string();
    const std::string snippets[] = {
        "return os.execute()",
        "return os.execute('true')",
        "return os.execute('exit 3')",
        "return os.execute('kill -TERM $$')",
        "return os.execute('velkora-no-such-command 2>/dev/null')",
        "local f = io.popen('printf \"a\\\\nb\\\\n\"') local t = {} for l in f:lines() do t[#t + 1] = l end "
        "return table.concat(t, ','), f:close()",
        "local f = io.popen('echo hi; exit 2') return f:read('a'), f:read('a'), f:close()",
        "local f = io.popen('printf 12345') return f:read(2), f:read('n'), f:read(1), f:close()",
        "local f = io.popen('kill -KILL $$') return f:read('l'), f:close()",
        "local f = io.popen(\"cat > '" + out + "'\", 'w') return f:write('x', 1) == f, f:flush() == f, f:close()",
        "return io.open('" + out + "'):read('a')",
        "local f = io.popen('true') return io.type(f), f:seek(), f:close()",
        "local f = io.popen('true') f:close() return io.type(f), tostring(f), pcall(f.read, f)",
        "return pcall(io.popen, 'true', 'rw')",
        "return pcall(io.popen, 'true', 'r+')",
        "return pcall(io.popen)",
        "local f = io.popen('cat', 'w') return f:setvbuf('no'), f:write('x') == f, f:close()",
        "local f = io.popen('exit 4', 'w') return io.close(f)",
    };
    for (const std::string& snippet : snippets) {
        PluginLuaVm vm = safe_vm(tree.path());
        const std::string ours = text_of(eval(vm, snippet));
        EXPECT_EQ(ours, eval_in_plain_lua(snippet)) << snippet;
    }
}

thread_local CallInterrupt t_interrupt;
CallInterrupt thread_interrupt() noexcept { return t_interrupt; }

// A script that waits for a command (its output, its end, room in its input) is ended with its
// call, by its owner's stop or by its call's interrupt, and the command's whole process group goes
// with it. A wait inside Lua's own file functions fails as they fail, and the call ends at its
// next instruction (a file's line iterator raises the failure itself); the other waits end the
// call at once. After an interrupt the state goes on with the next call.
TEST(ChildProcess, TheEndOfTheCallEndsTheCommandsGroup) {
    TempTree tree;
    struct Case {
        std::string script;
        std::vector<std::string> commands;
        bool by_owner;
        std::string outcome;
    };
    const Case cases[] = {
        {"local data = io.popen('sleep 611'):read('a') return data", {"sleep 611"}, true, "plugin is stopping"},
        {"local data = io.popen('sleep 612 & sleep 613'):read('a') return data", {"sleep 612", "sleep 613"}, false,
         "plugin call interrupted"},
        {"return os.execute('sleep 614 & sleep 615')", {"sleep 614", "sleep 615"}, true, "plugin is stopping"},
        {"return os.execute('sleep 616')", {"sleep 616"}, false, "plugin call interrupted"},
        {"local f = io.popen('sleep 617') return f:close()", {"sleep 617"}, false, "plugin call interrupted"},
        {"local f = io.popen('sleep 618', 'w') while true do f:write(string.rep('x', 65536)) end", {"sleep 618"}, true,
         "plugin is stopping"},
        {"for line in io.popen('sleep 619'):lines() do end", {"sleep 619"}, true, "Interrupted system call"},
        {"local f = io.popen('sleep 620') while true do pcall(f.read, f, 'a') end", {"sleep 620"}, false,
         "plugin call interrupted"},
    };
    for (const Case& c : cases) {
        PluginLuaVm vm = safe_vm(tree.path());
        vm.set_call_interrupt_source(&thread_interrupt);
        std::atomic<std::uint64_t> generation{0};
        std::string outcome, next;
        std::thread runner([&] {
            t_interrupt = {&generation, 0};
            outcome = text_of(eval(vm, c.script));
            t_interrupt = {};
            if (!c.by_owner) next = text_of(eval(vm, "return os.execute('exit 5')"));
        });
        ASSERT_TRUE(velkora::test::eventually([&] {
            for (const auto& command : c.commands)
                if (velkora::test::live_processes(command).empty()) return false;
            return true;
        })) << c.script;
        if (c.by_owner) vm.request_stop();
        else generation.store(1);
        runner.join();
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.script << ": " << outcome;
        for (const auto& command : c.commands)
            EXPECT_TRUE(velkora::test::eventually([&] { return velkora::test::live_processes(command).empty(); }))
                << c.script << ": " << command << " still runs";
        if (!c.by_owner) {
            EXPECT_EQ(next, "nil\texit\t5") << c.script;
        }
    }
}

// A command that a script keeps (a popen file in a global) ends when the state closes; a state
// waits neither for its end nor for room for what is still buffered for it.
TEST(ChildProcess, AStateThatClosesEndsTheCommandsItKeeps) {
    TempTree tree;
    {
        PluginLuaVm vm = safe_vm(tree.path());
        ASSERT_EQ(text_of(eval(vm, "reader = io.popen('sleep 621') writer = io.popen('sleep 622', 'w') "
                                   "writer:write('x') "
                                   "return io.type(reader), io.type(writer)")),
                  "file\tfile");
        ASSERT_TRUE(velkora::test::eventually([] { return !velkora::test::live_processes("sleep 622").empty(); }));
    }
    EXPECT_TRUE(velkora::test::eventually([] { return velkora::test::live_processes("sleep 621").empty(); }));
    EXPECT_TRUE(velkora::test::eventually([] { return velkora::test::live_processes("sleep 622").empty(); }));
}

}  // namespace
}  // namespace velkora::plugin::lua
