/*
 * Drives the LEDs of one device, frame by frame. Under the settings lock the settings tree is
 * flattened into a list of outputs and a list of render units, one per segment or undivided
 * output. With that lock released, the units' effect runtimes are created, updated and ticked, and
 * their colours are mapped into one buffer per output. Edit-preview colours or LED locks go on
 * top, then the controller gets the frame and, if that worked, the event sink gets a copy.
 * Runtimes, creation failures and scratch buffers live in the shared state between frames, so the
 * steps depend on running in the order that render gives them.
 */
#include "manager/engine/frame_loop.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/engine/color_mapping.hpp"
#include "manager/engine/segment_runtime.hpp"
#include "manager/runner_calls.hpp"

namespace velkora::manager::engine {
namespace {

constexpr std::string_view kFrameLoopTarget = "core_lib::manager::engine";
// Fills the segment_id field of a log entry when the unit is a whole output.
constexpr std::string_view kWholeOutput = "<output>";

// Lookup form of the key below. It owns nothing, so it is valid only while the strings it views
// stay unchanged.
struct UnitKeyView {
    std::string_view output_id;
    bool has_segment = false;
    std::string_view segment_id;
};

struct UnitKey {
    std::string output_id;
    std::optional<std::string> segment_id;
};

// The transparent tag lets the maps be searched with a view, without building strings for each
// lookup. The has_segment flag is compared before the segment id, so a whole output and a segment
// with an empty id are different keys.
struct UnitKeyLess {
    using is_transparent = void;
    static UnitKeyView view(const UnitKey& k) {
        return {k.output_id, k.segment_id.has_value(), k.segment_id ? std::string_view(*k.segment_id) : std::string_view{}};
    }
    static UnitKeyView view(const UnitKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const UnitKeyView x = view(a);
        const UnitKeyView y = view(b);
        return std::tie(x.output_id, x.has_segment, x.segment_id) < std::tie(y.output_id, y.has_segment, y.segment_id);
    }
};

// One output that takes part in the frame.
struct FrameOutput {
    std::string id;
    std::uint64_t leds_count = 0;
    // When set, the output's colours come from this frame and no render unit is planned for it.
    std::optional<EditPreviewFrame> preview;
};

// One render unit of the frame. The strings and the map copy keep their storage from frame to
// frame, so planning an unchanged device allocates nothing.
struct RenderUnit {
    // An index and not a pointer, because the outputs vector may reallocate while it grows.
    std::size_t output = 0;  // index into the frame outputs
    std::string output_id;
    bool has_segment = false;
    std::string segment_id;
    api::SegmentType type = api::SegmentType::Linear;
    std::uint64_t leds_count = 0;
    std::uint64_t offset = 0;
    bool has_matrix = false;
    api::MatrixMap matrix;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    SlotGeometry geometry;

    // The fields from here down describe the effect to run; without a plan they may still hold an
    // earlier frame's values.
    bool has_plan = false;
    std::string effect_id;
    std::optional<Instant> selected_at;
    std::uint64_t params_key = 0;
    bool paused = false;
    std::uint8_t brightness = 100;
    // False means params was not copied this frame and may be out of date; plan() then passes null
    // in its place.
    bool has_params = false;
    nlohmann::json params;

    UnitKeyView key() const { return {output_id, has_segment, segment_id}; }
    SlotKey slot() const {
        return {output_id, has_segment ? std::optional<std::string_view>(segment_id) : std::nullopt};
    }
    // The plan points at this unit's params, so it must not be used after the unit is refilled or
    // moved.
    SegmentPlan plan() const {
        return {effect_id, has_params ? &params : nullptr, params_key, selected_at, paused, geometry.width,
                geometry.height};
    }
    SegmentPlacement placement() const {
        return {leds_count, offset, has_matrix ? &matrix : nullptr, brightness, type, flip_horizontal, flip_vertical};
    }
};

// A vector whose first `count` elements are this frame's; the rest wait, storage intact, for
// the next frame that needs them.
template <class T>
struct ScratchList {
    std::vector<T> items;
    std::size_t count = 0;

    void reset() { count = 0; }
    // A reused element still holds the values of an earlier frame; nothing is cleared here. The
    // reference is good until a later call has to grow the vector.
    T& next() {
        if (count == items.size()) items.emplace_back();
        return items[count++];
    }
    T* begin() { return items.data(); }
    T* end() { return items.data() + count; }
};

bool is_matrix_type(api::SegmentType type) {
    return type == api::SegmentType::Matrix || type == api::SegmentType::Preset;
}

UnitKey unit_key(const RenderUnit& unit) {
    return {unit.output_id, unit.has_segment ? std::optional<std::string>(unit.segment_id) : std::nullopt};
}

// Shows the runner's watch to the effects called on this thread while it lives.
class CallWatchScope {
public:
    // Remembers the thread's earlier watch and puts it back at the end, so scopes can nest.
    explicit CallWatchScope(RunnerCallWatch& watch) : before_(thread_call_watch()) { set_thread_call_watch(&watch); }
    ~CallWatchScope() { set_thread_call_watch(before_); }
    CallWatchScope(const CallWatchScope&) = delete;
    CallWatchScope& operator=(const CallWatchScope&) = delete;

private:
    RunnerCallWatch* before_;
};

}  // namespace

struct DeviceFrames::State {
    // The clock must already be set, because the call watch is given it here. The DeviceFrames
    // constructor sees to that through with_default_timing.
    explicit State(RunnerContext c)
        : context(std::move(c)), calls(*context.settings, context.running, context.timing.clock) {}

    // Declared before the call watch, whose initialiser reads the context after it has been moved
    // in.
    RunnerContext context;
    RunnerCallWatch calls;
    std::map<UnitKey, SegmentRuntime, UnitKeyLess> runtimes;
    std::map<UnitKey, CreationFailure, UnitKeyLess> failures;  // units whose runtime could not be created
    ScratchList<FrameOutput> outputs;
    ScratchList<RenderUnit> units;
    // Entry i belongs to outputs.items[i]; render_units sets up this pairing and assemble relies
    // on it.
    Frame frame;
    std::vector<api::Color> all_colors;

    SwitchReporter reporter() { return {context.port, &context.events}; }

    void expire_previews(Instant now);
    void collect(Instant now);
    void add_unit(const DeviceEffectConfig& tree, const OutputNode& output, const SegmentNode* segment,
                  std::uint64_t offset, Instant now);
    void drop_stale_runtimes();
    void render_units(Instant now);
    bool create_runtime(const RenderUnit& unit, const SegmentPlan& plan, Instant now, const SwitchReporter& report);
    void assemble();
    bool write();
    void publish();

    // The runtimes are cleared in the body because members are destroyed only after it, when the
    // watch scope has already ended.
    ~State() {
        const CallWatchScope watch(calls);  // the effects' teardowns run on the runner's clock
        calls.budget_teardowns(calls.clock()());
        runtimes.clear();  // effects end before the context goes
    }
};

// Ends the port's timed-out previews and puts the outputs' own LED counts back. Black is asked for
// only when neither the effect settings nor a LED lock on any output needs the port, since
// otherwise the coming frames supply the colours.
void DeviceFrames::State::expire_previews(Instant now) {
    auto expired = context.edit_previews->take_expired_edit_previews(context.port, now);
    if (expired.empty()) return;
    bool push_black = false;
    {
        // Held just for reading the tree and released before the controller is called below.
        std::lock_guard lock(context.settings->mutex);
        const auto& tree = context.settings->config;
        push_black = !effect_settings_need_runner(context.port, tree) &&
                     std::none_of(tree.outputs.begin(), tree.outputs.end(), [&](const OutputNode& output) {
                         return context.led_locks->output_has_led_locks(context.port, output.id);
                     });
    }
    for (const auto& session : expired) {
        // A failed restore is logged and the remaining sessions still get their turn.
        if (auto restored =
                apply_output_led_count(context.controller, session.output_id, session.restore_led_count, push_black);
            !restored)
            VLOG_WARN(kFrameLoopTarget, "failed to restore expired LED edit preview session",
                      {{"port", context.port}, {"output_id", session.output_id}, {"err", restored.error()}});
    }
}

// Copies what the frame needs out of the settings tree, so that effects and the controller can run
// later without holding up whoever wants the settings lock.
void DeviceFrames::State::collect(Instant now) {
    outputs.reset();
    units.reset();
    calls.budget_teardowns(now);
    std::lock_guard lock(context.settings->mutex);
    calls.planned(context.settings->generation.load(std::memory_order_relaxed));
    const auto& tree = context.settings->config;
    for (const auto& output : tree.outputs) {
        // The preview store takes its own lock here while the settings mutex is held. A previewed
        // output gets no units, so drop_stale_runtimes ends its effects and they start anew after
        // the preview. With a preview LED count of 0 the output is left out of the frame.
        if (auto preview = context.edit_previews->edit_preview_frame(context.port, output.id)) {
            if (preview->led_count > 0) {
                auto& taking = outputs.next();
                taking.id = output.id;
                taking.leds_count = preview->led_count;
                taking.preview = std::move(preview);
            }
            continue;
        }
        if (output.leds_count == 0) continue;
        auto& taking = outputs.next();
        taking.id = output.id;
        taking.leds_count = output.leds_count;
        // The reused element may still carry a preview from an earlier frame, which assemble would
        // show instead of the effect.
        taking.preview.reset();
        if (is_segmented(output)) {
            std::uint64_t offset = 0;
            for (const auto& segment : output.segments) {
                // Segments lie one after another on the output: with LED counts 10, 0 and 5, the
                // first unit starts at LED 0, the empty segment gets no unit, and the last starts
                // at LED 10.
                if (segment.leds_count > 0) add_unit(tree, output, &segment, offset, now);
                offset += segment.leds_count;
            }
        } else {
            add_unit(tree, output, nullptr, 0, now);
        }
    }
}

void DeviceFrames::State::add_unit(const DeviceEffectConfig& tree, const OutputNode& output,
                                   const SegmentNode* segment, std::uint64_t offset, Instant now) {
    RenderUnit& unit = units.next();
    // Relies on collect having just appended the output this unit belongs to.
    unit.output = outputs.count - 1;
    unit.output_id = output.id;
    unit.has_segment = segment != nullptr;
    if (segment) unit.segment_id = segment->id;
    unit.type = segment ? segment->segment_type : output.output_type;
    unit.leds_count = segment ? segment->leds_count : output.leds_count;
    unit.offset = offset;
    unit.flip_horizontal = segment ? segment->flip_horizontal : output.flip_horizontal;
    unit.flip_vertical = segment ? segment->flip_vertical : output.flip_vertical;
    const auto& matrix = segment ? segment->matrix : output.matrix;
    // A matrix stored on a segment or output of another type is ignored, both for the geometry and
    // for the mapping.
    unit.has_matrix = matrix && is_matrix_type(unit.type);
    if (unit.has_matrix) {
        unit.matrix.width = matrix->width;
        unit.matrix.height = matrix->height;
        // Assigning into the existing vector reuses its storage when the map is no larger than
        // before.
        unit.matrix.map.assign(matrix->map.begin(), matrix->map.end());
    }
    unit.geometry = slot_geometry(unit.type, unit.leds_count, unit.has_matrix ? &unit.matrix : nullptr);

    // The nodes go from the most specific to the device itself; the first is null for a whole
    // output.
    const auto head = effective_plan_head({segment ? &segment->node : nullptr, &output.node, &tree.node}, now);
    unit.has_plan = head.has_value();
    unit.has_params = false;
    if (!head) return;
    unit.effect_id.assign(head->effect_id);
    unit.selected_at = head->selected_at;
    unit.params_key = head->params_key;
    unit.paused = head->paused;
    unit.brightness = head->brightness;
    // The params are copied out of the tree only when the unit's runtime is going to use them.
    auto runtime = runtimes.find(unit.key());
    // The plan is asked about before the params are copied, so it carries null params here. The
    // copy has to be made now, while the settings lock still protects the tree.
    if (runtime == runtimes.end() || needs_params(runtime->second, unit.plan())) {
        unit.params = plan_params(*head);
        unit.has_params = true;
    }
}

// Ends runtimes and forgets failures whose unit is not in this frame, for example because its
// segment was removed, has no LEDs now or its output is being previewed. It may destroy effects,
// so it must run inside the call watch scope.
void DeviceFrames::State::drop_stale_runtimes() {
    const auto stale = [&](const auto& entry) {
        const UnitKeyView key = UnitKeyLess::view(entry.first);
        return std::none_of(units.begin(), units.end(), [&](const RenderUnit& unit) {
            const UnitKeyView other = unit.key();
            return other.output_id == key.output_id && other.has_segment == key.has_segment &&
                   other.segment_id == key.segment_id;
        });
    };
    std::erase_if(runtimes, stale);
    std::erase_if(failures, stale);
}

// A new runtime for the unit, unless the unit's last try of the same plan failed less than
// kCreationRetryInterval ago. A failure is sent to the switch reporter and logged once per
// distinct error text until the unit's effect changes; the unit stays black meanwhile.
bool DeviceFrames::State::create_runtime(const RenderUnit& unit, const SegmentPlan& plan, Instant now,
                                         const SwitchReporter& report) {
    auto failure = failures.find(unit.key());
    // The unit is still within its waiting time for this plan, so the factory is not called.
    if (failure != failures.end() && failure->second.holds_off(plan, now)) return false;
    auto created = create_segment_runtime(plan, now);
    const SlotKey slot = unit.slot();
    if (!created) {
        // The record is made on the first failure and reused by later ones, which lets note tell a
        // repeated error from a new one.
        if (failure == failures.end()) failure = failures.emplace(unit_key(unit), CreationFailure{}).first;
        if (failure->second.note(plan, now, created.error())) {
            report.send_failed(slot, unit.effect_id, unit.params_key, created.error());
            VLOG_WARN(kFrameLoopTarget, "failed to create segment runtime",
                      {{"port", context.port},
                       {"output_id", unit.output_id},
                       {"segment_id", unit.has_segment ? std::string_view(unit.segment_id) : kWholeOutput},
                       {"err", created.error()}});
        }
        return false;
    }
    // With the record gone, a later failure of this unit counts as new and is reported again.
    if (failure != failures.end()) failures.erase(failure);
    // Asked before the runtime is moved into the map on the next statement. An effect that is not
    // ready yet is not reported here.
    if (created->current->is_ready()) report.ready(slot, unit.effect_id, unit.params_key);
    runtimes.emplace(unit_key(unit), std::move(*created));
    return true;
}

void DeviceFrames::State::render_units(Instant now) {
    frame.resize(outputs.count);
    for (std::size_t i = 0; i < outputs.count; ++i) {
        frame[i].id = outputs.items[i].id;
        // Every buffer starts black at three bytes per LED, so 10 LEDs take 30 bytes. Units that
        // end up without a runtime simply leave their part black.
        frame[i].colors.assign(static_cast<std::size_t>(outputs.items[i].leds_count) * 3, 0);
    }
    const SwitchReporter report = reporter();
    for (RenderUnit& unit : units) {
        auto runtime = runtimes.find(unit.key());
        if (!unit.has_plan) {
            // Without a plan both the runtime and the failure record go, so a later plan starts
            // from nothing and may be tried at once.
            if (runtime != runtimes.end()) runtimes.erase(runtime);
            if (auto failure = failures.find(unit.key()); failure != failures.end()) failures.erase(failure);
            continue;
        }
        const SegmentPlan plan = unit.plan();
        const SlotKey slot = unit.slot();
        // Tells the watch which unit comes next; this has to precede the calls below that may run
        // effect code.
        calls.unit(unit.output_id, slot.segment_id, unit.effect_id, unit.selected_at);
        if (runtime != runtimes.end()) {
            reconcile_effect_slot(runtime->second, plan, now, slot, report);
        } else {
            if (!create_runtime(unit, plan, now, report)) continue;
            runtime = runtimes.find(unit.key());
        }
        tick_segment_effect(runtime->second, now, slot, report);
        // Segments of one output share its buffer, each writing from its own offset.
        map_segment_colors(runtime->second.output_frame, unit.placement(), frame[unit.output].colors);
        // Checked after the mapping, so the runtime's last output frame is still shown in this
        // frame before the runtime goes.
        if (runtime->second.current->stalled()) {
            // Its call ran on for its grace after its unit's effect was replaced or its runner
            // stopped, and was ended: the unit starts afresh from the plan of the next frame.
            VLOG_WARN(kFrameLoopTarget, "stopped segment effect that did not return",
                      {{"port", context.port},
                       {"output_id", unit.output_id},
                       {"segment_id", unit.has_segment ? std::string_view(unit.segment_id) : kWholeOutput},
                       {"effect_id", runtime->second.effect_id}});
            runtimes.erase(runtime);
        }
    }
}

// Finishes the buffers and joins them, in output order, into the flat list for the event sink.
// After an output of 10 LEDs, the next output's first LED is entry 10.
void DeviceFrames::State::assemble() {
    all_colors.clear();
    for (std::size_t i = 0; i < outputs.count; ++i) {
        auto& colors = frame[i].colors;
        const FrameOutput& output = outputs.items[i];
        if (output.preview) {
            // No unit wrote to this output, so its buffer is still black wherever the preview has
            // no colour.
            write_preview_colors(*output.preview, colors);  // no locks, no brightness
        } else {
            context.led_locks->apply_led_locks(context.port, output.id, colors);
        }
        // Adding 2 to k, instead of subtracting it from the unsigned size, keeps an empty buffer
        // from wrapping round to a huge limit.
        for (std::size_t k = 0; k + 2 < colors.size(); k += 3) all_colors.push_back({colors[k], colors[k + 1], colors[k + 2]});
    }
}

bool DeviceFrames::State::write() {
    // A controller plugin's frame runs its script; the handle keeps it apart from the lock that
    // the device views and the scope methods take, so a hung script holds up only this runner.
    auto written = context.controller->update(frame);
    if (written) return true;
    // The failure also stops the runner: render passes the false on and run leaves its loop.
    VLOG_WARN(kFrameLoopTarget, "controller update failed", {{"port", context.port}, {"err", written.error()}});
    return false;
}

void DeviceFrames::State::publish() {
    // The sink is optional and its result is dropped, so a failed event does not stop the LEDs.
    if (context.sink) (void)context.sink->emit_device_led_update(context.port, all_colors);
}

namespace {

// Fills in only the hooks the caller left empty. The default sleep waits in real time, so a caller
// with a clock of its own should supply a matching sleep.
RunnerContext with_default_timing(RunnerContext context) {
    auto& timing = context.timing;
    if (!timing.clock) timing.clock = util::steady_clock();
    if (!timing.sleep_until) timing.sleep_until = [](Instant until) { std::this_thread::sleep_until(until); };
    if (!timing.yield) timing.yield = [] { std::this_thread::yield(); };
    return context;
}

}  // namespace

DeviceFrames::DeviceFrames(RunnerContext context)
    : state_(std::make_unique<State>(with_default_timing(std::move(context)))) {}

DeviceFrames::~DeviceFrames() = default;

// Expired previews go first so that collect already sees their outputs as ordinary ones. A false
// result means the controller refused the frame, and nothing is published then.
bool DeviceFrames::render(Instant now) {
    State& s = *state_;
    s.expire_previews(now);
    s.collect(now);
    {
        // The effects created, ticked or dropped in this frame are ended only when hung.
        const CallWatchScope watch(s.calls);
        s.drop_stale_runtimes();
        s.render_units(now);
    }
    s.assemble();
    if (!s.write()) return false;
    s.publish();
    return true;
}

// Keeps a steady pace by moving the deadline on by one period per frame. If the period were 10 ms,
// a frame done at 4 would sleep until 10, while one done at 25 would move the deadline to 25 and
// the next to 35.
void DeviceFrames::run() {
    const RunnerTiming& timing = state_->context.timing;
    Instant deadline = timing.clock();
    // Read once per frame, so a stop request takes effect after the current frame and its sleep.
    while (state_->context.running->load()) {
        if (!render(timing.clock())) break;
        deadline += std::chrono::duration_cast<Instant::duration>(kFramePeriod);
        const Instant current = timing.clock();
        if (current < deadline) {
            timing.sleep_until(deadline);
        } else {
            deadline = current;  // late: no catch-up frames
            timing.yield();
        }
    }
}

std::size_t DeviceFrames::runtime_count() const { return state_->runtimes.size(); }

// The temporary lives until run returns and is destroyed before this function does, so the effects
// have been torn down by the time the caller continues.
void run_device_frames(RunnerContext context) { DeviceFrames(std::move(context)).run(); }

}  // namespace velkora::manager::engine
