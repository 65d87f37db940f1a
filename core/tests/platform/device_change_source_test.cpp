// The Linux device-change source: the udev monitor of this machine and logind's PrepareForSleep
// signal on a private bus, sent by a stand-in that owns logind's bus name.

#include <gtest/gtest.h>

#include <future>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/device_change_source.hpp"
#include "support/desktop_session.hpp"

namespace velkora::platform {
namespace {

using namespace std::chrono_literals;

// The next notification, or none when nothing came within the time.
std::optional<DeviceChange> next_within(DeviceChangeSource& source, std::chrono::seconds timeout) {
    auto next = std::async(std::launch::async, [&] { return source.next(); });
    if (next.wait_for(timeout) != std::future_status::ready) {
        source.close();
        (void)next.get();
        return std::nullopt;
    }
    return next.get();
}

// The next suspend or resume notification. The machine's own devices may change while a test
// runs (other tests make and remove serial ports and devices): those notifications are passed over.
std::optional<DeviceChange> next_sleep_change_within(DeviceChangeSource& source, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0s) return std::nullopt;
        auto change = next_within(source, left);
        if (change != DeviceChange::devices_changed) return change;
    }
}

class SleepSignalSender {
public:
    SleepSignalSender(const std::string& address, bool own_logind_name)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
        if (own_logind_name) connection_->requestName("org.freedesktop.login1");
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
        object_->registerSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withParameters<bool>();
        object_->finishRegistration();
    }
    void send(bool starting) {
        object_->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(starting);
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST(DeviceChangeSource, ReportsSleepAndResumeFromLogindOnly) {
    testing::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
    auto source = open_device_change_source({.bus_address = bus.address(), .watch_sleep = true, .uevent_source = std::nullopt});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)->sleep_watch_error(), std::nullopt);
    EXPECT_FALSE((*source)->sleep_watch_failed());

    SleepSignalSender impostor(bus.address(), false);
    SleepSignalSender logind(bus.address(), true);
    impostor.send(true);
    logind.send(false);
    EXPECT_EQ(next_sleep_change_within(**source, 10s), DeviceChange::resumed);
    logind.send(true);
    EXPECT_EQ(next_sleep_change_within(**source, 10s), DeviceChange::suspending);
}

TEST(DeviceChangeSource, WorksWithoutABusAndEndsWhenClosed) {
    auto source = open_device_change_source(
        {.bus_address = "unix:path=/nonexistent/velkora-test-bus", .watch_sleep = true, .uevent_source = std::nullopt});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)->sleep_watch_error(), "no D-Bus bus at unix:path=/nonexistent/velkora-test-bus");
    EXPECT_FALSE((*source)->sleep_watch_failed()) << "a machine without a bus has nothing to watch";

    // The machine's own devices may change meanwhile: those changes are taken, and only closing
    // ends the source.
    auto drained = std::async(std::launch::async, [&] {
        while ((*source)->next()) {
        }
    });
    EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);
    (*source)->close();
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
    EXPECT_EQ((*source)->next(), std::nullopt);
}

TEST(DeviceChangeSource, OpensTheKernelAndUdevEventSources) {
    for (const char* kind : {"kernel", "udev"}) {
        auto source = open_device_change_source({.bus_address = std::nullopt, .watch_sleep = false, .uevent_source = kind});
        ASSERT_TRUE(source) << kind << ": " << source.error();
        EXPECT_EQ((*source)->sleep_watch_error(), "sleep watch disabled");
        EXPECT_FALSE((*source)->sleep_watch_failed());
    }
}

TEST(FakeDeviceChangeSource, HandsOutWhatWasPushedUntilClosed) {
    FakeDeviceChangeSource source;
    source.push(DeviceChange::devices_changed);
    source.push(DeviceChange::suspending);
    EXPECT_EQ(source.next(), DeviceChange::devices_changed);
    EXPECT_EQ(source.next(), DeviceChange::suspending);
    source.close();
    EXPECT_EQ(source.next(), std::nullopt);
}

}  // namespace
}  // namespace velkora::platform
