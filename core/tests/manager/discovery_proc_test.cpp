// The real core's device discovery: at start it enumerates the machine's serial ports and HID
// interfaces (none are needed), skips the network browse, starts the device-change watcher, and
// reconciles again when the kernel announces a device change.
//
// These tests stay in the machine's network namespace, since kernel device events reach only
// that one; the control port is shared and taken under the CTest lock.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"

namespace velkora::manager {
namespace {

using namespace std::chrono_literals;
using test::CoreUnderTest;

// Asks the kernel to announce a "change" of an always-present device; false when not allowed.
bool announce_device_change() {
    const int fd = ::open("/sys/class/tty/tty0/uevent", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "change", std::strlen("change")) > 0;
    ::close(fd);
    return written;
}

TEST(CoreDiscovery, ProbesAtStartAndReconcilesOnADeviceChange) {
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager=debug,core_lib::resource=debug");
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();

    // Once from the runtime's start and once more after the plugins are loaded.
    std::string log = core.wait_for_log("native inventory probe finished", 2);
    EXPECT_EQ(test::count_of(log, "native inventory probe finished"), 2u) << log;
    // The watcher started once for the manager; the second discovery run only noticed it (it says
    // so after its probe, so wait for the line itself).
    log = core.wait_for_log("device change watcher already started for this manager");
    EXPECT_NE(log.find("no mDNS controller types registered, skipping browse"), std::string::npos) << log;
    EXPECT_NE(log.find("device change watcher already started for this manager"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to open device change source"), std::string::npos) << log;

    if (!announce_device_change()) {
        core.process.signal(SIGINT);
        (void)core.process.wait(15s);
        GTEST_SKIP() << "this system does not let the test announce a device change";
    }
    log = core.wait_for_log("inventory reconciliation completed");
    EXPECT_GE(test::count_of(log, "inventory reconciliation completed"), 1u) << log;

    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::manager
