// The real core's device discovery: at start it enumerates the machine's serial ports and HID
// interfaces (none are needed), skips the network browse, starts the device-change watcher, and
// reconciles again when the kernel announces a device change.
//
// The kernel announces device changes to every network namespace of the machine's first user
// namespace, so where the core hears the kernel itself (no udev daemon runs) this program takes a
// network namespace of its own, with a control port that no other core on the machine holds.
// udev's own announcements reach only the machine's namespace: where udev runs, the tests stay
// there and take the shared control port under the CTest lock.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/desktop_session.hpp"

namespace velkora::manager {
namespace {

using namespace std::chrono_literals;
using test::CoreUnderTest;

// Before gtest starts any thread (for every test of this program).
const bool kManagerPrivateNetwork = !std::filesystem::exists("/run/udev/control") && test::enter_private_network();

// Asks the kernel to announce a "change" of an always-present device; false when not allowed.
bool announce_device_change() {
    const int fd = ::open("/sys/class/tty/tty0/uevent", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "change", std::strlen("change")) > 0;
    ::close(fd);
    return written;
}

TEST(CoreDiscovery, ProbesAtStartAndReconcilesOnADeviceChange) {
    (void)kManagerPrivateNetwork;
    testing::ScopedEnv log_filter("VELKORA_LOG", "info,core_lib::manager=debug,core_lib::resource=debug");
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir tmp;
    CoreUnderTest core(tmp.path(), {"--bundled-plugins-only", "--disable-pause-mode"});
    ASSERT_TRUE(core.read_port()) << core.stderr_text();

    // A discovery run from the runtime's start and one more after the plugins are loaded, each
    // probing before it skips the network browse. The watcher started once for the manager; the
    // second run only noticed it (it says so after its probe). A device change that another test
    // announces meanwhile adds a probe of its own, with no browse.
    std::string log = core.wait_for_log("device change watcher already started for this manager");
    EXPECT_EQ(test::count_of(log, "no mDNS controller types registered, skipping browse"), 2u) << log;
    EXPECT_GE(test::count_of(log, "native inventory probe finished"), 2u) << log;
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
