// The full shell as a person starts it, against the real core: it starts the core (or attaches to
// one), shows its window, hands a later start over, and ends on "--core-shutdown-ui"; and its page
// receives the core's address and connects to it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "api/commands.hpp"
#include "api/core_link.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"

namespace velkora::shell::testing {
extern DisplaySession* display_session;
}

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::display_session;
using testing::spin_until;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path shell_log_file() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.velkora.desktop" / "logs" / "velkora.log"; }

bool core_answers() { return send_core_control_request(ControlCommand::ping, 300ms).has_value(); }

void stop_core() {
    if (!core_answers()) return;
    (void)request_core_shutdown(1s);
    spin_until([] { return !core_answers(); }, 15s);
}

bool window_visible() {
    auto found = testing::run_process({"xdotool", "search", "--onlyvisible", "--name", "^Velkora$"}, 5s);
    return found && !found->output.empty();
}

// Waits for the child to end without reaping anything else; its exit status, or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    return -2;
}

class FullShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(display_session, nullptr);
        ASSERT_TRUE(spin_until([] { return !window_visible(); }, 10s));
        stop_core();
    }
    void TearDown() override { stop_core(); }

    // Starts `velkora`, waits for its window; the time from exec to the window in ms.
    long start_shell(pid_t& pid) {
        const auto started = std::chrono::steady_clock::now();
        auto spawned = testing::spawn_process({VELKORA_SHELL_BIN});
        EXPECT_TRUE(spawned);
        pid = spawned ? *spawned : -1;
        EXPECT_TRUE(spin_until(window_visible, 30s)) << "no window";
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
};

TEST_F(FullShellTest, StartsTheCoreHandsOverAndEndsOnShutdownRequest) {
    pid_t first = -1;
    const long spawned_ms = start_shell(first);
    ASSERT_GT(first, 0);
    std::cout << "[ timing   ] velkora with a spawned core: exec to window " << spawned_ms << " ms\n";
    ASSERT_TRUE(spin_until([] { return read_file(shell_log_file()).find("[core] core started") != std::string::npos; }, 20s))
        << read_file(shell_log_file()) << read_file(shell_log_file().parent_path() / "core" / "core.log").substr(0, 3000);
    EXPECT_TRUE(core_answers());

    // A second start hands over and ends; the first keeps its one window.
    auto second = testing::run_process({VELKORA_SHELL_BIN}, 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 0);
    EXPECT_EQ(wait_for_exit(first, 500ms), -2) << "the first shell ended";

    auto shutdown = testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 0);
    EXPECT_EQ(wait_for_exit(first, 15s), 0);
    EXPECT_TRUE(core_answers()) << "the core outlives the shell";

    // With the core running the next start attaches and leaves it running.
    const auto log_before = read_file(shell_log_file()).size();
    pid_t attached = -1;
    const long attached_ms = start_shell(attached);
    std::cout << "[ timing   ] velkora with a running core: exec to window " << attached_ms << " ms\n";
    ASSERT_TRUE(spin_until(
        [&] { return read_file(shell_log_file()).find("[core] attached to existing core", log_before) != std::string::npos; }, 20s));
    EXPECT_EQ(read_file(shell_log_file()).find("[core] Spawning core", log_before), std::string::npos);
    auto closing = testing::run_process({VELKORA_SHELL_BIN, "--core-shutdown-ui"}, 20s);
    ASSERT_TRUE(closing);
    EXPECT_EQ(wait_for_exit(attached, 15s), 0);
    EXPECT_TRUE(core_answers());
    const std::string log = read_file(shell_log_file());
    EXPECT_NE(log.find(R"("message":"app starting")"), std::string::npos);
    EXPECT_NE(log.find(R"("target":"velkora_lib")"), std::string::npos);
}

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
    config.context = &*built;
    config.commands = shell_commands(commands);
    auto host = WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    (*host)->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 20s));

    const auto started = std::chrono::steady_clock::now();
    std::thread link([&] {
        auto core = start_or_attach_core(commands->config_dir, root / "link-logs", 8s, fs::path(VELKORA_CORE_BIN));
        if (!core) {
            commands->connection->set_failed(core.error());
            return;
        }
        commands->core_process->set(std::move(core->process));
        commands->connection->set_ready(core->ws_url);
    });
    // The page asks while the link is still pending; the main loop keeps running meanwhile.
    auto answer = testing::run_page_script((*host)->web_view(), R"JS(
const info = await window.__VELKORA__.invoke('get_core_ws_connection');
const socket = new WebSocket(info.wsUrl);
await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error('no connection')); });
const reply = new Promise((resolve) => {
  socket.onmessage = (event) => { const message = JSON.parse(event.data); if (message.id === 1) resolve(message); };
});
socket.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'get_devices', params: {} }));
const first = await reply;
socket.close();
return { wsUrl: info.wsUrl, answered: 'result' in first };
)JS", 30s);
    link.join();
    const auto connected_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ timing   ] page: link start to first answered core request " << connected_ms.count() << " ms\n";
    ASSERT_TRUE(answer) << answer.error();
    const auto ws_url = (*answer)["wsUrl"].get<std::string>();
    EXPECT_TRUE(ws_url.starts_with("ws://127.0.0.1:")) << ws_url;
    EXPECT_NE(ws_url, "ws://127.0.0.1:0");
    EXPECT_EQ((*answer)["answered"], true);
    ASSERT_TRUE(commands->core_process->holds());
    stop_core();
    if (auto child = commands->core_process->take()) kill_and_wait_child(std::move(*child));
}

}  // namespace
}  // namespace velkora::shell
