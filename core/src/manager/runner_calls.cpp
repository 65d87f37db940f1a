#include "manager/runner_calls.hpp"

#include <algorithm>

namespace velkora::manager {

namespace {

thread_local RunnerCallWatch* t_call_watch = nullptr;

Instant instant_of(Instant::rep ticks) { return Instant(Instant::duration(ticks)); }

// The plan head of the unit in the tree as the frame loop would plan it now: none when the unit
// is gone (its output or segment removed, emptied or no longer segmented the same way) or
// follows no effect.
std::optional<PlanHead> unit_plan_head(const DeviceEffectConfig& tree, std::string_view output_id,
                                       const std::optional<std::string_view>& segment_id, Instant now) {
    const OutputNode* output = tree.find_output(output_id);
    if (output == nullptr || output->leds_count == 0 || is_segmented(*output) != segment_id.has_value())
        return std::nullopt;
    const SegmentNode* segment = nullptr;
    if (segment_id) {
        const auto it = std::find_if(output->segments.begin(), output->segments.end(),
                                     [&](const SegmentNode& s) { return s.id == *segment_id; });
        if (it == output->segments.end() || it->leds_count == 0) return std::nullopt;
        segment = &*it;
    }
    return effective_plan_head({segment ? &segment->node : nullptr, &output->node, &tree.node}, now);
}

}  // namespace

void CallEndMoment::note(Instant at) noexcept {
    Instant::rep none = kNone;
    at_.compare_exchange_strong(none, at.time_since_epoch().count());
}

void CallEndMoment::clear() noexcept { at_.store(kNone); }

bool CallEndMoment::passed(Instant started, Instant now, std::chrono::nanoseconds grace) const noexcept {
    const Instant::rep at = at_.load();
    if (at == kNone) return false;
    return now >= std::max(instant_of(at), started) + grace;
}

bool runner_stop_passed(const std::atomic<bool>* running, CallEndMoment& stopped, Instant started,
                        Instant now) noexcept {
    if (running == nullptr || running->load()) return false;
    stopped.note(now);
    return stopped.passed(started, now, kHungCallGrace);
}

RunnerCallWatch::RunnerCallWatch(SharedEffectConfig& settings, std::shared_ptr<const std::atomic<bool>> running,
                                 util::Clock clock)
    : settings_(settings), running_(std::move(running)), clock_(std::move(clock)) {
    std::lock_guard lock(settings_.mutex);
    settings_.call_watches.push_back(this);
}

RunnerCallWatch::~RunnerCallWatch() {
    std::lock_guard lock(settings_.mutex);
    std::erase(settings_.call_watches, this);
}

void RunnerCallWatch::planned(std::uint64_t generation) { planned_ = generation; }

void RunnerCallWatch::unit(std::string_view output_id, std::optional<std::string_view> segment_id,
                           std::string_view effect_id, const std::optional<Instant>& selected_at) {
    std::lock_guard lock(mutex_);
    unit_ = {output_id, segment_id, effect_id, selected_at};
}

void RunnerCallWatch::begin(std::string_view effect_id, const std::optional<Instant>& selected_at) {
    const Instant now = clock_();
    {
        std::lock_guard lock(mutex_);
        active_ = true;
        effect_id_ = effect_id;
        selected_at_ = selected_at;
        started_.store(now.time_since_epoch().count());
        replaced_.clear();
        // An effect that its unit's plan no longer chose (the one still shown while a switch is
        // pending) is being replaced from the start of the call on.
        if (effect_id != unit_.effect_id || selected_at != unit_.selected_at) replaced_.note(now);
    }
    // A setter that changed the tree after this frame was planned looked for the call before it
    // began: the tree decides then. (A setter after the call was noted finds it itself.)
    if (settings_.generation.load() == planned_) return;
    std::lock_guard tree_lock(settings_.mutex);
    std::lock_guard lock(mutex_);
    check_locked(settings_.config, now);
}

void RunnerCallWatch::end() {
    std::lock_guard lock(mutex_);
    active_ = false;
    replaced_.clear();
}

bool RunnerCallWatch::in_call() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void RunnerCallWatch::tree_changed(const DeviceEffectConfig& tree) {
    std::lock_guard lock(mutex_);
    if (active_) check_locked(tree, clock_());
}

void RunnerCallWatch::check_locked(const DeviceEffectConfig& tree, Instant now) {
    const auto head = unit_plan_head(tree, unit_.output_id, unit_.segment_id, now);
    if (head && head->effect_id == effect_id_ && head->selected_at == selected_at_)
        replaced_.clear();  // chosen again, or still its unit's choice
    else
        replaced_.note(now);
}

bool RunnerCallWatch::due() const noexcept {
    const Instant started = instant_of(started_.load());
    const Instant now = clock_();
    return replaced_.passed(started, now, kHungCallGrace) || runner_stop_passed(running_.get(), stopped_, started, now);
}

void set_thread_call_watch(RunnerCallWatch* watch) noexcept { t_call_watch = watch; }

RunnerCallWatch* thread_call_watch() noexcept { return t_call_watch; }

}  // namespace velkora::manager
