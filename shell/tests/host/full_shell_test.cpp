// The full shell as a person starts it, against the real core: it starts the core (or attaches to
// one), shows its window, hands a later start over, and ends on "--core-shutdown-ui"; and its page
// receives the core's address and connects to it.

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <iostream>
#include <thread>

#include "api/commands.hpp"
#include "api/core_link.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/recording_log.hpp"
#include "support/shell_programs.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::display_session;
using testing::spin_until;

using testing::core_answers;
using testing::read_text;
using testing::stop_core;
using testing::wait_for_exit;

// Tests take the size of this log before a start and search from there, so records of an earlier
// start are passed over.
fs::path shell_log_file() { return testing::shell_logs_dir() / "velkora.log"; }

// True as soon as the display shows one or more windows, whoever owns them. A wait for a new
// window therefore means something only if none was visible before.
bool window_visible() { return !testing::visible_windows().empty(); }

// Each test runs real programs against one display and one log file, so what a test leaves running
// would reach the next. The fixture begins and ends with the core stopped, while the log keeps
// growing across starts.
class FullShellTest : public ::testing::Test {
protected:
    // The window of an earlier shell must be gone first, or start_shell would take it for the new
    // one and return at once. A failed assertion here skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        ASSERT_NE(display_session, nullptr);
        ASSERT_TRUE(spin_until([] { return !window_visible(); }, 10s));
        stop_core();
    }
    // Runs after a failed assertion too. The core outlives the shell that started it, so ending
    // the shells would not be enough.
    void TearDown() override { stop_core(); }

    // Starts `velkora`, waits for its window; the time from exec to the window in ms.
    long start_shell(pid_t& pid) {
        // Taken before the spawn, so the measured time includes the start of the process itself.
        const auto started = std::chrono::steady_clock::now();
        auto spawned = testing::spawn_process({VELKORA_SHELL_BIN});
        EXPECT_TRUE(spawned);
        // ASSERT_ macros need a function returning void, so a failure here is only recorded and
        // the helper goes on. The caller has to check that pid is above 0 before using it.
        pid = spawned ? *spawned : -1;
        EXPECT_TRUE(spin_until(window_visible, 30s)) << "no window";
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
};

// The steps build on each other: the first shell spawns the core, the shutdown ends only that
// shell, and the core left behind is what the later start must attach to.
TEST_F(FullShellTest, StartsTheCoreHandsOverAndEndsOnShutdownRequest) {
    pid_t first = -1;
    const long spawned_ms = start_shell(first);
    ASSERT_GT(first, 0);
    std::cout << "[ timing   ] velkora with a spawned core: exec to window " << spawned_ms << " ms\n";
    // A visible window does not prove that the core is up, so its log record is awaited before the
    // core is asked. On a timeout both logs go into the failure message, the core's cut to 3000
    // characters.
    ASSERT_TRUE(spin_until([] { return read_text(shell_log_file()).find("[core] core started") != std::string::npos; }, 20s))
        << read_text(shell_log_file()) << read_text(shell_log_file().parent_path() / "core" / "core.log").substr(0, 3000);
    EXPECT_TRUE(core_answers());

    // A second start hands over and ends; the first keeps its one window.
    auto second = testing::run_process({VELKORA_SHELL_BIN}, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 0);
    // Here -2 stands for a process that is still running after the 500 ms. A real exit status
    // would mean that the second start had ended the first shell.
    EXPECT_EQ(wait_for_exit(first, 500ms), -2) << "the first shell ended";

    // This process only passes the request on and ends with 0. The shell it is meant for is a
    // different process and gets up to 15 s of its own to end.
    auto shutdown = testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0);
    EXPECT_EQ(wait_for_exit(first, 15s), 0);
    EXPECT_TRUE(core_answers()) << "the core outlives the shell";

    // With the core running the next start attaches and leaves it running.
    const auto log_before = read_text(shell_log_file()).size();
    pid_t attached = -1;
    const long attached_ms = start_shell(attached);
    std::cout << "[ timing   ] velkora with a running core: exec to window " << attached_ms << " ms\n";
    // The search starts at log_before, the length of the log before this start, so only new
    // records count.
    ASSERT_TRUE(spin_until(
        [&] { return read_text(shell_log_file()).find("[core] attached to existing core", log_before) != std::string::npos; }, 20s));
    // Needs the same offset: the first start did spawn a core, and its record is still further up
    // in the log.
    EXPECT_EQ(read_text(shell_log_file()).find("[core] Spawning core", log_before), std::string::npos);
    auto closing = testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_EQ(wait_for_exit(attached, 15s), 0);
    EXPECT_TRUE(core_answers());
    const std::string log = read_text(shell_log_file());
    // The records are compared as raw text, so the quotes and the missing space after the colon
    // are part of what is checked.
    EXPECT_NE(log.find(R"("message":"app starting")"), std::string::npos);
    EXPECT_NE(log.find(R"("target":"velkora_lib")"), std::string::npos);
}

using testing::run_without_display;

// One sequence without a display: a shutdown with nothing running, a silent start that spawns the
// core, a second one that attaches to it, and a windowed start that must fail.
TEST_F(FullShellTest, TheWindowLessStartsNeedNoDisplay) {
    // Ending a running shell: nothing runs, nothing to do.
    auto shutdown = run_without_display({VELKORA_SHELL_BIN, "--core-shutdown-ui"});
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0) << shutdown->output;
    // A shutdown request that finds no shell must not bring up a core either.
    EXPECT_FALSE(core_answers());

    // The start at login starts the core (a given port is not used on this path) and ends.
    const auto before = read_text(shell_log_file()).size();
    auto silent = run_without_display({VELKORA_SHELL_BIN, "--autostart-silent", "--ws-port", "5000"});
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->status, 0) << silent->output;
    // The process has ended by now, so the text after the old length holds what this start logged.
    // It is also printed when one of the checks below fails.
    const std::string later = read_text(shell_log_file()).substr(before);
    EXPECT_NE(later.find("[autostart] core started silently; exiting shell"), std::string::npos) << later;
    EXPECT_NE(later.find("[core] Spawning core"), std::string::npos) << later;
    EXPECT_TRUE(core_answers()) << "the core stays once the shell has ended";
    EXPECT_FALSE(window_visible());

    // With it running, a second silent start attaches and changes nothing.
    auto again = run_without_display({VELKORA_SHELL_BIN, "--autostart-silent"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 0);
    // The offset still lies before the first silent start. That one spawned its core, so a record
    // of attaching comes from the second.
    EXPECT_NE(read_text(shell_log_file()).find("[core] attached to existing core", before), std::string::npos);
    // An answering core alone would not show a duplicate, so the processes are counted.
    EXPECT_EQ(testing::running_processes_of(VELKORA_CORE_BIN), 1);

    // A window needs a display.
    auto windowed = run_without_display({VELKORA_SHELL_BIN});
    ASSERT_TRUE(windowed);
    // Without a display the start has to end with an error status instead of waiting for one.
    EXPECT_EQ(windowed->status, 1);
}

// With a port on the command line the shell must leave the core alone: it shows its window, but
// neither spawns nor attaches. The later start carries no port and still reaches this running
// shell.
TEST_F(FullShellTest, AGivenPortIsTakenAsItIsAndASecondStartBringsTheWindowForward) {
    const auto before = read_text(shell_log_file()).size();
    auto spawned = testing::spawn_process({VELKORA_SHELL_BIN, "--ws-port", "+5000"});
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spin_until(window_visible, 30s));
    // Read while the shell's window is the only one. Once the second window is open, a visible
    // window could be either of them.
    const std::string shell_window = testing::visible_window();
    EXPECT_FALSE(core_answers()) << "no core was started for a given port";
    const std::string later = read_text(shell_log_file()).substr(before);
    EXPECT_NE(later.find("app starting"), std::string::npos) << later;
    // Not a single record with this tag may appear, which rules out attaching as well as spawning.
    EXPECT_EQ(later.find("[core]"), std::string::npos) << later;

    // Another window takes the front and the focus; a second start brings the shell's back.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Something else");
    gtk_window_set_default_size(GTK_WINDOW(other), 1000, 700);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    // xdotool prints the window id followed by a line break, which is cut off here. If the tool
    // fails the result is empty and equals no id, so the waits below simply go on.
    auto focused = [] {
        auto result = testing::run_process({"xdotool", "getwindowfocus"}, 5s);
        return result ? result->output.substr(0, result->output.find('\n')) : std::string();
    };
    // The X id exists only once the window is realized, which showing it has done. It is turned
    // into decimal text because that is the form xdotool prints.
    const std::string other_id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(other)));
    // The focus must first have left the shell, or the check after the second start would pass
    // without that start doing anything.
    ASSERT_TRUE(spin_until([&] { return focused() == other_id; }, 10s)) << focused();
    auto second = testing::run_process({VELKORA_SHELL_BIN}, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 0);
    EXPECT_TRUE(spin_until([&] { return focused() == shell_window; }, 10s)) << focused() << " is not " << shell_window;
    // This window belongs to the test process, so ending the shell does not remove it, and the
    // next SetUp waits for an empty display.
    gtk_widget_destroy(other);

    auto closing = testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_EQ(wait_for_exit(*spawned, 15s), 0);
    EXPECT_FALSE(core_answers());
}

// Two threads take part: a helper thread makes the link to the core and stores the outcome in the
// shared connection state, while this thread runs the main loop that the page needs to ask and be
// answered.
TEST_F(FullShellTest, PageGetsTheCoreAddressAndConnects) {
    // The shell's own commands in a window of this process, the link made by the real core.
    auto built = context::create_context(embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    const fs::path root = display_session->root();
    auto commands = std::make_shared<ShellCommandContext>();
    commands->config_dir = root / "link-config";
    commands->connection = std::make_shared<CoreConnectionState>();
    commands->core_process = std::make_shared<CoreProcess>();
    fs::create_directories(commands->config_dir);
    HostConfig config;
    // A plain pointer to a local: built is declared before host and so is destroyed after it.
    config.context = &*built;
    config.commands = shell_commands(commands);
    auto host = WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    (*host)->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 20s));

    const auto started = std::chrono::steady_clock::now();
    // Starting the core may block for up to 8 s, and on the main thread that would also stop the
    // page. The lambda refers to locals of the test, so it must be joined before they go.
    std::thread link([&] {
        auto core = start_or_attach_core(commands->config_dir, root / "link-logs", 8s, fs::path(VELKORA_CORE_BIN));
        if (!core) {
            // A failure is stored as well, so the connection state does not stay pending.
            commands->connection->set_failed(core.error());
            return;
        }
        // The process is stored before the state turns ready, so whoever sees the address also
        // finds the process held. Only the process member is moved from; ws_url is still intact on
        // the next line.
        commands->core_process->set(std::move(core->process));
        commands->connection->set_ready(core->ws_url);
    });
    // The page asks while the link is still pending; the main loop keeps running meanwhile.
    auto answer = testing::run_page_script((*host)->web_view(), std::string(testing::page_asks_the_core) + R"JS(
return { wsUrl: info.wsUrl, answered: 'result' in first };
)JS", 30s);
    // Comes before the assertions on the answer: a failed ASSERT_ returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    link.join();
    const auto connected_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ timing   ] page: link start to first answered core request " << connected_ms.count() << " ms\n";
    ASSERT_TRUE(answer) << answer.error();
    const auto ws_url = (*answer)["wsUrl"].get<std::string>();
    EXPECT_TRUE(ws_url.starts_with("ws://127.0.0.1:")) << ws_url;
    // Port 0 asks the system for any free port and is no address to connect to, so the real port
    // must have replaced it.
    EXPECT_NE(ws_url, "ws://127.0.0.1:0");
    EXPECT_EQ((*answer)["answered"], true);
    // SetUp had stopped any earlier core, so this one was started here and its process must be
    // held.
    ASSERT_TRUE(commands->core_process->holds());
    stop_core();
    // The core is a child of the test process and has to be waited for after it stops, or it would
    // stay behind as a zombie.
    if (auto child = commands->core_process->take()) kill_and_wait_child(std::move(*child));
}

// Follows a close request through three states of the page: listening, dead and reloaded. Only the
// dead page lets the close end the shell.
TEST_F(FullShellTest, ACrashedPageComesBackAndAClosingWindowNeedsNoPageToAsk) {
    auto built = context::create_context(embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    auto commands = std::make_shared<ShellCommandContext>();
    commands->config_dir = display_session->root() / "crash-config";
    commands->connection = std::make_shared<CoreConnectionState>();
    // No core is started in this test; the state is set to ready by hand with a fixed address.
    commands->connection->set_ready("ws://127.0.0.1:5000");
    commands->core_process = std::make_shared<CoreProcess>();
    testing::RecordingLog log;
    // Two logs are needed: the host writes to the one in its config, while the record about
    // closing without a page is looked for in this one.
    testing::CapturedShellLog shell_records;
    HostConfig config;
    config.context = &*built;
    config.log = &log;
    config.commands = shell_commands(commands);
    auto created = WebHost::create(std::move(config));
    ASSERT_TRUE(created) << created.error();
    WebHost& host = **created;
    std::vector<int> exits;
    // Records the status instead of ending the process, so the test can count how often an exit
    // was asked for.
    auto exit_app = [&](int status) { exits.push_back(status); };
    host.show();
    // The page asks the user on a close request: it listens once it has started.
    ASSERT_TRUE(spin_until([&] { return host.page_listens("window-close-requested"); }, 30s));
    // The result is false with and without a page to ask, so only the content of exits tells the
    // two cases apart.
    EXPECT_FALSE(on_main_window_close(host, WindowCloseBehavior::ask, commands->core_process.get(), exit_app));
    EXPECT_TRUE(exits.empty());

    // The page's process crashes.
    const auto processes = testing::child_processes(::getpid(), "WebKitWebProces");
    // Linux keeps 15 characters of a process name, which is why the name searched for lacks the
    // last letter. An empty list would make the kill loop do nothing.
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    // The host learns of the crash through the main loop, so the listener must not be checked
    // before this record is there.
    ASSERT_TRUE(spin_until([&] { return log.has("[window] web process ended"); }, 20s));
    // Nobody can be asked now: closing ends the shell, and leaves the core running.
    EXPECT_FALSE(host.page_listens("window-close-requested"));
    EXPECT_FALSE(on_main_window_close(host, WindowCloseBehavior::ask, commands->core_process.get(), exit_app));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(shell_records.has("[window] no page to ask about closing; leaving the core running"));

    // The page comes back by itself and asks again.
    ASSERT_TRUE(spin_until([&] { return host.page_listens("window-close-requested"); }, 30s));
    // The reloaded page must have the bridge again, not just its listeners.
    auto alive = testing::run_page_script(host.web_view(), "return typeof window.__VELKORA__.invoke;");
    ASSERT_TRUE(alive) << alive.error();
    EXPECT_EQ(*alive, "function");
    EXPECT_FALSE(on_main_window_close(host, WindowCloseBehavior::ask, commands->core_process.get(), exit_app));
    // Still the one exit from the dead page: the reloaded page was asked instead of ending the
    // shell.
    EXPECT_EQ(exits.size(), 1u);
    const auto region = [&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(host.window())), &x, &y);
        return testing::RootRegion{x, y, 800, 600};
    }();
    // The result is left unchecked: the wait only gives the page time to paint before the
    // snapshot.
    spin_until([&] { return testing::distinct_colours(region) > 2; }, 20s);
    EXPECT_TRUE(testing::save_snapshot(host.web_view(), testing::artifact_dir() / "velkora_after_page_crash.png"));
}

}  // namespace
}  // namespace velkora::shell
