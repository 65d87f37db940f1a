// The real core with its notification-area icon: on a private session bus with a watcher the
// icon registers and its quit item ends the core; with no bus and no display the core runs on
// without icon and hot keys.

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "tray/notification_host.hpp"

namespace velkora::tray {
namespace {

using test::CoreUnderTest;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kPrivateNetwork = test::enter_private_network();

TEST(CoreTray, TheIconRegistersAndItsQuitItemEndsTheCore) {
    (void)kPrivateNetwork;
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

TEST(CoreTray, WithoutBusOrDisplayTheCoreRunsOnWithoutIcon) {
    (void)kPrivateNetwork;
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);

    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();
    const std::string log = core.wait_for_log("tray initialization failed");
    EXPECT_NE(log.find("tray initialization failed"), std::string::npos) << log;
    // Still running a while later, and it ends normally.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(core.process.wait(0ms));
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    EXPECT_NE(core.core_log().find("core shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace velkora::tray
