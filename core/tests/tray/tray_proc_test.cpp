// The real core with its notification-area icon and hot keys: on a private session bus with a
// watcher the icon registers and its quit item ends the core; on a private X display the
// shortcuts of core.json are held while the core runs; with no bus and no display, or an X
// server that never answers, the core runs on without icon and hot keys.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/hotkey.hpp"
#include "server/ws_test_support.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "tray/notification_host.hpp"

namespace velkora::tray {
namespace {

using test::CoreUnderTest;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kTrayPrivateNetwork = test::enter_private_network();

TEST(CoreTray, TheIconRegistersAndItsQuitItemEndsTheCore) {
    (void)kTrayPrivateNetwork;
    testing::PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    FakeWatcher watcher;

    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service) << core.core_log();
    {
        Host host(*service);
        ToolTip tooltip = host.item->getProperty("ToolTip").onInterface(item_interface).get<ToolTip>();
        EXPECT_EQ(tooltip.get<2>(), "Velkora");
        host.menu->callMethod("Event").onInterface(menu_interface)
            .withArguments(std::int32_t{4}, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
    }
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    const std::string log = core.core_log();
    EXPECT_NE(log.find("core shutdown complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("tray initialization failed"), std::string::npos) << log;
}

// Whether another client can grab `accelerator` right now (it is let go again at once).
// Settings that bind Ctrl+Alt+L to toggling all lights.
void write_shortcut_settings(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "config");
    test::write_file(home / "config" / "core.json",
                     R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"dxgi"},)"
                     R"("shortcuts":{"bindings":[{"action":"toggle_all_lights","accelerator":"Ctrl+Alt+L"}]}})");
}

// Probing grabs the key for a moment, so a probe during the core's own start-up grab would make
// that grab fail: the probes begin once the core has applied its shortcuts.
void wait_for_startup_shortcuts(CoreUnderTest& core) {
    const std::string log = core.wait_for_log("startup shortcuts");
    ASSERT_NE(log.find("startup shortcuts applied"), std::string::npos) << log;
}

bool can_grab(platform::HotKeyManager& other, const std::string& accelerator) {
    const auto key = *platform::parse_hotkey(accelerator);
    if (!other.register_hotkey(key)) return false;
    (void)other.unregister_hotkey(key);
    return true;
}

TEST(CoreTray, HoldsTheShortcutsOfItsSettingsWhileItRuns) {
    (void)kTrayPrivateNetwork;
    testing::PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testing::ScopedEnv on_display("DISPLAY", display.name());
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    auto other = platform::create_x11_hotkey_manager();
    ASSERT_TRUE(other) << other.error();

    test::TempDir tmp;
    write_shortcut_settings(tmp.path());
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    ASSERT_NO_FATAL_FAILURE(wait_for_startup_shortcuts(core));

    bool held = false;
    for (int i = 0; i < 250 && !held; ++i) {
        held = !can_grab(**other, "Ctrl+Alt+L");
        if (!held) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(held) << core.core_log();
    EXPECT_TRUE(can_grab(**other, "Ctrl+Alt+K"));  // only what the settings name

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_TRUE(can_grab(**other, "Ctrl+Alt+L"));  // let go with the core
}

// Xlib's own handler would end the whole process when the hot keys' X server goes away; the core
// instead stops its shortcuts with one warning and goes on serving.
TEST(CoreTray, ShortcutsStopWithOneWarningWhenTheirXServerGoesAndTheCoreServesOn) {
    (void)kTrayPrivateNetwork;
    std::optional<testing::PrivateDisplay> display(std::in_place);
    if (display->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testing::ScopedEnv on_display("DISPLAY", display->name());
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");

    test::TempDir tmp;
    write_shortcut_settings(tmp.path());
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    ASSERT_NO_FATAL_FAILURE(wait_for_startup_shortcuts(core));
    {
        // The shortcut is really held before its server goes.
        auto other = platform::create_x11_hotkey_manager();
        ASSERT_TRUE(other) << other.error();
        bool held = false;
        for (int i = 0; i < 250 && !held; ++i) {
            held = !can_grab(**other, "Ctrl+Alt+L");
            if (!held) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(held) << core.core_log();
    }

    display.reset();
    const std::string stopped = "core_lib::tray global shortcuts stopped";
    const std::string log = core.wait_for_log(stopped);
    ASSERT_EQ(test::count_of(log, stopped), 1u) << log << core.stderr_text();

    // Still serving; a change of the shortcuts now finds them unavailable.
    auto client = server::test_support::WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    const std::pair<std::string, std::string> calls[] = {
        {R"({"id":1,"method":"get_shortcuts_config","params":{}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"bindings":[{"action":"turn_all_lights_on"},)"
         R"({"action":"turn_all_lights_off"},{"accelerator":"Ctrl+Alt+L","action":"toggle_all_lights"},)"
         R"({"action":"increase_all_brightness"},{"action":"decrease_all_brightness"}]}})"},
        {R"({"id":2,"method":"set_shortcuts_config","params":{"config":{"bindings":[)"
         R"({"action":"toggle_all_lights","accelerator":"Ctrl+Alt+K"}]}}})",
         R"({"error":{"code":-1,"message":"Global shortcuts are unavailable in the tray runtime"},)"
         R"("id":2,"jsonrpc":"2.0"})"},
    };
    for (const auto& [request, reply] : calls)
        EXPECT_EQ((*client)->call(request).value_or("no reply"), reply) << request;
    (*client)->close();
    EXPECT_EQ(test::count_of(core.core_log(), stopped), 1u);

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_NE(core.core_log().find("core shutdown complete"), std::string::npos);
}

TEST(CoreTray, WithoutBusOrDisplayTheCoreRunsOnWithoutIcon) {
    (void)kTrayPrivateNetwork;
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);

    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    const std::string log = core.wait_for_log("tray initialization failed");
    EXPECT_NE(log.find("tray initialization failed"), std::string::npos) << log;
    // Still serving after that, and it ends normally.
    auto client = server::test_support::WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE((*client)->await_subscription());
    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_NE(core.core_log().find("core shutdown complete"), std::string::npos);
}

// An X server that accepts connections but never answers them (here a stopped one) costs the core
// its hot keys and its view of the display, not its start or its end.
TEST(CoreTray, OnAnXServerThatNeverAnswersTheCoreStartsServesAndStops) {
    (void)kTrayPrivateNetwork;
    testing::PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    testing::ScopedEnv on_display("DISPLAY", display.name());
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{display.pid()};

    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = server::test_support::WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE((*client)->await_subscription());
    EXPECT_NE((*client)->call(R"({"id":1,"method":"get_capture_fps","params":{}})").value_or("no reply"), "no reply");
    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text() << core.core_log();
    EXPECT_NE(core.core_log().find("core shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace velkora::tray
