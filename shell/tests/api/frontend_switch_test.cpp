// Closing and switching interfaces against stand-ins: a fake control server on the control port
// (these tests hold the lock on that port), a fake `velkora-simple` script and the real launch
// helper copied beside a path of the shell.

#include "api/frontend_switch.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "api/commands.hpp"
#include "support/fake_control_server.hpp"
#include "support/fake_core.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCoreServer;
using testing::read_text;
using testing::wait_for_file;
using SwitchTempDir = testing::TempFolder;

// A shell folder with the real helper and a fake `velkora-simple` that writes its working folder
// and argument count into "marker" there.
struct ShellFolder {
    fs::path folder;
    fs::path shell;
    fs::path simple;
};

// The folder name mixes spaces, an ASCII apostrophe and curly quotes, so a path put unquoted into
// a shell command would break apart. Without `with_simple` the returned `simple` path is still
// filled in but nothing exists there, which lets a test name it in the error it expects.
ShellFolder make_shell_folder(const fs::path& root, bool with_simple = true) {
    ShellFolder f;
    f.folder = root / "it's ’quoted’ folder";
    fs::create_directories(f.folder);
    f.shell = f.folder / "velkora";
    f.simple = f.folder / "velkora-simple";
    fs::copy_file(VELKORA_LAUNCH_HELPER_BIN, f.folder / std::string(launch_helper_name));
    if (with_simple) {
        // The script writes a relative path, so the marker lands in whatever working folder it was
        // started in. The rename at the end makes the finished file appear in one step; a waiting
        // test cannot read it with only the first line in place.
        testing::write_text(f.simple, "#!/bin/sh\n{ pwd; echo \"$#\"; } > marker.tmp && mv marker.tmp marker\n");
        fs::permissions(f.simple, fs::perms::owner_all);
    }
    return f;
}

FrontendSwitch switch_request(const fs::path& config_dir, const ShellFolder& f, AppConfigCache& cache,
                              CoreProcess& core, std::uint32_t pid) {
    FrontendSwitch request;
    request.display_name = "Simple UI";
    request.program_name = "velkora-simple";
    request.config_dir = config_dir;
    request.cache = &cache;
    // Autostart reads as off and applying it succeeds without doing anything, so no real autostart
    // setting is touched.
    request.autostart.read_state = [] { return false; };
    request.autostart.apply = [](bool) -> std::expected<void, std::string> { return {}; };
    request.core_process = &core;
    request.frontend_path = [shell = f.shell]() -> std::expected<std::string, std::string> { return shell.string(); };
    request.exe_path = [shell = f.shell]() -> std::expected<fs::path, std::string> { return shell; };
    request.wait_pid = pid;
    return request;
}

TEST(FrontendSwitch, StartsTheOtherInterfaceOnlyOnceTheShellHasEnded) {
    SwitchTempDir dir;
    const ShellFolder f = make_shell_folder(dir.path());
    FakeCoreServer core_server("{\"ok\":true}\n", true);
    ASSERT_EQ(core_server.error(), "");
    auto shell = testing::start_stand_in_process();
    AppConfigCache cache;
    CoreProcess core;

    ASSERT_TRUE(switch_frontend(switch_request(dir.path(), f, cache, core, static_cast<std::uint32_t>(shell.pid()))));
    EXPECT_EQ(core_server.shutdowns(), 1);
    // File and cache are checked separately, because a cache left behind would go on naming the
    // old interface in this process.
    EXPECT_EQ(load_app_config_file(dir.path()).frontend_path, f.simple.string());
    EXPECT_EQ(cache.cached_frontend_path(), f.simple.string());

    // The helper waits while the shell runs.
    EXPECT_FALSE(wait_for_file(f.folder / "marker", 300ms));
    // Killing alone would leave a zombie that still holds its pid; the wait removes it, so the pid
    // is really gone.
    shell.kill_and_wait();
    ASSERT_TRUE(wait_for_file(f.folder / "marker", 5s));
    // Started in its own folder (the quotes in the path reached it unchanged), without arguments.
    EXPECT_EQ(read_text(f.folder / "marker"), f.folder.string() + "\n0\n");
}

// The blocks share one config folder and their order matters: the first expects no app.json, while
// the last finds one there after its failure.
TEST(FrontendSwitch, FailuresLeaveTheFrontendPathAsItWas) {
    SwitchTempDir dir;
    AppConfigCache cache;
    CoreProcess core;
    {
        const ShellFolder f = make_shell_folder(dir.path() / "missing", false);
        auto request = switch_request(dir.path(), f, cache, core, 1);
        EXPECT_EQ(switch_frontend(request).error(), "Simple UI executable not found: " + f.simple.string());
        // A missing program is noticed before any setting is written, so not even an unchanged
        // config file appears.
        EXPECT_FALSE(fs::exists(dir.path() / "app.json"));
    }
    {
        const ShellFolder f = make_shell_folder(dir.path() / "bare");
        auto request = switch_request(dir.path(), f, cache, core, 1);
        // A bare file name has an empty parent path, so there is no folder in which to look for
        // the other program.
        request.exe_path = []() -> std::expected<fs::path, std::string> { return fs::path("velkora"); };
        EXPECT_EQ(switch_frontend(request).error(), "Cannot determine frontend executable directory");
    }
    {
        const ShellFolder f = make_shell_folder(dir.path() / "nohelper");
        // The other program is present here, so the switch gets past that check and fails only
        // when it launches the helper.
        fs::remove(f.folder / std::string(launch_helper_name));
        auto request = switch_request(dir.path(), f, cache, core, 1);
        EXPECT_EQ(switch_frontend(request).error(),
                  "Failed to schedule frontend launch helper: No such file or directory (os error 2)");
        // The file names the path that the `frontend_path` callback gave, not the program that was
        // to be started.
        EXPECT_EQ(load_app_config_file(dir.path()).frontend_path, f.shell.string());
    }
}

TEST(FrontendSwitch, AFailedCoreStopEndsTheHelper) {
    SwitchTempDir dir;
    const ShellFolder f = make_shell_folder(dir.path());
    // The core answers but refuses to shut down, so it keeps answering pings.
    FakeCoreServer core_server("{\"ok\":false,\"message\":\"core refused\"}\n", false);
    ASSERT_EQ(core_server.error(), "");
    auto shell = testing::start_stand_in_process();
    AppConfigCache cache;
    CoreProcess core;

    // The core's own message comes back as the error, with no prefix added.
    EXPECT_EQ(switch_frontend(switch_request(dir.path(), f, cache, core, static_cast<std::uint32_t>(shell.pid()))).error(),
              "core refused");
    EXPECT_EQ(load_app_config_file(dir.path()).frontend_path, f.shell.string());
    shell.kill_and_wait();
    // The shell has ended, yet nothing starts: the helper is gone.
    EXPECT_FALSE(wait_for_file(f.folder / "marker", 1s));
}

TEST(CloseBehavior, ExitWithoutACoreEndsTheOwnedCore) {
    // Nothing listens on the control port: the shutdown request fails.
    auto shared_core = std::make_shared<CoreProcess>();
    // The pid is read before the process is moved into the shared holder, as `owned` must not be
    // asked for it afterwards.
    auto owned = testing::start_stand_in_process();
    const int pid = owned.pid();
    shared_core->set(std::move(owned));
    ShellCommandContext context;
    context.core_process = shared_core;
    // -1 marks that `exit_app` was not called, since the closing actions pass 0. It is set back
    // before the tray case for the same reason.
    int exit_status = -1;
    context.exit_app = [&](int status) { exit_status = status; };

    EXPECT_EQ(execute_close_behavior(WindowCloseBehavior::ask, context).error(),
              "window close action 'ask' cannot be executed directly");
    EXPECT_EQ(exit_status, -1);
    ASSERT_TRUE(execute_close_behavior(WindowCloseBehavior::exit_app, context));
    EXPECT_EQ(exit_status, 0);
    EXPECT_FALSE(shared_core->holds());
    // Signal 0 sends nothing and only tests whether the pid exists. A killed but unreaped child
    // would still pass that test, so a failure shows that it was waited for too.
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped

    // close_to_tray leaves the core alone.
    auto other = testing::start_stand_in_process();
    shared_core->set(std::move(other));
    exit_status = -1;
    ASSERT_TRUE(execute_close_behavior(WindowCloseBehavior::close_to_tray, context));
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(shared_core->holds());
    // The process was left running on purpose, so the test takes it back out of the holder and
    // ends it.
    shared_core->take()->kill_and_wait();
}

// The command has its own wording for this refusal, different from the one
// `execute_close_behavior` gives for the same action.
TEST(CloseBehavior, TheCommandRefusesAsk) {
    auto context = std::make_shared<ShellCommandContext>();
    context->core_process = std::make_shared<CoreProcess>();
    bool exited = false;
    context->exit_app = [&](int) { exited = true; };
    for (auto& [name, handler] : shell_commands(context)) {
        if (name != "execute_window_close_action") continue;
        // Stays empty until the handler calls back. It is checked right after the call, so the
        // refusal has to arrive before the handler returns.
        std::optional<CallResult> answer;
        handler(nlohmann::json{{"action", "ask"}}, [&](CallResult result) { answer = std::move(result); });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), "window close request cannot be resolved with 'ask'");
    }
    EXPECT_FALSE(exited);
}

}  // namespace
}  // namespace velkora::shell
