#pragma once
// The calls that a device runner makes into its effect plugins, and the rule by which one of them
// is ended: only a hung call is. A call is due to end once the effect it was made for is no
// longer its unit's choice in the device's settings (another effect selected there, the same one
// selected anew, the scope switched off or left without an effect), or once its runner is
// stopping, and it has then run kHungCallGrace past that moment (past its own start, when it
// began later) on the runner's clock. A slow call finishes within the grace and nothing of it is
// lost; a setter that leaves the unit's choice as it was (one that changes nothing, one aimed at
// another output or segment, a pause or a change of the sources) ends nothing.
//
// The runner notes each call as it begins and ends (`EffectCallScope`, on the runner's thread); a
// setter that changed the device's tree asks, still under the tree's lock, whether the call in
// progress has lost its unit's choice (`SharedEffectConfig::changed`); the effect's Lua state asks
// `due` while the call runs, and its stop hook then ends the script. A call that tears an effect
// down (`on_shutdown`) is bounded by kEffectShutdownLimit of its own instead. Controller plugins
// follow the same rule for their device's stop or release (`CallEndMoment`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "manager/effect_tree.hpp"
#include "util/clock.hpp"

namespace velkora::manager {

// How long a call may go on past the moment it lost its reason to run before it is ended.
inline constexpr std::chrono::milliseconds kHungCallGrace{300};
// How long an effect's `on_shutdown` may run before it is ended; the runner, and with it the
// device, waits for it.
inline constexpr std::chrono::milliseconds kEffectShutdownLimit{300};
// How long the teardowns of one frame, or of a runner's end, may run together: a device of many
// units whose effects all hang in `on_shutdown` (an extension's device has up to 256 outputs)
// would otherwise hold its runner, and a stop waiting for it, for a limit per unit.
inline constexpr std::chrono::milliseconds kEffectTeardownBudget{1000};

// The moment a reason to end a call arose. The first moment noted counts until it is cleared.
// Any thread.
class CallEndMoment {
public:
    void note(Instant at) noexcept;  // keeps a moment noted before
    void clear() noexcept;
    // Whether a call that began at `started` has, at `now`, run `grace` past the moment (or past
    // its start, when it began after the moment).
    bool passed(Instant started, Instant now, std::chrono::nanoseconds grace) const noexcept;

private:
    static constexpr Instant::rep kNone = std::numeric_limits<Instant::rep>::max();
    std::atomic<Instant::rep> at_{kNone};
};

// Whether a call that began at `started` on a runner's thread has run its grace past its
// runner's stop, at `now`: the moment is noted in `stopped` the first time the flag is found
// cleared (the runner stopping is final).
bool runner_stop_passed(const std::atomic<bool>* running, CallEndMoment& stopped, Instant started,
                        Instant now) noexcept;

// The effect calls of one runner. It is entered in its device's settings for its life, so that
// the setters can reach it.
class RunnerCallWatch {
public:
    RunnerCallWatch(SharedEffectConfig& settings, std::shared_ptr<const std::atomic<bool>> running, util::Clock clock);
    ~RunnerCallWatch();
    RunnerCallWatch(const RunnerCallWatch&) = delete;
    RunnerCallWatch& operator=(const RunnerCallWatch&) = delete;

    // Runner thread. The tree's generation this frame was planned from.
    void planned(std::uint64_t generation);
    // Runner thread. The effects torn down from now on share kEffectTeardownBudget from `now`:
    // each ends by its own limit or by the end of that budget, whichever comes first.
    void budget_teardowns(Instant now) { teardowns_end_ = now + kEffectTeardownBudget; }
    Instant teardowns_end() const { return teardowns_end_; }
    // The unit whose effects the next calls are made for and the effect its plan of this frame
    // chose; the texts must outlive those calls.
    void unit(std::string_view output_id, std::optional<std::string_view> segment_id, std::string_view effect_id,
              const std::optional<Instant>& selected_at);
    // A call into an effect of that unit made for the effect `effect_id` selected at
    // `selected_at` begins, or ends; the text must outlive the call.
    void begin(std::string_view effect_id, const std::optional<Instant>& selected_at);
    void end();
    bool in_call() const;

    // The tree changed under its lock (held by the caller): the call in progress is to end once
    // its grace has passed when its effect is no longer its unit's choice.
    void tree_changed(const DeviceEffectConfig& tree);

    // Any thread: whether the call in progress is due to end.
    bool due() const noexcept;
    const util::Clock& clock() const { return clock_; }

private:
    // Notes or clears the moment the call lost its unit's choice, from the tree; `mutex_` held.
    void check_locked(const DeviceEffectConfig& tree, Instant now);

    SharedEffectConfig& settings_;
    const std::shared_ptr<const std::atomic<bool>> running_;
    const util::Clock clock_;
    std::uint64_t planned_ = 0;                          // runner thread only
    Instant teardowns_end_ = Instant::max();  // runner thread only

    mutable std::mutex mutex_;  // after the tree's lock
    struct Unit {
        std::string_view output_id;
        std::optional<std::string_view> segment_id;
        std::string_view effect_id;
        std::optional<Instant> selected_at;
    } unit_;
    bool active_ = false;
    std::string_view effect_id_;
    std::optional<Instant> selected_at_;

    std::atomic<Instant::rep> started_{0};
    CallEndMoment replaced_;
    mutable CallEndMoment stopped_;  // noted the first time the runner is found stopping
};

// The watch of the runner on the calling thread (none on other threads), set by the frame loop
// while it works; the effect plugins read it when they are entered.
void set_thread_call_watch(RunnerCallWatch* watch) noexcept;
RunnerCallWatch* thread_call_watch() noexcept;

// Notes a call into an effect on the thread's watch for its lifetime (nothing without a watch).
class EffectCallScope {
public:
    EffectCallScope(std::string_view effect_id, const std::optional<Instant>& selected_at)
        : watch_(thread_call_watch()) {
        if (watch_) watch_->begin(effect_id, selected_at);
    }
    ~EffectCallScope() {
        if (watch_) watch_->end();
    }
    EffectCallScope(const EffectCallScope&) = delete;
    EffectCallScope& operator=(const EffectCallScope&) = delete;

private:
    RunnerCallWatch* watch_;
};

}  // namespace velkora::manager
