/*
 * Handles a source's notifications on one watcher thread: each is throttled by kind, runs its
 * callback there, and starts a short-lived thread that repeats the hot-plug callback. A shared
 * generation counter cancels those repeats: each thread remembers the number it was started with
 * and quits once the counter has moved on. One process-wide state owns source, watcher and thread.
 * The thread uses the first two through raw pointers, so a stop has to close the source, join the
 * thread and only then destroy them.
 */
#include "manager/device_watcher.hpp"

#include <exception>
#include <utility>

#include "logging/log.hpp"
#include "platform/os_thread_name.hpp"
#include "platform/thread_name.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kDeviceWatcherTarget = "core_lib::manager::device_watcher";
constexpr std::string_view kThreadName = "device-discovery-devicechange";
constexpr std::string_view kOsThreadName = "vk-devchange";

class SteadyWatcherTimer final : public WatcherTimer {
public:
    util::SteadyTime now() const override { return util::SteadyClock::now(); }

    bool sleep_for(util::SteadyClock::duration delay) override {
        std::unique_lock lock(mutex_);
        // `wait_for` returns the predicate's value, so a spurious wake-up does not end the wait,
        // and the negation gives true only after the full delay.
        return !woken_.wait_for(lock, delay, [&] { return interrupted_; });
    }

    void interrupt() override {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a sleeper cannot test the flag, miss the notification and
        // then wait out its whole delay.
        interrupted_ = true;
        woken_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
};

// Exceptions must end here: the callback runs on the watcher and follow-up threads, where one that
// escaped would terminate the process. A null pointer and an empty function are both skipped.
void run_callback(const DiscoveryCallback& callback) {
    if (!callback || !*callback) return;
    try {
        (*callback)();
    } catch (const std::exception& e) {
        VLOG_ERROR(kDeviceWatcherTarget, "device change callback failed", {{"err", e.what()}});
    } catch (...) {
        VLOG_ERROR(kDeviceWatcherTarget, "device change callback failed", {{"err", "unknown exception"}});
    }
}

// The one watcher of the process; never destroyed, so that its thread may outlive main's
// statics.
struct ProcessWatcher {
    std::mutex mutex;
    bool running = false;
    std::unique_ptr<platform::DeviceChangeSource> source;
    std::unique_ptr<DeviceChangeWatcher> watcher;
    std::thread thread;
};

ProcessWatcher& process_watcher() {
    static auto* state = new ProcessWatcher();
    return *state;
}

}  // namespace

std::shared_ptr<WatcherTimer> make_steady_watcher_timer() { return std::make_shared<SteadyWatcherTimer>(); }

// Test and update share one lock, so two callers cannot both pass within the same interval. A
// refused call leaves `last_run` alone, so a steady stream still gets through: with 200 ms, a run
// at 0 refuses 150 and lets 210 pass.
bool pass_throttle(ThrottleState& state, util::SteadyTime now, util::SteadyClock::duration interval) {
    std::lock_guard lock(state.mutex);
    const auto elapsed = now > state.last_run ? now - state.last_run : util::SteadyClock::duration::zero();
    if (elapsed < interval) return false;
    state.last_run = now;
    return true;
}

DeviceChangeWatcher::DeviceChangeWatcher(DiscoveryCallback hotplug, DiscoveryCallback resume,
                                         std::shared_ptr<WatcherTimer> timer)
    : hotplug_(std::move(hotplug)), resume_(std::move(resume)), timer_(std::move(timer)) {
    // The first trigger of each kind always passes.
    const auto start = timer_->now() - std::chrono::seconds(10);
    // Ten seconds back exceeds both intervals. A default `last_run` is the clock's epoch, and a
    // timer that starts close to it would have its first trigger refused.
    last_hotplug_.last_run = start;
    last_resume_.last_run = start;
}

// The interrupt comes first, or a join could wait out a delay of up to 5 s. A callback already
// under way is still waited for. The list is swapped out so that the joins run without the mutex.
DeviceChangeWatcher::~DeviceChangeWatcher() {
    timer_->interrupt();
    std::list<Followup> followups;
    {
        std::lock_guard lock(followups_mutex_);
        followups.swap(followups_);
    }
    for (auto& followup : followups)
        if (followup.thread.joinable()) followup.thread.join();
}

// A throttled trigger neither calls back nor touches the generation, so earlier follow-ups carry
// on. The two kinds are throttled apart: a device change 50 ms after a resume can still run.
void DeviceChangeWatcher::handle(platform::DeviceChange change) {
    switch (change) {
    case platform::DeviceChange::devices_changed:
        if (pass_throttle(last_hotplug_, timer_->now(), kHotplugThrottle)) {
            run_callback(hotplug_);
            spawn_followup();
        }
        break;
    case platform::DeviceChange::resumed:
        if (pass_throttle(last_resume_, timer_->now(), kResumeThrottle)) {
            run_callback(resume_);
            // The follow-ups of a resume repeat the hot-plug reconciliation.
            spawn_followup();
        }
        break;
    case platform::DeviceChange::suspending:
        // Moving the counter without starting a thread leaves the pending follow-ups with an
        // outdated number.
        generation_->fetch_add(1);
        break;
    }
}

void DeviceChangeWatcher::run(platform::DeviceChangeSource& source) {
    while (auto change = source.next()) handle(*change);
}

std::size_t DeviceChangeWatcher::live_followups() const {
    std::lock_guard lock(followups_mutex_);
    std::size_t live = 0;
    for (const auto& followup : followups_)
        if (!followup.done->load()) ++live;
    return live;
}

// The caller holds `followups_mutex_`. `done` is the last thing a follow-up sets, so the join is
// brief; it is needed because destroying a joinable thread terminates the process.
void DeviceChangeWatcher::reap_followups_locked() {
    for (auto it = followups_.begin(); it != followups_.end();) {
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = followups_.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceChangeWatcher::spawn_followup() {
    // `fetch_add` returns the old value: from 4 the counter goes to 5 and `own` is 5, so a
    // follow-up holding 4 ends. This happens even if the new thread then fails to start.
    const std::uint64_t own = generation_->fetch_add(1) + 1;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(followups_mutex_);
    reap_followups_locked();
    try {
        // The thread captures shares and copies instead of `this`. The delays are gaps between
        // runs: 1, 2 and 5 s add up to 1, 3 and 8 s, plus the time the callbacks take.
        std::thread thread([generation = generation_, callback = hotplug_, timer = timer_, own, done] {
            for (const auto delay : kFollowupDelays) {
                if (!timer->sleep_for(delay)) break;
                if (generation->load() != own) break;
                run_callback(callback);
            }
            done->store(true);
        });
        followups_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
        // Without a follow-up the trigger's own run stands; the next trigger tries again.
        VLOG_ERROR(kDeviceWatcherTarget, "failed to spawn device change follow-up thread", {{"err", e.what()}});
    }
}

DeviceChangeSourceFactory system_device_change_source() {
    return [] { return platform::open_device_change_source(); };
}

bool spawn_devicechange_watcher(DiscoveryCallback hotplug, DiscoveryCallback resume,
                                const DeviceChangeSourceFactory& open_source, std::shared_ptr<WatcherTimer> timer,
                                const platform::ThreadStart& start) {
    auto& state = process_watcher();
    // Held until the function returns, so two concurrent calls cannot both find `running` false.
    std::lock_guard lock(state.mutex);
    if (state.running) {
        VLOG_ERROR(kDeviceWatcherTarget, "device change watcher already running");
        return false;
    }
    auto source = open_source();
    if (!source) {
        VLOG_ERROR(kDeviceWatcherTarget, "failed to open device change source", {{"err", source.error()}});
        return false;
    }
    // A machine without a system bus (a container, a session started without one) has no sleep
    // signal to watch: that is said once, as a fact. A bus on which the watch failed is a fault.
    if (auto why = (*source)->sleep_watch_error()) {
        if ((*source)->sleep_watch_failed())
            VLOG_WARN(kDeviceWatcherTarget, "suspend and resume are not watched; hot-plug still is", {{"err", *why}});
        else
            VLOG_INFO(kDeviceWatcherTarget, "suspend and resume are not watched; hot-plug still is", {{"err", *why}});
    }
    auto watcher = std::make_unique<DeviceChangeWatcher>(std::move(hotplug), std::move(resume), std::move(timer));
    // The thread may run before the moves below: moving a `unique_ptr` changes the owner, not the
    // address of the object.
    auto thread = platform::start_thread(start, std::string(kThreadName),
                                         [watcher = watcher.get(), source = source->get()] {
                                             platform::set_os_thread_name(kOsThreadName);
                                             watcher->run(*source);
                                         });
    if (!thread) {
        // Devices plugged in later are found by the next scan instead; a later call may try again.
        VLOG_ERROR(kDeviceWatcherTarget, "failed to spawn device change watcher thread", {{"err", thread.error()}});
        return false;
    }
    state.source = std::move(*source);
    state.watcher = std::move(watcher);
    state.thread = std::move(*thread);
    state.running = true;
    return true;
}

void stop_devicechange_watcher() {
    auto& state = process_watcher();
    std::unique_lock lock(state.mutex);
    if (!state.running) return;
    state.source->close();
    // Ownership moves to locals and the lock is dropped before the join, so a long callback does
    // not block other callers on the mutex.
    std::thread thread = std::move(state.thread);
    auto watcher = std::move(state.watcher);
    auto source = std::move(state.source);
    state.running = false;
    lock.unlock();
    if (thread.joinable()) thread.join();
    // Only after the join, since until then `handle` may still add follow-ups.
    watcher.reset();
    source.reset();
}

}  // namespace velkora::manager
