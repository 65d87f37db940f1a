// The device-change watcher with a timer that only moves when the test moves it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include "manager/device_watcher.hpp"
#include "support/log_capture.hpp"
#include "support/refused_threads.hpp"

namespace velkora::manager {
namespace {

using namespace std::chrono_literals;
using platform::DeviceChange;

// Sleeps end when `advance` moves the time past their deadline.
class ScriptedTimer final : public WatcherTimer {
public:
    util::SteadyTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Blocks the calling follow-up thread until advance passes its deadline or interrupt is
    // called. True means the full delay went by; false means the timer was interrupted and the
    // caller should stop.
    bool sleep_for(util::SteadyClock::duration delay) override {
        std::unique_lock lock(mutex_);
        if (interrupted_) return false;
        // A std::list keeps this reference valid while other threads add and remove their own
        // sleepers during the wait.
        auto& sleeper = sleepers_.emplace_back(Sleeper{now_ + delay, false});
        requested_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
        // The wait tests the flag and not the time, so the wake-up is decided once, inside
        // advance.
        changed_.wait(lock, [&] { return sleeper.woken || interrupted_; });
        // Copied before the removal below destroys the element. That removal compares addresses
        // because two sleepers may share a deadline.
        const bool woken = sleeper.woken;
        sleepers_.remove_if([&](const Sleeper& s) { return &s == &sleeper; });
        return woken && !interrupted_;
    }

    // Interruption is permanent: sleepers waiting now return false, and later sleeps return false
    // at once without being added to the requested list.
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }

    // Marks due sleepers here, under the lock, instead of leaving it to their threads. A due
    // sleeper thus drops out of sleeping() immediately, even if its thread has not run yet, and
    // the fixture's wait depends on that. The deadline is inclusive: a 1 s sleep wakes at exactly
    // 1 s.
    void advance(util::SteadyClock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        for (auto& s : sleepers_)
            if (s.deadline <= now_) s.woken = true;
        changed_.notify_all();
    }

    std::size_t sleeping() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) {
            return !s.woken;
        }));
    }

    // Delays in the order the sleeps began, across all follow-ups and including those already
    // finished.
    std::vector<std::chrono::milliseconds> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    struct Sleeper {
        util::SteadyTime deadline;
        bool woken;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    util::SteadyTime now_{std::chrono::hours(1)};
    std::list<Sleeper> sleepers_;
    std::vector<std::chrono::milliseconds> requested_;
    bool interrupted_ = false;
};

// Counts callback runs. Callbacks capture the shared counter and not this object, so a follow-up
// thread can still count after the Counter itself is gone, and copies of a Counter share one
// total.
struct Counter {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    DiscoveryCallback callback() const {
        return std::make_shared<const std::function<void()>>([runs = runs] { runs->fetch_add(1); });
    }
    int operator()() const { return runs->load(); }
};

class DeviceWatcherTest : public ::testing::Test {
protected:
    // The timer and counters come before the watcher because its initialiser uses them; being
    // last, the watcher is also destroyed first.
    std::shared_ptr<ScriptedTimer> timer = std::make_shared<ScriptedTimer>();
    Counter hotplug;
    Counter resume;
    DeviceChangeWatcher watcher{hotplug.callback(), resume.callback(), timer};

    // Moves the time and waits until every follow-up that woke has run and sleeps again or ended.
    void advance(util::SteadyClock::duration by) {
        // A woken follow-up is live but not sleeping, so the two counts agree only once each live
        // follow-up is asleep again. The limit uses the real clock, as the scripted one stands
        // still while this loop spins.
        timer->advance(by);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (timer->sleeping() != watcher.live_followups()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "follow-ups did not settle";
            std::this_thread::yield();
        }
    }
    // Must follow a trigger before time is moved. Otherwise the new follow-up might compute its
    // first deadline from the later time and wake too late.
    void settle() { advance(0s); }
};

TEST_F(DeviceWatcherTest, FirstDeviceChangeRunsAtOnceAndFollowsUpAfterOneThreeAndEightSeconds) {
    watcher.handle(DeviceChange::devices_changed);
    EXPECT_EQ(hotplug(), 1);
    settle();
    EXPECT_EQ(watcher.live_followups(), 1u);

    // One millisecond short of the deadline must not wake it; the next step lands exactly on 1 s.
    advance(999ms);
    EXPECT_EQ(hotplug(), 1);
    advance(1ms);
    EXPECT_EQ(hotplug(), 2);  // 1 s
    advance(2s);
    EXPECT_EQ(hotplug(), 3);  // 3 s
    advance(5s);
    EXPECT_EQ(hotplug(), 4);  // 8 s
    EXPECT_EQ(watcher.live_followups(), 0u);
    // The sleeps are the gaps between the run times: 1 s, then 3 - 1 = 2 s, then 8 - 3 = 5 s.
    EXPECT_EQ(timer->requested(), (std::vector<std::chrono::milliseconds>{1s, 2s, 5s}));
}

TEST_F(DeviceWatcherTest, ThrottlesDeviceChangesAndANewTriggerEndsTheOldFollowUp) {
    watcher.handle(DeviceChange::devices_changed);
    settle();
    advance(150ms);
    // Only 150 ms after the first run, so the change is dropped whole: no callback, no new
    // follow-up, and the pending one carries on.
    watcher.handle(DeviceChange::devices_changed);
    EXPECT_EQ(hotplug(), 1);
    settle();
    EXPECT_EQ(watcher.live_followups(), 1u);

    advance(100ms);  // 250 ms after the first
    watcher.handle(DeviceChange::devices_changed);
    EXPECT_EQ(hotplug(), 2);
    settle();
    // The replaced follow-up is still counted, because it finds out that it was replaced only when
    // its sleep ends.
    EXPECT_EQ(watcher.live_followups(), 2u);

    // 250 + 750 ms brings the clock to 1 s, the first follow-up's deadline. The second is due at
    // 250 ms + 1 s, which the next step reaches.
    advance(750ms);  // the first follow-up checks and ends without a run
    EXPECT_EQ(hotplug(), 2);
    EXPECT_EQ(watcher.live_followups(), 1u);
    advance(250ms);  // 1 s after the second trigger
    EXPECT_EQ(hotplug(), 3);
}

TEST_F(DeviceWatcherTest, ResumeRunsItsCallbackThenHotplugFollowUps) {
    watcher.handle(DeviceChange::resumed);
    EXPECT_EQ(resume(), 1);
    EXPECT_EQ(hotplug(), 0);
    settle();
    advance(1s);
    advance(2s);
    advance(5s);
    // The resume callback runs once, at the trigger; the runs at 1, 3 and 8 s go to the hotplug
    // callback.
    EXPECT_EQ(hotplug(), 3);
    EXPECT_EQ(resume(), 1);
}

TEST_F(DeviceWatcherTest, ASecondResumeWithinHalfASecondIsIgnoredWithItsFollowUp) {
    watcher.handle(DeviceChange::resumed);
    settle();
    // The resume window is longer than the one for device changes: 499 ms after the first resume
    // is still ignored, while 500 ms passes. The ignored attempt at 499 ms does not restart the
    // window.
    advance(499ms);
    watcher.handle(DeviceChange::resumed);
    EXPECT_EQ(resume(), 1);
    settle();
    EXPECT_EQ(watcher.live_followups(), 1u);
    advance(1ms);
    watcher.handle(DeviceChange::resumed);
    EXPECT_EQ(resume(), 2);
}

TEST_F(DeviceWatcherTest, SuspendEndsPendingFollowUps) {
    watcher.handle(DeviceChange::devices_changed);
    settle();
    advance(1s);
    EXPECT_EQ(hotplug(), 2);
    advance(1s);
    // The clock is at 2 s and the follow-up sleeps until 3 s. The suspend does not wake it; it
    // ends without a run once the 10 s step passes that deadline.
    watcher.handle(DeviceChange::suspending);
    advance(10s);
    EXPECT_EQ(hotplug(), 2);
    EXPECT_EQ(watcher.live_followups(), 0u);
    // A suspend starts nothing and does not move the throttle.
    EXPECT_EQ(resume(), 0);
}

TEST(DeviceWatcherThrottle, MeasuresFromTheLastRunThatPassed) {
    ThrottleState state;
    const util::SteadyTime t0{std::chrono::seconds(100)};
    // Ten seconds back lets the call at 0 ms pass. That sets the last run to 0, so 150 and 199 are
    // refused and 200 passes; from there 300 is only 100 ms later and 400 passes. If refused calls
    // moved the last run, 200 would count as 1 ms after 199 and fail.
    state.last_run = t0 - 10s;
    const std::pair<std::chrono::milliseconds, bool> cases[] = {
        {0ms, true}, {150ms, false}, {199ms, false}, {200ms, true}, {300ms, false}, {400ms, true}};
    for (auto [at, passes] : cases) EXPECT_EQ(pass_throttle(state, t0 + at, 200ms), passes) << at.count();
    // A last run that is not earlier counts as no time passed.
    EXPECT_FALSE(pass_throttle(state, t0, 200ms));
}

TEST(ProcessDeviceWatcher, RunsOnItsOwnThreadAndStartsOncePerProcess) {
    velkora::test::LogCapture logs;
    // Borrowed pointer: the started watcher owns the source, so it may be used only while that
    // watcher runs, and each factory call overwrites it.
    platform::FakeDeviceChangeSource* source = nullptr;
    auto factory = [&]() -> std::expected<std::unique_ptr<platform::DeviceChangeSource>, std::string> {
        auto made = std::make_unique<platform::FakeDeviceChangeSource>(std::string("no system bus"));
        source = made.get();
        return std::unique_ptr<platform::DeviceChangeSource>(std::move(made));
    };
    auto failing = []() -> std::expected<std::unique_ptr<platform::DeviceChangeSource>, std::string> {
        return std::unexpected(std::string("netlink refused"));
    };
    Counter hotplug;
    Counter resume;
    // A failed open must leave the per-process slot free, or the valid start further down would be
    // refused.
    EXPECT_FALSE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), failing));
    EXPECT_EQ(logs.with_message("failed to open device change source").size(), 1u);
    // A thread that cannot start is logged, and nothing is left half started.
    velkora::test::RefusedThreads threads;
    EXPECT_FALSE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory,
                                            std::make_shared<ScriptedTimer>(), threads.start()));
    EXPECT_EQ(threads.refused(), 1);
    const auto no_thread = logs.with_message("failed to spawn device change watcher thread");
    ASSERT_EQ(no_thread.size(), 1u);
    EXPECT_EQ(no_thread[0]["err"], "Resource temporarily unavailable");

    ASSERT_TRUE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory,
                                           std::make_shared<ScriptedTimer>()));
    // Both repeats are refused before the factory is called. Otherwise source would point at a
    // discarded object, and the sleep message counted below would appear more than twice.
    EXPECT_FALSE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory));
    EXPECT_FALSE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory));

    source->push(DeviceChange::devices_changed);
    // The change is handled on the watcher's thread, so the counter is read only after that thread
    // is waiting again.
    ASSERT_TRUE(source->wait_until_waiting());
    EXPECT_EQ(hotplug(), 1);
    source->push(DeviceChange::resumed);
    ASSERT_TRUE(source->wait_until_waiting());
    EXPECT_EQ(resume(), 1);
    // Ends the thread before the logs are counted and frees the slot for the restart at the end of
    // the test.
    stop_devicechange_watcher();

    const auto refused = logs.with_message("device change watcher already running");
    ASSERT_EQ(refused.size(), 2u);  // once per refused start
    EXPECT_EQ(refused[0]["level"], "ERROR");
    const auto no_sleep = logs.with_message("suspend and resume are not watched; hot-plug still is");
    ASSERT_EQ(no_sleep.size(), 2u);  // the refused start opened its source too
    EXPECT_EQ(no_sleep[0]["err"], "no system bus");
    EXPECT_EQ(no_sleep[0]["target"], "core_lib::manager::device_watcher");

    // Stopped (as at the core's shutdown), the watcher may start again.
    ASSERT_TRUE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory,
                                           std::make_shared<ScriptedTimer>()));
    // The slot outlives the test, so a watcher left running would make the next test's start fail.
    stop_devicechange_watcher();
}

// A machine without a system bus has no sleep signal to watch: a healthy start says so at info
// level. Only a watch that was tried and failed is a warning; a working one says nothing.
TEST(ProcessDeviceWatcher, WarnsOfAnUnwatchedSleepOnlyWhenItsWatchFailed) {
    // An empty error means the sleep watch works, and an empty level means no message is expected.
    // The failed flag, not the error text, separates a warning from plain information.
    struct Case {
        std::optional<std::string> error;
        bool failed;
        std::optional<std::string> level;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"no D-Bus bus at unix:path=/run/dbus/system_bus_socket", false, "INFO"},
        {"sleep watch disabled", false, "INFO"},
        {"Permission denied", true, "WARN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.value_or("watched"));
        velkora::test::LogCapture logs;
        auto factory = [&]() -> std::expected<std::unique_ptr<platform::DeviceChangeSource>, std::string> {
            return std::make_unique<platform::FakeDeviceChangeSource>(c.error, c.failed);
        };
        Counter hotplug;
        Counter resume;
        ASSERT_TRUE(spawn_devicechange_watcher(hotplug.callback(), resume.callback(), factory,
                                               std::make_shared<ScriptedTimer>()));
        // Each case needs its own stop, since only one watcher may run per process.
        stop_devicechange_watcher();
        const auto said = logs.with_message("suspend and resume are not watched; hot-plug still is");
        ASSERT_EQ(said.size(), c.level ? 1u : 0u);
        if (!c.level) continue;
        EXPECT_EQ(said[0]["level"], *c.level);
        EXPECT_EQ(said[0]["err"], *c.error);
    }
}

}  // namespace
}  // namespace velkora::manager
