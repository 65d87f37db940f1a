// The simple shell as a person starts it, against the real core: it starts the core with its
// options before its window shows, records itself as the interface the core opens, hands a later
// start of either shell over, ends on "--core-shutdown-ui" and attaches to a running core; its
// page gets the core's address from the shell and is answered by the core; closing its window
// follows the setting; and its switch ends with the full shell's window and one core.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/core_link.hpp"
#include "platform/spawn.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "simple/shell/api/commands.hpp"
#include "simple/shell/context/app_context.hpp"
#include "simple/shell/simple_app.hpp"
#include "support/display_session.hpp"
#include "support/fake_core.hpp"
#include "support/gtk_wait.hpp"
#include "support/shell_programs.hpp"
#include "support/test_files.hpp"

namespace velkora::simple {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::display_session;
using shell::testing::spin_until;

using shell::testing::core_answers;
using shell::testing::read_text;
using shell::testing::stop_core;
using shell::testing::visible_windows;
using shell::testing::wait_for_exit;

fs::path shell_dir() { return shell::testing::shell_logs_dir(); }
fs::path simple_log_file() { return shell_dir() / "velkora-simple.log"; }
fs::path app_json() { return shell::testing::shell_settings_dir() / "app.json"; }

// The first line of `text` that holds `needle`, or "" when none does.
std::string log_line_with(const std::string& text, std::string_view needle) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos) return line;
    return {};
}

// The command line of the child of `parent` whose program is VelkoraCore, arguments one per line.
std::string core_child_arguments(pid_t parent) {
    for (pid_t child : shell::testing::child_processes(parent, "VelkoraCore")) {
        std::string cmdline = read_text(fs::path("/proc") / std::to_string(child) / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
        return cmdline;
    }
    return {};
}

// The environment of the child of `parent` whose program is VelkoraCore, one entry per line.
std::string core_child_environment(pid_t parent) {
    for (pid_t child : shell::testing::child_processes(parent, "VelkoraCore")) {
        std::string environment = read_text(fs::path("/proc") / std::to_string(child) / "environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        return "\n" + environment;
    }
    return {};
}

class SimpleShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(display_session, nullptr);
        ASSERT_TRUE(spin_until([] { return visible_windows().empty(); }, 10s));
        stop_core();
    }
    void TearDown() override { stop_core(); }
};

TEST_F(SimpleShellTest, StartsTheCoreRecordsItselfAndHandsOver) {
    const auto started = std::chrono::steady_clock::now();
    auto spawned = shell::testing::spawn_process({VELKORA_SIMPLE_SHELL_BIN});
    ASSERT_TRUE(spawned) << spawned.error();
    const pid_t first = *spawned;
    ASSERT_TRUE(spin_until([] { return !visible_windows().empty(); }, 30s))
        << read_text(simple_log_file()) << read_text(shell_dir() / "core" / "core.log").substr(0, 3000);
    std::cout << "[ timing   ] velkora-simple with a spawned core: exec to window "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    // The core was running before the window showed.
    const std::string log = read_text(simple_log_file());
    EXPECT_NE(log.find("[core] core started"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("app":"velkora-simple")"), std::string::npos);
    EXPECT_NE(log.find(R"("target":"velkora_simple_lib")"), std::string::npos);
    EXPECT_TRUE(core_answers());
    const std::string core_args = core_child_arguments(first);
    const fs::path program = fs::canonical(VELKORA_SIMPLE_SHELL_BIN);
    EXPECT_NE(core_args.find("\n--bundled-plugins-only\n--disable-pause-mode\n--ui-exe\n" + program.string() + "\n"),
              std::string::npos)
        << core_args;
    // The web processes' environment was set before the link's thread started the core (a change
    // of the environment while another thread starts a process can fail that start).
    const std::string environment = core_child_environment(first);
    for (const char* setting : {"\nJSC_useDFGJIT=false\n", "\nJSC_largeHeapSize=8388608\n"})
        EXPECT_NE(environment.find(setting), std::string::npos) << setting;
    const auto recorded = nlohmann::json::parse(read_text(app_json()), nullptr, false);
    ASSERT_TRUE(recorded.is_object()) << read_text(app_json());
    EXPECT_EQ(recorded["frontendPath"], program.string());
    EXPECT_TRUE(recorded["minimizeToTray"].is_null());

    const auto windows = visible_windows();
    ASSERT_EQ(windows.size(), 1u);
    auto geometry = shell::testing::run_process({"xdotool", "getwindowgeometry", "--shell", windows[0]}, 5s);
    ASSERT_TRUE(geometry);
    int x = 0, y = 0;
    std::sscanf(geometry->output.substr(geometry->output.find("X=")).c_str(), "X=%d\nY=%d", &x, &y);
    const shell::testing::RootRegion region{x, y, 800, 600};
    spin_until([&] { return shell::testing::distinct_colours(region) > 2; }, 20s);
    EXPECT_TRUE(shell::testing::save_root_region(region, shell::testing::artifact_dir() / "velkora-simple_with_core.png"));

    // The window's own records are the simple shell's: its page process ends, and the record of
    // that carries the simple shell's target.
    const auto page_process = shell::testing::first_started_child(first, "WebKitWebProces");
    ASSERT_TRUE(page_process);
    ::kill(*page_process, SIGKILL);
    std::string ended;
    ASSERT_TRUE(spin_until([&] { return !(ended = log_line_with(read_text(simple_log_file()), "[window] web process ended")).empty(); }, 20s))
        << read_text(simple_log_file());
    EXPECT_NE(ended.find(R"("target":"velkora_simple_lib")"), std::string::npos) << ended;

    // A start of the full shell hands over to the running simple one and ends; one window stays.
    auto full = shell::testing::run_process({VELKORA_SHELL_BIN}, 20s);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 0);
    EXPECT_EQ(wait_for_exit(first, 500ms), -2) << "the simple shell ended";
    EXPECT_EQ(visible_windows().size(), 1u);

    // The full shell's "--core-shutdown-ui" ends the simple one; the core outlives it.
    auto shutdown = shell::testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0);
    EXPECT_EQ(wait_for_exit(first, 15s), 0);
    EXPECT_TRUE(core_answers()) << "the core outlives the shell";

    // With the core running, a silent start at login attaches and ends; a normal start attaches.
    const auto before = read_text(simple_log_file()).size();
    auto silent = shell::testing::run_process({VELKORA_SIMPLE_SHELL_BIN, "--autostart-silent"}, 20s);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->status, 0);
    EXPECT_NE(read_text(simple_log_file()).find("[autostart] core started silently; exiting shell", before), std::string::npos);
    EXPECT_TRUE(visible_windows().empty());
    auto again = shell::testing::spawn_process({VELKORA_SIMPLE_SHELL_BIN});
    ASSERT_TRUE(again);
    ASSERT_TRUE(spin_until([] { return !visible_windows().empty(); }, 30s));
    const std::string later = read_text(simple_log_file()).substr(before);
    EXPECT_NE(later.find("[core] attached to existing core"), std::string::npos) << later;
    EXPECT_EQ(later.find("[core] Spawning core"), std::string::npos) << later;

    // The core's own shutdown starts the recorded interface with "--core-shutdown-ui", which
    // reaches the running simple shell.
    ASSERT_TRUE(shell::request_core_shutdown(2s));
    EXPECT_EQ(wait_for_exit(*again, 20s), 0);
    EXPECT_TRUE(spin_until([] { return !core_answers(); }, 15s));
}

using shell::testing::run_without_display;

TEST_F(SimpleShellTest, WithoutADisplayOnlyTheWindowLessStartsRunAndNoCoreIsLeftBehind) {
    // The window cannot open: the shell says so and starts no core for it.
    auto windowed = run_without_display({VELKORA_SIMPLE_SHELL_BIN});
    ASSERT_TRUE(windowed);
    EXPECT_EQ(windowed->status, 1);
    EXPECT_FALSE(core_answers());
    EXPECT_EQ(shell::testing::running_processes_of(VELKORA_CORE_BIN), 0);

    auto shutdown = run_without_display({VELKORA_SIMPLE_SHELL_BIN, "--core-shutdown-ui"});
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0);
    EXPECT_FALSE(core_answers());

    // The start at login needs no window: it starts the core with this shell's options and ends.
    const auto before = fs::exists(simple_log_file()) ? read_text(simple_log_file()).size() : 0;
    auto silent = run_without_display({VELKORA_SIMPLE_SHELL_BIN, "--autostart-silent"});
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->status, 0);
    EXPECT_NE(read_text(simple_log_file()).find("[autostart] core started silently; exiting shell", before), std::string::npos);
    EXPECT_TRUE(core_answers());
}

// The simple shell built into a folder of its own, beside a fake core that goes on with `then`
// (by default: announces port 5999 and stays) only once the test lets it.
struct HeldCoreShell {
    shell::testing::TempFolder dir{"velkora-simple-held"};
    fs::path program = dir.path() / "velkora-simple";
    fs::path release = dir.path() / "release";

    explicit HeldCoreShell(const std::string& then = "echo CORE_PORT=5999\nexec sleep 60") {
        std::error_code error;
        fs::create_hard_link(VELKORA_SIMPLE_SHELL_BIN, program, error);
        if (error) fs::copy_file(VELKORA_SIMPLE_SHELL_BIN, program);
        shell::testing::write_fake_core(dir.path(),
                                        "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n" + then,
                                        "velkora-simple");
    }
    // A fake core still held (a test that ended early) or still running is ended.
    ~HeldCoreShell() {
        const std::string pid = read_text(dir.path() / "pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
};

fs::path page_log_file() { return shell_dir() / "webview.log"; }
std::size_t size_of(const fs::path& file) { return fs::exists(file) ? read_text(file).size() : 0; }

// Waits for `pid` to end and tells whether a window of it was seen meanwhile: its exit status
// (-2 when it still runs after `timeout`) and that.
std::pair<int, bool> exit_watching_windows(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool shown = false;
    int status = -2;
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
        shown = shown || !visible_windows().empty();
        status = wait_for_exit(pid, 50ms);
    }
    return {status, shown || !visible_windows().empty()};
}

TEST_F(SimpleShellTest, ThePageLoadsWhileTheCoreStartsAndTheWindowShowsOnceTheCoreAnswers) {
    // The real core, started only once the test lets it.
    HeldCoreShell held("exec '" + fs::canonical(VELKORA_CORE_BIN).string() + "' \"$@\"");
    const auto page_log_before = size_of(page_log_file());
    const auto log_before = size_of(simple_log_file());
    auto later_log = [&] { return read_text(simple_log_file()).substr(log_before); };
    auto first = shell::testing::spawn_process({held.program.string()});
    ASSERT_TRUE(first);
    ASSERT_TRUE(shell::testing::wait_for_file(held.dir.path() / "pid", 30s));

    // While the core start is pending, the hidden window's page is served: its assets load, its
    // script runs and its first record reaches the shell's log through a page command.
    ASSERT_TRUE(spin_until([&] { return read_text(page_log_file()).find("frontend.start", page_log_before) != std::string::npos; }, 30s))
        << later_log();
    EXPECT_TRUE(visible_windows().empty()) << "the window showed before the core answered";
    EXPECT_EQ(wait_for_exit(*first, 50ms), -2);
    EXPECT_EQ(later_log().find("[core] core started"), std::string::npos);

    // The core answers: the window shows with the page drawn, and the page connects to the core.
    shell::testing::write_text(held.release, "");
    std::string window;
    ASSERT_TRUE(spin_until([&] { return !(window = shell::testing::visible_window()).empty(); }, 30s))
        << later_log();
    EXPECT_NE(later_log().find("[core] core started"), std::string::npos);
    const auto region = shell::testing::page_region(window);
    EXPECT_TRUE(spin_until([&] { return shell::testing::distinct_colours(region) > 2; }, 20s));
    EXPECT_TRUE(shell::testing::save_root_region(region, shell::testing::artifact_dir() / "velkora-simple_after_late_core.png"));
    EXPECT_TRUE(core_answers());

    auto closing = shell::testing::run_process({VELKORA_SIMPLE_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_EQ(wait_for_exit(*first, 15s), 0);
}

TEST_F(SimpleShellTest, AFailedCoreStartShowsNoWindowAndLeavesNoCore) {
    // A core that writes something else and ends once the test lets it.
    HeldCoreShell held("echo starting\nexit 3");
    const auto page_log_before = size_of(page_log_file());
    const auto log_before = size_of(simple_log_file());
    auto first = shell::testing::spawn_process({held.program.string()});
    ASSERT_TRUE(first);
    ASSERT_TRUE(shell::testing::wait_for_file(held.dir.path() / "pid", 30s));
    ASSERT_TRUE(spin_until([&] { return read_text(page_log_file()).find("frontend.start", page_log_before) != std::string::npos; }, 30s));

    shell::testing::write_text(held.release, "");
    const auto [status, shown] = exit_watching_windows(*first, 30s);
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(shown) << "a window showed";
    EXPECT_TRUE(shell::testing::fake_core_gone(held.dir.path()));
    // The start ends with the core link's own text.
    const std::string panic = log_line_with(read_text(simple_log_file()).substr(log_before), R"("message":"panic")");
    EXPECT_NE(panic.find(R"("panic":"core exited before reporting handshake data")"), std::string::npos) << panic;
}

TEST_F(SimpleShellTest, ALaterStartDuringTheCoreStartIsTakenAndServedOnceTheWindowShows) {
    HeldCoreShell held;
    auto first = shell::testing::spawn_process({held.program.string()});
    ASSERT_TRUE(first);
    // The shell waits for its core before it shows its window.
    ASSERT_TRUE(shell::testing::wait_for_file(held.dir.path() / "pid", 30s));
    EXPECT_TRUE(visible_windows().empty());

    // A later start hands over while the core is still held, though the window does not exist
    // yet: had it waited for the window, the first shell would have given up on its core first.
    auto second = shell::testing::run_process({VELKORA_SIMPLE_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 0) << second->output;
    EXPECT_EQ(wait_for_exit(*first, 300ms), -2) << "the request was served before the window existed";

    // The core answers, the window shows, and the waiting request ends the shell.
    shell::testing::write_text(held.release, "");
    EXPECT_EQ(wait_for_exit(*first, 30s), 0);
    const std::string log = read_text(simple_log_file());
    EXPECT_NE(log.find("ws://127.0.0.1:5999"), std::string::npos);
    EXPECT_FALSE(shell::testing::fake_core_gone(held.dir.path())) << "the core outlives the shell";
    const std::string pid = read_text(held.dir.path() / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(SimpleShellTest, GivenPortAndShutdownRequestNeedNoCore) {
    // "--core-shutdown-ui" with no shell running ends at once and contacts no core.
    auto shutdown = shell::testing::run_process({VELKORA_SIMPLE_SHELL_BIN, "--core-shutdown-ui", "--ws-port", "5000"}, 20s);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0);
    EXPECT_FALSE(core_answers());
    EXPECT_TRUE(visible_windows().empty());

    // A given port is taken as it is: the window shows without a core.
    const auto before = fs::exists(simple_log_file()) ? read_text(simple_log_file()).size() : 0;
    auto spawned = shell::testing::spawn_process({VELKORA_SIMPLE_SHELL_BIN, "--ws-port", "+05000"});
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spin_until([] { return !visible_windows().empty(); }, 30s));
    EXPECT_FALSE(core_answers());
    const std::string later = read_text(simple_log_file()).substr(before);
    EXPECT_NE(later.find("app starting"), std::string::npos) << later;
    EXPECT_EQ(later.find("[core]"), std::string::npos) << later;
    auto closing = shell::testing::run_process({VELKORA_SIMPLE_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_EQ(wait_for_exit(*spawned, 15s), 0);
}

// The commands of a shell linked to the real core it started, with its folders named after
// `name` in the session's folder; none when the core did not start.
std::shared_ptr<api::SimpleCommandContext> linked_commands(const std::string& name, std::string& ws_url) {
    const fs::path root = display_session->root();
    auto commands = std::make_shared<api::SimpleCommandContext>();
    commands->config_dir = root / (name + "-config");
    fs::create_directories(commands->config_dir);
    auto core = shell::start_or_attach_core(commands->config_dir, root / (name + "-logs"), core_handshake_wait,
                                            simple_core_options(fs::path(VELKORA_CORE_BIN)));
    EXPECT_TRUE(core) << core.error();
    if (!core) return nullptr;
    commands->core_process = std::make_shared<shell::CoreProcess>();
    commands->core_process->set(std::move(core->process));
    commands->connection = std::make_shared<shell::CoreConnectionState>();
    commands->connection->set_ready(core->ws_url);
    commands->autostart = api::login_entry_autostart();
    ws_url = core->ws_url;
    return commands;
}

TEST_F(SimpleShellTest, PageGetsTheCoreAddressAndConnects) {
    auto built = context::create_context(shell::embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    // As start-up does: the link first, then the window.
    std::string ws_url;
    auto commands = linked_commands("simple-link", ws_url);
    ASSERT_TRUE(commands);

    shell::HostConfig config;
    config.context = &*built;
    config.commands = api::simple_commands(commands);
    auto host = shell::WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    // Every address the page loads from, from here on (its WebSocket is no resource load).
    std::vector<std::string> loaded;
    g_signal_connect((*host)->web_view(), "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer data) {
                         static_cast<std::vector<std::string>*>(data)->emplace_back(webkit_uri_request_get_uri(request));
                     }),
                     &loaded);
    (*host)->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 20s));

    // The page as a person meets it, in this test's network of its own: it connects, and its
    // settings page has loaded the system's lines and says that updates are not configured. By
    // then it has asked nothing of any host but its own pages (and the core, over its WebSocket).
    auto shown = shell::testing::run_page_script((*host)->web_view(), R"JS(
const until = async (check) => { for (let i = 0; i < 300 && !check(); i += 1) await new Promise((r) => setTimeout(r, 50)); return check(); };
const bar = () => document.querySelector('.titlebar > .titlebar-items:not(.titlebar-measure)');
if (!(await until(() => bar()?.querySelector('.connection-dot[data-connection-state="connected"]')))) return 'not connected';
bar().querySelector('[data-titlebar="settings"]').click();
const about = () => document.querySelector('[data-settings-card="about"]');
const os = () => about()?.querySelector('.about-line span')?.textContent;
if (!(await until(() => about()?.querySelector('[data-updates="not-configured"]') && os() && os() !== 'Loading...'))) return about()?.textContent ?? 'no settings';
const method = [...document.querySelectorAll('[data-control="capture-method"] option')].map((option) => option.textContent);
return { method, resources: performance.getEntriesByType('resource').map((entry) => entry.name) };
)JS", 30s);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->is_object()) << *shown;
    EXPECT_EQ((*shown)["method"], nlohmann::json({"X11 Shared Memory", "X11 Shared Memory (Fast Scaling)", "X11 GetImage"}));
    for (const auto& resource : (*shown)["resources"]) EXPECT_TRUE(resource.get<std::string>().starts_with("velkora://app/")) << resource;
    EXPECT_FALSE(loaded.empty());
    for (const auto& uri : loaded) EXPECT_TRUE(uri.starts_with("velkora://app/")) << uri;

    auto answer = shell::testing::run_page_script((*host)->web_view(), std::string(shell::testing::page_asks_the_core) + R"JS(
const settings = await window.__VELKORA__.invoke('get_app_config');
let advanced = '';
try { await window.__VELKORA__.invoke('switch_to_advanced_ui'); } catch (error) { advanced = String(error.message ?? error); }
return { wsUrl: info.wsUrl, settings, devices: Array.isArray(first.result), advanced };
)JS", 30s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["wsUrl"], ws_url);
    EXPECT_EQ((*answer)["settings"]["windowCloseBehavior"], "ask");
    EXPECT_EQ((*answer)["devices"], true);
    // No `velkora` beside this test program: the switch is refused and the shell stays.
    EXPECT_TRUE((*answer)["advanced"].get<std::string>().starts_with("Advanced UI executable not found: ")) << *answer;
    EXPECT_TRUE(shell::testing::save_snapshot((*host)->web_view(), shell::testing::artifact_dir() / "velkora-simple_page.png"));
    stop_core();
    if (auto child = commands->core_process->take()) shell::kill_and_wait_child(std::move(*child));
}

TEST_F(SimpleShellTest, ClosingTheWindowFollowsTheSetting) {
    auto built = context::create_context(shell::embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    shell::AppConfigCache cache;
    auto commands = std::make_shared<api::SimpleCommandContext>();
    commands->config_dir = display_session->root() / "simple-close-config";
    commands->cache = &cache;
    commands->connection = std::make_shared<shell::CoreConnectionState>();
    commands->connection->set_ready("ws://127.0.0.1:5000");
    commands->core_process = std::make_shared<shell::CoreProcess>();
    // A stand-in for a core this shell started; no core answers on the control port.
    auto child = shell::testing::start_stand_in_process();
    const pid_t child_pid = child.pid();
    commands->core_process->set(std::move(child));
    int exits = 0;
    commands->exit_app = [&](int status) { exits += status == 0 ? 1 : 100; };

    shell::HostConfig config;
    config.context = &*built;
    config.commands = api::simple_commands(commands);
    auto created = shell::WebHost::create(std::move(config));
    ASSERT_TRUE(created) << created.error();
    shell::WebHost& host = **created;
    host.set_close_request_handler([&] { return on_main_window_close(host, *commands); });
    bool destroyed = false;
    host.set_destroyed_handler([&] { destroyed = true; });
    host.show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(host.web_view()); }, 20s));
    auto page = [&](const std::string& script) {
        auto answer = shell::testing::run_page_script(host.web_view(), script, 20s);
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(nlohmann::json());
    };

    // "ask": the window stays and the page is asked, once per request.
    page(R"JS(window.__asked = 0; await window.__VELKORA__.listen('window-close-requested', () => { window.__asked += 1; });
await window.__VELKORA__.invoke('window.close'); await window.__VELKORA__.invoke('window.close'); return true;)JS");
    EXPECT_TRUE(spin_until([&] { return page("return window.__asked;") == 2; }, 10s));
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(page(R"JS(try { await window.__VELKORA__.invoke('execute_window_close_action', { action: 'ask' }); return 'done'; }
catch (error) { return String(error.message ?? error); })JS"),
              "window close request cannot be resolved with 'ask'");

    // "close_to_tray": the shell ends, the window is kept until it does, the core runs on.
    cache.set_window_close_behavior(shell::WindowCloseBehavior::close_to_tray);
    page("await window.__VELKORA__.invoke('window.close'); return true;");
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(commands->core_process->holds());

    // "exit_app": no core answers the shutdown, so the one this shell started is ended; the window closes.
    cache.set_window_close_behavior(shell::WindowCloseBehavior::exit_app);
    page("window.__VELKORA__.invoke('window.close'); return true;");
    ASSERT_TRUE(spin_until([&] { return destroyed; }, 10s));
    EXPECT_EQ(exits, 2);
    EXPECT_FALSE(commands->core_process->holds());
    EXPECT_NE(::kill(child_pid, 0), 0);
}

TEST_F(SimpleShellTest, CommandsOnTheCoreWaitForTheLinkWhileThePageIsServed) {
    auto built = context::create_context(shell::embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    // As start-up has it while the core starts: the window made and hidden, the link pending.
    auto commands = std::make_shared<api::SimpleCommandContext>();
    commands->config_dir = display_session->root() / "simple-pending-config";
    commands->connection = std::make_shared<shell::CoreConnectionState>();
    commands->core_process = std::make_shared<shell::CoreProcess>();
    int exits = 0;
    commands->exit_app = [&](int status) { exits += status == 0 ? 1 : 100; };
    shell::HostConfig config;
    config.context = &*built;
    config.commands = api::simple_commands(commands);
    auto host = shell::WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 20s));
    auto page = [&](const std::string& script) {
        auto answer = shell::testing::run_page_script((*host)->web_view(), script, 20s);
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(nlohmann::json());
    };

    page(R"JS(window.__answers = {};
const keep = (key) => (value) => { window.__answers[key] = value ?? 'null'; };
window.__VELKORA__.invoke('get_core_ws_connection').then(keep('link'), (error) => keep('link')(String(error)));
window.__VELKORA__.invoke('execute_window_close_action', { action: 'exit_app' }).then(keep('close'), (error) => keep('close')(String(error)));
return true;)JS");
    // Other commands are answered meanwhile; these two wait.
    EXPECT_EQ(page("const config = await window.__VELKORA__.invoke('get_app_config'); return [typeof config.windowCloseBehavior, window.__answers];"),
              nlohmann::json({"string", nlohmann::json::object()}));
    EXPECT_EQ(exits, 0);

    // The link is made: the process first, then the address, as start-up stores them. The close
    // action works on the core this start began (no core answers the shutdown request, so it is ended).
    auto child = shell::testing::start_stand_in_process();
    const pid_t child_pid = child.pid();
    commands->core_process->set(std::move(child));
    commands->connection->set_ready("ws://127.0.0.1:5999");
    nlohmann::json answers;
    EXPECT_TRUE(spin_until([&] { return (answers = page("return window.__answers;")).size() == 2; }, 20s)) << answers;
    EXPECT_EQ(answers["link"], nlohmann::json({{"wsUrl", "ws://127.0.0.1:5999"}}));
    EXPECT_EQ(answers["close"], "null");
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(commands->core_process->holds());
    EXPECT_NE(::kill(child_pid, 0), 0);
}

int core_process_count() { return shell::testing::running_processes_of(VELKORA_CORE_BIN); }

TEST_F(SimpleShellTest, SwitchingEndsWithTheFullShellAndOneCore) {
    auto built = context::create_context(shell::embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    std::string ws_url;
    auto commands = linked_commands("simple-switch", ws_url);
    ASSERT_TRUE(commands);
    // The simple shell as built (the full shell and the helper lie beside it); a stand-in process
    // plays its part of the process the helper waits for.
    commands->exe_path = fs::canonical(VELKORA_SIMPLE_SHELL_BIN);
    auto stand_in = shell::testing::spawn_process({"sleep", "60"});
    ASSERT_TRUE(stand_in);
    commands->wait_pid = static_cast<std::uint32_t>(*stand_in);
    std::optional<int> exit_status;
    commands->exit_app = [&](int status) { exit_status = status; };

    shell::HostConfig config;
    config.context = &*built;
    config.commands = api::simple_commands(commands);
    auto host = shell::WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    (*host)->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 20s));
    auto answer = shell::testing::run_page_script((*host)->web_view(), R"JS(
try { return await window.__VELKORA__.invoke('switch_to_advanced_ui'); } catch (error) { return String(error.message ?? error); }
)JS", 40s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null()) << *answer;
    EXPECT_EQ(exit_status, 0);
    EXPECT_FALSE(core_answers()) << "the core was stopped";
    EXPECT_FALSE(commands->core_process->holds());
    const auto recorded = nlohmann::json::parse(read_text(commands->config_dir / "app.json"), nullptr, false);
    EXPECT_EQ(recorded.value("frontendPath", ""), (fs::canonical(VELKORA_SIMPLE_SHELL_BIN).parent_path() / "velkora").string());

    // The simple shell ends: its window goes, and the helper starts the full shell.
    const fs::path full_log = shell_dir() / "velkora.log";
    const auto full_log_before = read_text(full_log).size();
    host->reset();
    ASSERT_TRUE(spin_until([] { return visible_windows().empty(); }, 10s));
    shell::testing::stop_process(*stand_in, 1s);
    ASSERT_TRUE(spin_until([] { return visible_windows().size() == 1 && core_answers(); }, 40s))
        << read_text(full_log).substr(0, 4000);
    // Once the full shell has its link to a core it starts no other.
    ASSERT_TRUE(spin_until([&] {
        const std::string log = read_text(full_log);
        return log.find("[core] core started", full_log_before) != std::string::npos ||
               log.find("[core] attached to existing core", full_log_before) != std::string::npos;
    }, 20s)) << read_text(full_log).substr(full_log_before);
    EXPECT_EQ(visible_windows().size(), 1u);
    EXPECT_EQ(core_process_count(), 1);

    auto closing = shell::testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_TRUE(spin_until([] { return visible_windows().empty(); }, 15s));
}

}  // namespace
}  // namespace velkora::simple
