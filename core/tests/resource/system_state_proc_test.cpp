// The real core runs both system-state watchers: a program that starts and ends on the machine
// reaches the interfaces as "system.process.changed", the focused window of a private X display as
// "system.focus.changed"; without a display the core says so and runs on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/process_list.hpp"
#include "server/ws_test_support.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/window_manager.hpp"

namespace velkora::resource {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::test_support::WsClient;
using test::CoreUnderTest;
using namespace std::chrono_literals;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kSystemStatePrivateNetwork = test::enter_private_network();

const std::string kProbeName = "velkora-probe-" + std::to_string(::getpid());

// A program of its own name that nothing else on the machine runs, not even this suite run
// elsewhere at the same time (the process list is the machine's): a copy of sleep.
struct Probe {
    explicit Probe(const fs::path& dir) : path(dir / kProbeName) {
        fs::copy_file("/usr/bin/sleep", path);
        fs::permissions(path, fs::perms::owner_all);
    }
    void start() {
        auto pid = velkora::testing::detail::spawn({path.string(), "30"}, {});
        ASSERT_TRUE(pid);
        process = velkora::testing::ChildProcess(*pid);
        for (int i = 0; i < 500 && platform::process_name("/", static_cast<std::uint32_t>(*pid)) != kProbeName; ++i)
            std::this_thread::sleep_for(10ms);
    }
    fs::path path;
    velkora::testing::ChildProcess process;
};

bool changes_probe(const json& data, unsigned before, unsigned after) {
    for (const json& change : data["changes"])
        if (change == json{{"name", kProbeName}, {"previous_instance_count", before}, {"current_instance_count", after}})
            return true;
    return false;
}

void stop_core(CoreUnderTest& core) {
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

TEST(CoreSystemState, PublishesProgramsThatStartAndEndAndRunsOnWithoutADisplay) {
    (void)kSystemStatePrivateNetwork;
    velkora::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir tmp;
    Probe probe(tmp.path());
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->await_subscription());
    // The first count is taken before the watcher says that it polls.
    const std::string log = core.wait_for_log("process watcher polls the process list every 2 seconds");
    ASSERT_NE(log.find("INFO core_lib::resource::system_state process watcher polls the process list every 2 seconds"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("failed to install foreground watcher"), std::string::npos) << log;

    probe.start();
    const auto started = (*client)->next_event("system.process.changed", [](const json& d) { return changes_probe(d, 0, 1); });
    ASSERT_TRUE(started) << started.error() << "\n" << core.core_log();
    EXPECT_EQ((*started)["supported"], true);
    EXPECT_NE(std::find((*started)["apps"].begin(), (*started)["apps"].end(),
                        json{{"name", kProbeName}, {"instance_count", 1}}),
              (*started)["apps"].end());

    probe.process.stop();
    const auto ended = (*client)->next_event("system.process.changed", [](const json& d) { return changes_probe(d, 1, 0); });
    ASSERT_TRUE(ended) << ended.error() << "\n" << core.core_log();
    for (const json& app : (*ended)["apps"]) EXPECT_NE(app["name"], kProbeName);

    (*client)->close();
    stop_core(core);
}

TEST(CoreSystemState, PublishesTheFocusedWindowOfItsDisplay) {
    (void)kSystemStatePrivateNetwork;
    velkora::testing::PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    velkora::testing::ScopedEnv on_display("DISPLAY", display.name());
    test::TempDir tmp;
    Probe probe(tmp.path());
    probe.start();
    velkora::testing::FakeWindowManager desktop(display.name());
    ASSERT_TRUE(desktop.open());
    const auto pid = static_cast<std::uint32_t>(probe.process.pid());
    const unsigned long windows[] = {desktop.window(pid, "Probe One"), desktop.window(pid, "Probe Two")};

    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->await_subscription());

    // The core reads the window in front when it starts; from then on each switch is news.
    std::atomic<bool> done = false;
    std::thread switcher([&] {
        for (int i = 0; !done && i < 40; ++i) {
            desktop.activate(windows[i % 2]);
            std::this_thread::sleep_for(500ms);
        }
    });
    const auto focus = (*client)->next_event("system.focus.changed");
    done = true;
    switcher.join();
    ASSERT_TRUE(focus) << focus.error() << "\n" << core.core_log();
    EXPECT_EQ((*focus)["supported"], true);
    EXPECT_EQ((*focus)["reason"], "foreground_changed");
    EXPECT_EQ((*focus)["current"]["app_name"], kProbeName);
    const std::string title = (*focus)["current"]["window_title"];
    EXPECT_TRUE(title == "Probe One" || title == "Probe Two") << title;
    EXPECT_EQ(core.core_log().find("failed to install foreground watcher"), std::string::npos);

    (*client)->close();
    stop_core(core);
}

}  // namespace
}  // namespace velkora::resource
