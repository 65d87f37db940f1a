/*
 * This code keeps one render unit's effect running while its plan changes, and produces the unit's
 * frame on each tick. reconcile_effect_slot compares the plan with the running, pending and failed
 * switches and either passes params on or creates a pending instance. tick_segment_effect then
 * advances the pause clock, lets a ready pending instance take over, renders and blends, and
 * finally lets check_pending_effect warm up or give up on the pending one. Outcomes of switches go
 * out through SwitchReporter. Calls into an effect are wrapped in an EffectCallScope naming the
 * effect and its selection time.
 */
#include "manager/engine/segment_runtime.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/engine/color_mapping.hpp"
#include "manager/engine/effect_instance.hpp"
#include "manager/runner_calls.hpp"

namespace velkora::manager::engine {
namespace {

constexpr std::string_view kSegmentRuntimeTarget = "core_lib::manager::engine";

// The fallback object is static so that the returned reference stays valid after the call when the
// plan carries no params.
const nlohmann::json& params_of(const SegmentPlan& plan) {
    static const nlohmann::json empty = nlohmann::json::object();
    return plan.params ? *plan.params : empty;
}

// Decides whether a plan needs another instance. Size counts as well as effect and selection time,
// so resizing a unit goes through a full switch with a cross-fade. Params are left out because a
// running instance can take new ones.
template <class Slot>
bool same_switch(const Slot& slot, const SegmentPlan& plan) {
    return slot.effect_id == plan.effect_id && slot.selected_at == plan.selected_at && slot.width == plan.width &&
           slot.height == plan.height;
}

std::size_t frame_bytes(std::uint64_t width, std::uint64_t height) {
    return static_cast<std::size_t>(slot_led_count(width, height)) * 3;
}

// A start later than now gives zero instead of a negative duration, so a selection time in the
// future makes an effect wait at its first moment.
std::chrono::nanoseconds since(Instant from, Instant now) {
    return now > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - from) : std::chrono::nanoseconds{0};
}

// Whole seconds plus the rest in nanoseconds, in single precision.
float seconds_of(std::chrono::nanoseconds d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto rest = d - whole;
    return static_cast<float>(rest.count()) / 1e9f + static_cast<float>(whole.count());
}

// The views are copied into owned strings because the event stays in the queue after the caller's
// slot and ids may be gone. For a whole output the segment id is not set.
RunnerEvent event_of(RunnerEvent::Kind kind, const SlotKey& slot, std::string_view effect_id,
                     std::uint64_t params_key, std::string_view error) {
    RunnerEvent event;
    event.kind = kind;
    event.output_id = std::string(slot.output_id);
    if (slot.segment_id) event.segment_id = std::string(*slot.segment_id);
    event.effect_id = std::string(effect_id);
    event.params_key = params_key;
    event.error = std::string(error);
    return event;
}

// Linear mix per colour byte, rounded to nearest: from 200 to 100 at f = 0.25 gives 175. All three
// frames must have the same length, since the loop is bounded by the output frame alone.
void blend(RgbFrame& out, const RgbFrame& from, const RgbFrame& to, float f) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float old_value = from[i];
        const float new_value = to[i];
        const float mixed = std::roundf((new_value - old_value) * f + old_value);
        out[i] = static_cast<std::uint8_t>(std::clamp(mixed, 0.0f, 255.0f));
    }
}

}  // namespace

std::string stalled_effect_error(std::string_view effect_id) {
    return fmt::format("Effect '{}' was stopped: a call into it did not return", effect_id);
}

void SwitchReporter::ready(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key) const {
    // The result of try_send is ignored on purpose: a full queue costs a report, not a frame.
    // Without a queue nothing is sent.
    if (queue) (void)queue->try_send(event_of(RunnerEvent::Kind::switch_ready, slot, effect_id, params_key, {}));
}

void SwitchReporter::send_failed(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key,
                                 std::string_view error) const {
    if (queue) (void)queue->try_send(event_of(RunnerEvent::Kind::switch_failed, slot, effect_id, params_key, error));
}

void SwitchReporter::failed(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key,
                            std::string_view error) const {
    // The warning below is written whether or not the queue took the event.
    send_failed(slot, effect_id, params_key, error);
    VLOG_WARN(kSegmentRuntimeTarget, "effect switch failed",
              {{"port", port},
               {"output_id", slot.output_id},
               {"segment_id", slot.segment_id.value_or("<output>")},
               {"effect_id", effect_id},
               {"err", error}});
}

bool SwitchKey::is(const SegmentPlan& plan) const {
    return same_switch(*this, plan) && params_identity == plan.params_identity;
}

// With a failure noted at second 10, the same plan is held off at 10.5 and allowed at 11. A plan
// with other params or another size is let through at 10.5, because the key no longer matches.
bool CreationFailure::holds_off(const SegmentPlan& plan, Instant now) const {
    return now < next_try && tried.is(plan);
}

bool CreationFailure::note(const SegmentPlan& plan, Instant now, std::string_view error) {
    // This comparison must come before the fields of tried are overwritten. A change of size or
    // params keeps the list, so the same error is not reported again for the same selection.
    if (tried.effect_id != plan.effect_id || tried.selected_at != plan.selected_at) reported.clear();
    tried.effect_id.assign(plan.effect_id);
    tried.selected_at = plan.selected_at;
    tried.width = plan.width;
    tried.height = plan.height;
    tried.params_identity = plan.params_identity;
    next_try = now + kCreationRetryInterval;
    if (std::find(reported.begin(), reported.end(), error) != reported.end()) return false;
    // When a ninth distinct text arrives the oldest is dropped to make room, and that one would be
    // reported again if it came back.
    if (reported.size() == kMaxReportedCreationErrors) reported.erase(reported.begin());
    reported.emplace_back(error);
    return true;
}

namespace {

// A new instance for the plan, its creation noted as a call made for the plan's effect.
EffectResult create_for(const SegmentPlan& plan) {
    const EffectCallScope call(plan.effect_id, plan.selected_at);
    return create_effect_instance(plan.effect_id, plan.width, plan.height, params_of(plan));
}

}  // namespace

// If creation fails, the error is returned and no runtime exists. Otherwise the first fade starts
// from a black frame of the unit's size.
std::expected<SegmentRuntime, std::string> create_segment_runtime(const SegmentPlan& plan, Instant now) {
    auto effect = create_for(plan);
    if (!effect) return std::unexpected(std::move(effect.error()));
    SegmentRuntime runtime;
    runtime.effect_id = std::string(plan.effect_id);
    runtime.output_frame.assign(frame_bytes(plan.width, plan.height), 0);
    runtime.fade_from.emplace(runtime.output_frame.size(), 0);
    runtime.fade_started_at = now;
    runtime.selected_at = plan.selected_at;
    // Effect time counts from the selection, not from this creation. An effect selected 40 seconds
    // ago starts at 40 seconds, so a recreated runtime does not begin again from zero.
    runtime.time_origin = plan.selected_at.value_or(now);
    // A unit created paused starts its pause clock at once. It stays black until resumed, since a
    // paused tick renders nothing.
    runtime.paused_since = plan.paused ? std::optional<Instant>(now) : std::nullopt;
    runtime.current = std::move(*effect);
    runtime.params_identity = plan.params_identity;
    runtime.width = plan.width;
    runtime.height = plan.height;
    runtime.paused = plan.paused;
    return runtime;
}

// The tests follow the order of those in reconcile_effect_slot and have to change together with
// them. If this said false where reconcile creates or updates an instance, that instance would get
// empty params.
bool needs_params(const SegmentRuntime& runtime, const SegmentPlan& plan) {
    if (same_switch(runtime, plan)) return runtime.params_identity != plan.params_identity;
    if (runtime.failed_switch && runtime.failed_switch->is(plan)) return false;
    if (runtime.pending && same_switch(*runtime.pending, plan))
        return runtime.pending->params_identity != plan.params_identity;
    return true;
}

void reconcile_effect_slot(SegmentRuntime& runtime, const SegmentPlan& plan, Instant now, const SlotKey& slot,
                           const SwitchReporter& report) {
    // Set before any of the early returns, so a pause takes effect even while a switch is pending
    // or has failed.
    runtime.paused = plan.paused;
    if (same_switch(runtime, plan)) {
        // The plan asks for what is already running, so a half-finished switch is abandoned. Going
        // from A to B and back to A before B is ready leaves A running without a fade.
        runtime.pending.reset();
        runtime.failed_switch.reset();
        if (runtime.params_identity != plan.params_identity) {
            runtime.params_identity = plan.params_identity;
            const EffectCallScope call(runtime.effect_id, runtime.selected_at);
            runtime.current->set_params(params_of(plan));
        }
        return;
    }
    // The match includes the params, so a failed switch stays failed until they or another value
    // changes. Meanwhile the old effect goes on rendering.
    if (runtime.failed_switch && runtime.failed_switch->is(plan)) return;
    runtime.failed_switch.reset();
    // The switch is already under way, so only changed params are passed on. A second instance
    // would throw away its warm-up and restart its timeout.
    if (runtime.pending && same_switch(*runtime.pending, plan)) {
        if (runtime.pending->params_identity != plan.params_identity) {
            runtime.pending->params_identity = plan.params_identity;
            const EffectCallScope call(runtime.pending->effect_id, runtime.pending->selected_at);
            runtime.pending->effect->set_params(params_of(plan));
        }
        return;
    }
    auto effect = create_for(plan);
    if (!effect) {
        report.failed(slot, plan.effect_id, plan.params_identity, effect.error());
        // A failed creation also drops a pending switch to some other effect, because the plan no
        // longer asks for that one. The running effect is untouched.
        runtime.pending.reset();
        runtime.failed_switch =
            SwitchKey{std::string(plan.effect_id), plan.selected_at, plan.width, plan.height, plan.params_identity};
        return;
    }
    PendingEffect pending;
    pending.effect_id = std::string(plan.effect_id);
    pending.frame.assign(frame_bytes(plan.width, plan.height), 0);
    pending.selected_at = plan.selected_at;
    pending.time_origin = plan.selected_at.value_or(now);
    pending.created_at = now;
    pending.effect = std::move(*effect);
    pending.params_identity = plan.params_identity;
    pending.width = plan.width;
    pending.height = plan.height;
    // Replaces, and thereby destroys, any earlier pending instance. The new one starts not ready
    // and gets its first tick from check_pending_effect.
    runtime.pending = std::move(pending);
}

void tick_segment_effect(SegmentRuntime& runtime, Instant now, const SlotKey& slot, const SwitchReporter& report) {
    // 1-2. The pause clock.
    if (runtime.paused) {
        // Only the first paused tick records the start; later ones keep it. Returning here leaves
        // the last frame in place and does not tick the pending effect either.
        if (!runtime.paused_since) runtime.paused_since = now;
        return;
    }
    if (runtime.paused_since) {
        // The pause is added once, on the first tick after resuming. Paused from second 10 to 14,
        // an effect with origin 0 is at 11 when the clock shows 15, so it continues where it
        // froze.
        runtime.paused_total += since(*runtime.paused_since, now);
        runtime.paused_since.reset();
    }

    // 3. A ready switch takes over, fading from the frame shown last.
    if (runtime.pending && runtime.pending->ready) {
        // This refers into runtime.pending, so the reset of pending has to stay the last step of
        // the take-over.
        PendingEffect& next = *runtime.pending;
        // The frame on show may itself be a half-done blend. Starting from it avoids a jump when
        // one switch follows another within a fade.
        runtime.fade_from = std::move(runtime.output_frame);
        // For a new size, extra bytes are black and surplus ones are cut off.
        runtime.fade_from->resize(frame_bytes(next.width, next.height));
        runtime.output_frame = RgbFrame{};
        runtime.effect_id = std::move(next.effect_id);
        runtime.selected_at = next.selected_at;
        runtime.time_origin = next.time_origin;
        runtime.params_identity = next.params_identity;
        runtime.width = next.width;
        runtime.height = next.height;
        runtime.current = std::move(next.effect);
        // Earlier pauses belong to the old effect's timeline and would hold the new one back.
        runtime.paused_total = std::chrono::nanoseconds{0};
        runtime.paused_since.reset();
        runtime.fade_started_at = now;
        runtime.fade_duration = kCrossFadeDuration;
        runtime.pending.reset();
    }

    // 4-5.
    const std::size_t bytes = frame_bytes(runtime.width, runtime.height);
    runtime.output_frame.resize(bytes);
    auto elapsed = since(runtime.time_origin, now) - runtime.paused_total;
    // With an origin still in the future, the time since it is zero, and subtracting a past pause
    // of 2 seconds would give -2.
    if (elapsed < std::chrono::nanoseconds{0}) elapsed = std::chrono::nanoseconds{0};

    // 6-7.
    if (!runtime.fade_from) {
        const EffectCallScope call(runtime.effect_id, runtime.selected_at);
        runtime.current->tick(elapsed, runtime.output_frame);
    } else {
        // During a fade the effect draws into its own frame, so blending does not overwrite its
        // pixels.
        runtime.render_frame.resize(bytes);
        {
            const EffectCallScope call(runtime.effect_id, runtime.selected_at);
            runtime.current->tick(elapsed, runtime.render_frame);
        }
        float f = 1.0f;
        // A zero duration skips the division and leaves f at 1, which ends the fade at once. With
        // 120 ms, 30 ms into the fade gives 0.03 / 0.12 = 0.25.
        if (runtime.fade_duration > std::chrono::nanoseconds{0}) {
            f = seconds_of(since(runtime.fade_started_at, now)) / seconds_of(runtime.fade_duration);
            if (f > 1.0f) f = 1.0f;
        }
        runtime.fade_from->resize(bytes);
        // The start frame stays unchanged throughout the fade. Blending from the previous output
        // instead would make the mix non-linear.
        blend(runtime.output_frame, *runtime.fade_from, runtime.render_frame, f);
        if (f >= 1.0f) {
            runtime.fade_from.reset();
            // At f = 1 both frames hold the same pixels. The swap lets the effect go on drawing in
            // the buffer it has been using.
            runtime.output_frame.swap(runtime.render_frame);
            runtime.render_frame = RgbFrame{};  // needed again only by the next fade
        }
    }

    // 8.
    check_pending_effect(runtime, now, slot, report);
}

void check_pending_effect(SegmentRuntime& runtime, Instant now, const SlotKey& slot, const SwitchReporter& report) {
    if (!runtime.pending || runtime.pending->ready) return;
    PendingEffect& pending = *runtime.pending;
    // The limit is tested before the tick and must be exceeded: at exactly 5 seconds the effect
    // still gets another chance.
    if (since(pending.created_at, now) > kSwitchReadyTimeout) {
        report.failed(slot, pending.effect_id, pending.params_identity,
                      fmt::format("Effect switch timeout ({}s)", kSwitchReadyTimeout.count()));
        // The id is moved out here, so the report above has to come first.
        runtime.failed_switch = SwitchKey{std::move(pending.effect_id), pending.selected_at, pending.width,
                                          pending.height, pending.params_identity};
        runtime.pending.reset();
        return;
    }
    pending.frame.resize(frame_bytes(pending.width, pending.height));
    {
        const EffectCallScope call(pending.effect_id, pending.selected_at);
        // Uses the same origin the effect keeps after taking over, so its time runs on without a
        // jump. The frame drawn here is not shown.
        pending.effect->tick(since(pending.time_origin, now), pending.frame);
    }
    // Asked before is_ready, so a stalled instance cannot be marked ready and take over.
    if (pending.effect->stalled()) {
        report.failed(slot, pending.effect_id, pending.params_identity, stalled_effect_error(pending.effect_id));
        runtime.failed_switch = SwitchKey{std::move(pending.effect_id), pending.selected_at, pending.width,
                                          pending.height, pending.params_identity};
        runtime.pending.reset();
        return;
    }
    if (pending.effect->is_ready()) {
        // The flag stops further background ticks and repeated reports. The take-over happens at
        // the next unpaused tick, as that step precedes this one.
        pending.ready = true;
        report.ready(slot, pending.effect_id, pending.params_identity);
    }
}

}  // namespace velkora::manager::engine
