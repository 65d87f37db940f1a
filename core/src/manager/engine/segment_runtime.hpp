#pragma once
// The runner-side state of one render unit (an output, or one segment of an output): the effect
// instance that renders it, the frames it renders into, its pause clock and an effect switch in
// progress. A new effect is created beside the running one and rendered in the background until
// it reports ready (at most 5 s), then takes over with a 120 ms linear cross-fade from the last
// frame shown. Params changes never make a new instance; they reach the running one.
//
// Everything here belongs to one runner thread; no lock guards it. Frames are three bytes (red,
// green, blue) per LED.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/effect.hpp"
#include "manager/effect_tree.hpp"
#include "manager/runner_handle.hpp"

namespace velkora::manager::engine {

inline constexpr std::chrono::nanoseconds kCrossFadeDuration = std::chrono::milliseconds(120);
inline constexpr std::chrono::seconds kSwitchReadyTimeout{5};
// A unit whose runtime could not be created tries the same plan again after this long.
inline constexpr std::chrono::seconds kCreationRetryInterval{1};
// How many distinct error texts a unit remembers as reported.
inline constexpr std::size_t kMaxReportedCreationErrors = 8;

using RgbFrame = std::vector<std::uint8_t>;

// What the runner's plan asks of one unit in one frame.
struct SegmentPlan {
    std::string_view effect_id;
    // The params object; needed only when `needs_params` says so (none counts as empty).
    const nlohmann::json* params = nullptr;
    std::uint64_t params_identity = 0;
    std::optional<Instant> selected_at;
    bool paused = false;
    std::uint64_t width = 1;
    std::uint64_t height = 1;
};

// The unit a report is about.
struct SlotKey {
    std::string_view output_id;
    std::optional<std::string_view> segment_id;
};

// Where the outcomes of effect switches go: the device's runner-event queue, which is bounded
// (a report it cannot take is dropped); failed switches are logged as well, since nothing in the
// core reads the queue.
struct SwitchReporter {
    std::string_view port;
    util::BoundedSender<RunnerEvent>* queue = nullptr;

    void ready(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key) const;
    void failed(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key,
                std::string_view error) const;
    // Onto the queue only (the caller logs in its own words).
    void send_failed(const SlotKey& slot, std::string_view effect_id, std::uint64_t params_key,
                     std::string_view error) const;
};

// A switch that failed; not tried again until one of its values changes.
struct SwitchKey {
    std::string effect_id;
    std::optional<Instant> selected_at;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t params_identity = 0;

    bool is(const SegmentPlan& plan) const;
};

// What a unit remembers while its runtime cannot be created: the plan tried last, when to try it
// again, and the error texts reported so far. The same plan waits kCreationRetryInterval between
// tries (a broken script is not read and compiled 60 times a second), another plan is tried at
// once; each distinct error text is reported once until the unit's effect changes (another
// effect id or a new selection). The unit forgets all of it once a runtime is created.
struct CreationFailure {
    SwitchKey tried;
    Instant next_try{};
    std::vector<std::string> reported;  // at most kMaxReportedCreationErrors, oldest first

    // Whether the plan is still to wait: the plan tried last, before its next try.
    bool holds_off(const SegmentPlan& plan, Instant now) const;
    // Notes that the plan failed at `now` with `error`; true when that error is to be reported.
    bool note(const SegmentPlan& plan, Instant now, std::string_view error);
};

struct PendingEffect {
    std::string effect_id;
    RgbFrame frame;
    std::optional<Instant> selected_at;
    Instant time_origin{};  // selected_at, or the creation instant without one
    Instant created_at{};
    std::unique_ptr<Effect> effect;
    std::uint64_t params_identity = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool ready = false;
};

struct SegmentRuntime {
    std::string effect_id;
    RgbFrame output_frame;  // what the unit shows
    RgbFrame render_frame;  // where `current` renders while a cross-fade runs
    std::optional<RgbFrame> fade_from;
    Instant fade_started_at{};
    std::chrono::nanoseconds fade_duration = kCrossFadeDuration;
    std::optional<PendingEffect> pending;
    std::optional<SwitchKey> failed_switch;
    std::optional<Instant> selected_at;
    Instant time_origin{};  // selected_at, or the take-over instant without one
    std::chrono::nanoseconds paused_total{0};
    std::optional<Instant> paused_since;
    std::unique_ptr<Effect> current;
    std::uint64_t params_identity = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool paused = false;
};

// The error text of an effect instance that stalled (`Effect::stalled`).
std::string stalled_effect_error(std::string_view effect_id);

// A runtime whose effect is created from the plan; it shows black and fades the effect in.
std::expected<SegmentRuntime, std::string> create_segment_runtime(const SegmentPlan& plan, Instant now);

// Whether `reconcile_effect_slot` would hand the plan's params to an instance (a switch to try,
// or a params change), so that the runner copies them only then.
bool needs_params(const SegmentRuntime& runtime, const SegmentPlan& plan);

// Brings the runtime in line with the plan: params to the matching instance, or a new pending
// instance for a switch (a creation failure is reported and remembered).
void reconcile_effect_slot(SegmentRuntime& runtime, const SegmentPlan& plan, Instant now, const SlotKey& slot,
                           const SwitchReporter& report);

// Renders one frame into `output_frame`: frozen while paused; a ready pending effect takes over
// with a cross-fade; the current effect is ticked; a pending one is watched.
void tick_segment_effect(SegmentRuntime& runtime, Instant now, const SlotKey& slot, const SwitchReporter& report);

// The last step of a tick: the pending effect times out after 5 s, or renders in the background
// until it reports ready. A pending effect that stalled is a failed switch.
void check_pending_effect(SegmentRuntime& runtime, Instant now, const SlotKey& slot, const SwitchReporter& report);

}  // namespace velkora::manager::engine
