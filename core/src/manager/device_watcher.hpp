#pragma once
// The device-change watcher: turns the system's device-change notifications into hot-plug
// reconciliations and its resume notifications into resume reconciliations, limits how often
// each runs (200 ms for hot-plug, 500 ms for resume, measured from the last run that passed),
// and repeats the hot-plug reconciliation about 1 s, 3 s and 8 s after each accepted trigger
// while devices finish their enumeration. A newer trigger or a suspend ends the follow-ups of
// earlier ones at their next check. The watcher knows nothing of devices: it calls two callbacks.
//
// Time comes from a `WatcherTimer`, so that tests move it by hand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/device_change_source.hpp"
#include "platform/thread_name.hpp"
#include "util/clock.hpp"

namespace velkora::manager {

// Shared, callable from several threads at once.
using DiscoveryCallback = std::shared_ptr<const std::function<void()>>;

class WatcherTimer {
public:
    virtual ~WatcherTimer() = default;
    virtual util::SteadyTime now() const = 0;
    // Waits for the delay; false when the timer was interrupted (then at once, also later).
    virtual bool sleep_for(util::SteadyClock::duration delay) = 0;
    virtual void interrupt() = 0;
};

// The monotonic clock and real waits.
std::shared_ptr<WatcherTimer> make_steady_watcher_timer();

// A last-run instant behind its own mutex.
struct ThrottleState {
    std::mutex mutex;
    util::SteadyTime last_run;
};

// True, and `now` becomes the last run, when at least `interval` has passed since the last run
// (a last run that is not earlier than `now` counts as no time passed).
bool pass_throttle(ThrottleState& state, util::SteadyTime now, util::SteadyClock::duration interval);

inline constexpr auto kHotplugThrottle = std::chrono::milliseconds(200);
inline constexpr auto kResumeThrottle = std::chrono::milliseconds(500);
inline constexpr std::chrono::milliseconds kFollowupDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                               std::chrono::seconds(5)};

class DeviceChangeWatcher {
public:
    DeviceChangeWatcher(DiscoveryCallback hotplug, DiscoveryCallback resume, std::shared_ptr<WatcherTimer> timer);
    // Stops: follow-ups end at once and are joined.
    ~DeviceChangeWatcher();
    DeviceChangeWatcher(const DeviceChangeWatcher&) = delete;
    DeviceChangeWatcher& operator=(const DeviceChangeWatcher&) = delete;

    // One notification, handled on the calling thread (the callbacks run on it too).
    void handle(platform::DeviceChange change);
    // Handles the source's notifications until it is closed.
    void run(platform::DeviceChangeSource& source);

    std::uint64_t followup_generation() const { return generation_->load(); }
    // Follow-up threads that have not ended yet.
    std::size_t live_followups() const;

private:
    struct Followup {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void spawn_followup();
    void reap_followups_locked();

    DiscoveryCallback hotplug_;
    DiscoveryCallback resume_;
    std::shared_ptr<WatcherTimer> timer_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    ThrottleState last_hotplug_;
    ThrottleState last_resume_;
    mutable std::mutex followups_mutex_;
    std::list<Followup> followups_;
};

using DeviceChangeSourceFactory =
    std::function<std::expected<std::unique_ptr<platform::DeviceChangeSource>, std::string>()>;

// The system's source (udev monitor and logind on the system bus).
DeviceChangeSourceFactory system_device_change_source();

// Opens the source and starts the watcher thread, which runs until `stop_devicechange_watcher`. One
// watcher per process: a second call logs "device change watcher already running" and starts
// nothing. False when nothing was started (already running, the source cannot be opened, or the
// thread cannot start; each logged), so that a later call may try again.
// The thread is started through `start` (none: the system's threads).
bool spawn_devicechange_watcher(DiscoveryCallback hotplug, DiscoveryCallback resume,
                                const DeviceChangeSourceFactory& open_source = system_device_change_source(),
                                std::shared_ptr<WatcherTimer> timer = make_steady_watcher_timer(),
                                const platform::ThreadStart& start = {});

// Ends the process-wide watcher (closes its source, joins its thread): the core's shutdown calls
// it before it stops the device runners, so that no reconciliation starts one again meanwhile, and
// a test may then start another watcher. Nothing when none runs.
void stop_devicechange_watcher();

}  // namespace velkora::manager
