/*
 * Resolves which effect, power state, brightness and screen and audio sources apply to a device,
 * output or segment, and changes the settings stored there. Effective lookups list the nodes from
 * the scope up to the device, let a step function choose one index for a setting, then read the
 * value there and name its scope. Plain lookups and the "_at" forms share one resolver that either
 * finds the node or yields the not-found text. Controller outputs enter through
 * default_effect_config, which replaces the output list and then rebuilds the id index that every
 * output lookup depends on.
 */
#include "manager/effect_tree.hpp"

#include <array>
#include <numeric>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/node_effects.hpp"
#include "manager/runner_calls.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kConfigTarget = "core_lib::manager::config";

std::string output_not_found(std::string_view id) {
    return fmt::format("Output '{}' not found", id);
}
std::string segment_not_found(std::string_view id) {
    return fmt::format("Segment '{}' not found", id);
}

// Taking the tree as a template parameter carries its constness into the result, so one resolver
// serves both read-only and mutable callers.
template <class Tree>
auto* output_of(Tree& tree, std::string_view id) {
    return tree.find_output(id);
}

// Scans in list order, so the first segment wins if an id occurs twice.
template <class Output>
auto* segment_of(Output& output, std::string_view id) {
    for (auto& segment : output.segments)
        if (segment.id == id) return &segment;
    using Ptr = decltype(&output.segments.front());
    // The null must have the same pointer type as the return above, or the deduced return type
    // would conflict. The front() call sits inside decltype and is never run, so an empty segment
    // list does no harm.
    return Ptr{nullptr};
}

// The node at the scope, or the not-found text.
template <class Tree>
auto node_or_error(Tree& tree, const Scope& scope) -> std::expected<decltype(&tree.node), std::string> {
    switch (scope.kind) {
        case Scope::Kind::Device: return &tree.node;
        case Scope::Kind::Output: {
            auto* output = output_of(tree, scope.output_id);
            if (!output) return std::unexpected(output_not_found(scope.output_id));
            return &output->node;
        }
        case Scope::Kind::Segment: {
            // The output is resolved before the segment, so a request where both are missing
            // reports the output.
            auto* output = output_of(tree, scope.output_id);
            if (!output) return std::unexpected(output_not_found(scope.output_id));
            auto* segment = segment_of(*output, scope.segment_id);
            if (!segment) return std::unexpected(segment_not_found(scope.segment_id));
            return &segment->node;
        }
    }
    // Reached only if kind holds a value outside the enum, as every enumerator returns above.
    return std::unexpected(output_not_found(scope.output_id));
}

// The nodes from a scope up to the device (at most three), with the kind of scope each one is.
// Whether a node has its own mode is asked of the catalogue at most once per walk.
struct NodePath {
    // Index 0 is the node of the scope itself and the last filled index is the device; the step
    // functions rely on this nearest-first order.
    std::array<const EffectNode*, 3> nodes{};
    std::array<Scope::Kind, 3> kinds{};
    std::size_t size = 0;
    // -1 means not asked yet, 0 no and 1 yes. It is mutable so that the step functions, which take
    // the path as const, can still remember the answer for one another.
    mutable std::array<signed char, 3> known{-1, -1, -1};

    // There is no bounds check: callers may push at most three nodes, one for each kind, from the
    // segment towards the device.
    void push(const EffectNode* node, Scope::Kind kind) {
        nodes[size] = node;
        kinds[size] = kind;
        ++size;
    }
    bool is_device(std::size_t i) const { return kinds[i] == Scope::Kind::Device; }
    bool own_mode(std::size_t i) const {
        if (known[i] < 0) known[i] = has_known_selection(nodes[i]->selection) ? 1 : 0;
        return known[i] == 1;
    }
};

// Empty when the scope does not exist.
NodePath path_to_device(const DeviceEffectConfig& tree, const Scope& scope) {
    NodePath path;
    if (scope.kind != Scope::Kind::Device) {
        const auto* output = tree.find_output(scope.output_id);
        // An empty path makes each step function answer none, which is how a missing scope becomes
        // "nothing effective" without an error of its own.
        if (!output) return {};
        if (scope.kind == Scope::Kind::Segment) {
            const auto* segment = segment_of(*output, scope.segment_id);
            if (!segment) return {};
            path.push(&segment->node, Scope::Kind::Segment);
        }
        path.push(&output->node, Scope::Kind::Output);
    }
    path.push(&tree.node, Scope::Kind::Device);
    return path;
}

// The same order built from ready node pointers, without any id lookup. A segment counts only
// together with its output, and without a device node the path is empty.
NodePath path_to_device(const UnitNodes& unit) {
    NodePath path;
    if (!unit.device) return path;
    if (unit.output) {
        if (unit.segment) path.push(unit.segment, Scope::Kind::Segment);
        path.push(unit.output, Scope::Kind::Output);
    }
    path.push(unit.device, Scope::Kind::Device);
    return path;
}

// The scope of the node of that kind on the way from `scope` to the device.
Scope scope_at(const Scope& scope, Scope::Kind kind) {
    // The kind comes from a path built for this same scope, so it is never deeper than the scope.
    // For segment "b" of output "a", kind Output gives output "a" with the segment id dropped.
    switch (kind) {
        case Scope::Kind::Device: return Scope::device();
        case Scope::Kind::Output: return Scope::output(scope.output_id);
        case Scope::Kind::Segment: return scope;
    }
    return scope;
}

// The step that supplies each setting (none: nothing effective).
std::optional<std::size_t> effect_step(const NodePath& path) {
    // The nearest node with a selection decides. If the segment selects nothing, the output
    // selects an effect the catalogue lacks and the device selects a known one, the answer is
    // none, not the device's effect.
    for (std::size_t i = 0; i < path.size; ++i) {
        const auto& selection = path.nodes[i]->selection;
        if (!selection.selected) continue;
        if (!path.own_mode(i)) return std::nullopt;  // an unknown effect hides the ones above it
        return i;
    }
    return std::nullopt;
}

// Brightness counts only on a node that has its own known effect, or on the device. With 40 on an
// output that selects nothing and 80 on the device, the output gets 80. Unlike in effect_step, an
// unknown effect does not end the walk. Only an empty path gives none.
std::optional<std::size_t> brightness_step(const NodePath& path) {
    for (std::size_t i = 0; i < path.size; ++i)
        if (path.is_device(i) || path.own_mode(i)) return i;
    return std::nullopt;
}

// A node's index counts only beside its own known effect, except on the device. The device may
// have none set, so the answer can be none even for an existing scope. Testing the index first
// avoids asking the catalogue when nothing is set.
std::optional<std::size_t> screen_index_step(const NodePath& path) {
    for (std::size_t i = 0; i < path.size; ++i)
        if (path.nodes[i]->screen_index && (path.is_device(i) || path.own_mode(i))) return i;
    return std::nullopt;
}

// A full region below the device is passed over as unset, while the device's region is taken even
// when full, so any non-empty path yields a step.
std::optional<std::size_t> screen_region_step(const NodePath& path) {
    for (std::size_t i = 0; i < path.size; ++i)
        if (path.is_device(i) || (!path.nodes[i]->screen_region.is_full() && path.own_mode(i))) return i;
    return std::nullopt;
}

// Follows the rule of screen_index_step, with the audio index instead.
std::optional<std::size_t> audio_device_index_step(const NodePath& path) {
    for (std::size_t i = 0; i < path.size; ++i)
        if (path.nodes[i]->audio_device_index && (path.is_device(i) || path.own_mode(i))) return i;
    return std::nullopt;
}

// Joins a step function with a reader. The reader may dereference an optional field, because the
// step function names only nodes where that field is set.
template <class T, class Step, class Read>
std::optional<Effective<T>> effective_value(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope,
                                            Step step_of, Read read) {
    const NodePath path = path_to_device(tree, scope);
    const auto step = step_of(path);
    if (!step) return std::nullopt;
    return Effective<T>{read(*path.nodes[*step]), make_scope_dto(port, scope_at(scope, path.kinds[*step]))};
}

// The plan head keeps only a view of this id, so the text needs static storage.
constexpr std::string_view kTurnOff = "turn_off";

std::optional<PlanHead> plan_head_of(const NodePath& path, Instant now) {
    if (path.size == 0) return std::nullopt;
    PlanHead head;
    std::uint64_t base = 0;
    // Only the scope's own node is asked about power. An output that is switched off does not turn
    // its segments' plans into "turn_off" here.
    const auto& power = path.nodes[0]->power;
    if (power.off) {
        head.effect_id = kTurnOff;
        // Without a recorded time the caller's now stands in, so the result then varies with each
        // call.
        head.selected_at = power.off_since.value_or(now);
        head.turn_off = true;
        head.from = path.kinds[0];
        base = power.revision;
    } else {
        const auto step = effect_step(path);
        if (!step) return std::nullopt;
        const auto& selection = path.nodes[*step]->selection;
        // This view, like the params pointer below, refers to data inside the tree and ends with
        // the lock or with a change of the selection.
        head.effect_id = *selection.selected;
        head.selected_at = selection.selected_at;
        // With no stored entry the pointer stays null, and plan_params takes the defaults from the
        // catalogue instead.
        if (auto it = selection.params.find(*selection.selected); it != selection.params.end())
            head.stored_params = &it->second;
        head.paused = selection.paused;
        head.from = path.kinds[*step];
        base = selection.revision;
    }
    // Each source is resolved on its own and may come from a different node than the effect. Where
    // no step is found, the default value in PlanHead remains.
    if (const auto step = screen_index_step(path)) head.screen_index = *path.nodes[*step]->screen_index;
    if (const auto step = screen_region_step(path)) head.screen_region = path.nodes[*step]->screen_region;
    if (const auto step = audio_device_index_step(path))
        head.audio_device_index = *path.nodes[*step]->audio_device_index;
    if (const auto step = brightness_step(path)) head.brightness = path.nodes[*step]->brightness;
    // Must follow the source lookups, since the key mixes in their results. The base is the power
    // revision when off and the selection revision otherwise.
    head.params_key = params_key(base, head.screen_index, head.screen_region, head.audio_device_index);
    return head;
}

// Resolves the node once and returns the address of the chosen member, so all "_at" lookups give
// the same error texts. The pointer leads into the tree and does not survive a replacement of the
// output list.
template <class M>
std::expected<M*, std::string> member_at(DeviceEffectConfig& tree, const Scope& scope, M EffectNode::*member) {
    auto node = node_or_error(tree, scope);
    if (!node) return std::unexpected(std::move(node.error()));
    return &((*node)->*member);
}

// The four factors are odd, so multiplying by one modulo 2^64 maps different inputs to different
// products. Changing any of these values changes the keys.
constexpr std::uint64_t kScreenFactor = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kRegionFactor = 0xA3F19DE73B54C801ull;
constexpr std::uint64_t kCustomOffset = 0xEB6D6EAA9132A875ull;
constexpr std::uint64_t kRectFactor = 0x517CC1B727220A95ull;
constexpr std::uint64_t kAudioFactor = 0xD1B54A32D192ED03ull;

}  // namespace

// The revision moves only if a selection was really dropped, so clearing a node that already
// follows its parent does not count as a change. The paused flag is reset in either case.
void clear_selection(EffectSelection& selection) {
    if (selection.selected) {
        selection.selected.reset();
        ++selection.revision;
    }
    selection.paused = false;
}

std::expected<Scope, std::string> scope_from_request(const std::optional<std::string>& output_id,
                                                     const std::optional<std::string>& segment_id) {
    // Must come first: without it a lone segment id would fall through to the device scope and the
    // request would address the whole device.
    if (segment_id && !output_id) return std::unexpected(std::string("Invalid scope: segment_id requires output_id"));
    if (output_id && segment_id) return Scope::segment(*output_id, *segment_id);
    if (output_id) return Scope::output(*output_id);
    return Scope::device();
}

// Counts every call, even one that repeats the current state, and switching off again restamps the
// time. The revision is the base of the "turn_off" plan's key, so that key moves as well.
void switch_power(PowerState& power, bool off, Instant now) {
    power.off = off;
    ++power.revision;
    if (off)
        power.off_since = now;
    else
        power.off_since.reset();
}

// The index stores positions, not pointers, so rebuild_index must run after outputs are added,
// removed or reordered. The range check catches only positions past the end, not ones that now
// belong to another output.
OutputNode* DeviceEffectConfig::find_output(std::string_view id) {
    auto it = output_index.find(id);
    if (it == output_index.end() || it->second >= outputs.size()) return nullptr;
    return &outputs[it->second];
}

// The mutable overload only reads, so casting constness away changes nothing, and the result
// becomes const again on return.
const OutputNode* DeviceEffectConfig::find_output(std::string_view id) const {
    return const_cast<DeviceEffectConfig*>(this)->find_output(id);
}

void DeviceEffectConfig::rebuild_index() {
    output_index.clear();
    // emplace keeps an existing entry, so for a repeated id the first output in the list is the
    // one found.
    for (std::size_t i = 0; i < outputs.size(); ++i) output_index.emplace(outputs[i].id, i);
}

std::uint64_t segments_total(const OutputNode& output) {
    // The start value fixes the type of the running sum; a plain 0 would make it an int and cut
    // large totals. An empty list gives 0.
    return std::accumulate(output.segments.begin(), output.segments.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const SegmentNode& s) { return add_led_counts(sum, s.leds_count); });
}

// Call it after the change is written, because the watches inspect the config as it is now. The
// relaxed add publishes only the number; the tree's contents are ordered by the mutex the caller
// holds.
void SharedEffectConfig::changed() {
    generation.fetch_add(1, std::memory_order_relaxed);
    for (RunnerCallWatch* watch : call_watches) watch->tree_changed(config);
}

// Segments of 30 and 30 on an output of 60 qualify, 30 and 20 do not. The empty test matters for
// an output with 0 LEDs, whose empty list would otherwise match its total.
bool is_segmented(const OutputNode& output) {
    return output.capabilities.editable && !output.segments.empty() && segments_total(output) == output.leds_count;
}

Scope normalize_scope(const Scope& scope, const DeviceEffectConfig& tree) {
    switch (scope.kind) {
        case Scope::Kind::Device:
            // A device with no outputs stays the device scope. The single output is returned as it
            // is, whether it has segments or not.
            if (tree.outputs.size() == 1) return Scope::output(tree.outputs.front().id);
            return Scope::device();
        case Scope::Kind::Output: return scope;
        case Scope::Kind::Segment: {
            const auto* output = tree.find_output(scope.output_id);
            // The id has to match too: a wrong segment id keeps its scope, so a later lookup can
            // still report it as not found instead of silently hitting the output.
            if (output && output->segments.size() == 1 && output->segments.front().id == scope.segment_id)
                return Scope::output(scope.output_id);
            return scope;
        }
    }
    return scope;
}

api::ScopeDto make_scope_dto(std::string_view port, const Scope& scope) {
    api::ScopeDto dto{std::string(port), std::nullopt, std::nullopt};
    if (scope.kind != Scope::Kind::Device) dto.output_id = scope.output_id;
    if (scope.kind == Scope::Kind::Segment) dto.segment_id = scope.segment_id;
    return dto;
}

// The pointer refers to an element of the tree's vectors, so it must not be kept beyond the lock
// or across default_effect_config.
std::expected<EffectNode*, std::string> node_at_scope(DeviceEffectConfig& tree, const Scope& scope) {
    return node_or_error(tree, scope);
}

// Drops the error text, for callers that only need to know whether the node exists; the optional
// lookups below build on it.
EffectNode* find_node(DeviceEffectConfig& tree, const Scope& scope) {
    auto node = node_or_error(tree, scope);
    return node ? *node : nullptr;
}

const EffectNode* find_node(const DeviceEffectConfig& tree, const Scope& scope) {
    auto node = node_or_error(tree, scope);
    return node ? *node : nullptr;
}

EffectSelection* find_effect_node(DeviceEffectConfig& tree, const Scope& scope) {
    auto* node = find_node(tree, scope);
    return node ? &node->selection : nullptr;
}

const EffectSelection* find_effect_node(const DeviceEffectConfig& tree, const Scope& scope) {
    const auto* node = find_node(tree, scope);
    return node ? &node->selection : nullptr;
}

std::expected<EffectSelection*, std::string> effect_node_at(DeviceEffectConfig& tree, const Scope& scope) {
    return member_at(tree, scope, &EffectNode::selection);
}

PowerState* find_power_state(DeviceEffectConfig& tree, const Scope& scope) {
    auto* node = find_node(tree, scope);
    return node ? &node->power : nullptr;
}

const PowerState* find_power_state(const DeviceEffectConfig& tree, const Scope& scope) {
    const auto* node = find_node(tree, scope);
    return node ? &node->power : nullptr;
}

std::optional<std::uint8_t> node_brightness(const DeviceEffectConfig& tree, const Scope& scope) {
    const auto* node = find_node(tree, scope);
    if (!node) return std::nullopt;
    return node->brightness;
}

std::expected<std::uint8_t*, std::string> brightness_at(DeviceEffectConfig& tree, const Scope& scope) {
    return member_at(tree, scope, &EffectNode::brightness);
}

// Callers must test both levels: an existing node without its own index gives a filled outer
// optional holding an empty inner one.
std::optional<std::optional<std::uint64_t>> node_screen_index(const DeviceEffectConfig& tree, const Scope& scope) {
    const auto* node = find_node(tree, scope);
    if (!node) return std::nullopt;
    return node->screen_index;
}

std::expected<std::optional<std::uint64_t>*, std::string> screen_index_at(DeviceEffectConfig& tree,
                                                                           const Scope& scope) {
    return member_at(tree, scope, &EffectNode::screen_index);
}

// Gives the node's own region without looking at parents, so below the device a full region here
// means that nothing is set.
std::optional<api::ScreenRegion> node_screen_region(const DeviceEffectConfig& tree, const Scope& scope) {
    const auto* node = find_node(tree, scope);
    if (!node) return std::nullopt;
    return node->screen_region;
}

std::expected<api::ScreenRegion*, std::string> screen_region_at(DeviceEffectConfig& tree, const Scope& scope) {
    return member_at(tree, scope, &EffectNode::screen_region);
}

std::optional<std::optional<std::uint64_t>> node_audio_device_index(const DeviceEffectConfig& tree,
                                                                    const Scope& scope) {
    const auto* node = find_node(tree, scope);
    if (!node) return std::nullopt;
    return node->audio_device_index;
}

std::expected<std::optional<std::uint64_t>*, std::string> audio_device_index_at(DeviceEffectConfig& tree,
                                                                                 const Scope& scope) {
    return member_at(tree, scope, &EffectNode::audio_device_index);
}

// Power is not consulted, so a scope that is switched off still reports its selected effect here,
// while effective_plan reports "turn_off".
std::optional<EffectiveEffect> effective_effect(const DeviceEffectConfig& tree, std::string_view port,
                                                const Scope& scope) {
    const NodePath path = path_to_device(tree, scope);
    const auto step = effect_step(path);
    if (!step) return std::nullopt;
    const auto& selection = path.nodes[*step]->selection;
    auto params = node_effect_params(selection, *selection.selected);
    // A selection whose params cannot be obtained counts as no effective effect, although a step
    // was found.
    if (!params) return std::nullopt;
    return EffectiveEffect{*selection.selected,  std::move(*params),
                           make_scope_dto(port, scope_at(scope, path.kinds[*step])),
                           selection.selected_at, selection.revision, selection.paused};
}

// For an existing scope this always has a value, since the device node is the last resort.
std::optional<Effective<std::uint8_t>> effective_brightness(const DeviceEffectConfig& tree, std::string_view port,
                                                            const Scope& scope) {
    return effective_value<std::uint8_t>(tree, port, scope, brightness_step,
                                         [](const EffectNode& node) { return node.brightness; });
}

std::optional<Effective<std::uint64_t>> effective_screen_index(const DeviceEffectConfig& tree, std::string_view port,
                                                               const Scope& scope) {
    return effective_value<std::uint64_t>(tree, port, scope, screen_index_step,
                                          [](const EffectNode& node) { return *node.screen_index; });
}

std::optional<Effective<api::ScreenRegion>> effective_screen_region(const DeviceEffectConfig& tree,
                                                                    std::string_view port, const Scope& scope) {
    return effective_value<api::ScreenRegion>(tree, port, scope, screen_region_step,
                                              [](const EffectNode& node) { return node.screen_region; });
}

std::optional<Effective<std::uint64_t>> effective_audio_device_index(const DeviceEffectConfig& tree,
                                                                     std::string_view port, const Scope& scope) {
    return effective_value<std::uint64_t>(tree, port, scope, audio_device_index_step,
                                          [](const EffectNode& node) { return *node.audio_device_index; });
}

// Mixes the sources into the revision with wrapping 64-bit arithmetic. Since they are joined by
// XOR, unchanged sources with revisions 7 and 8 always give different keys. An index of 0
// contributes nothing.
std::uint64_t params_key(std::uint64_t base, std::uint64_t screen_index, const api::ScreenRegion& region,
                         std::uint64_t audio_device_index) {
    std::uint64_t key = base;
    key ^= screen_index * kScreenFactor;
    if (region.kind == api::ScreenRegion::Kind::Custom) {
        std::uint64_t h = region.rect.x;
        // Multiplying before each addition makes position count: x=1, y=2 gives kRectFactor + 2 at
        // this point, while x=2, y=1 gives 2 * kRectFactor + 1.
        h = h * kRectFactor + region.rect.y;
        h = h * kRectFactor + region.rect.width;
        h = h * kRectFactor + region.rect.height;
        // For a rectangle of all zeros h is 0, and the offset still leaves a mark on the key.
        key ^= h * kRegionFactor + kCustomOffset;
    } else {
        key ^= static_cast<std::uint64_t>(region.kind) * kRegionFactor;
    }
    key ^= audio_device_index * kAudioFactor;
    return key;
}

std::optional<PlanHead> effective_plan_head(const UnitNodes& unit, Instant now) {
    return plan_head_of(path_to_device(unit), now);
}

// Copies the stored params, so the result outlives the lock although the head does not. A
// "turn_off" head has no params of its own and ends up with only the three reserved keys.
nlohmann::json plan_params(const PlanHead& head) {
    nlohmann::json params;
    if (head.stored_params)
        params = *head.stored_params;
    else if (!head.turn_off)
        params = default_effect_params(head.effect_id).value_or(nlohmann::json::object());
    // Covers the null left by "turn_off" and any stored value that is not an object, since
    // indexing an array or a number by key would throw.
    if (!params.is_object()) params = nlohmann::json::object();
    // Written last, so the reserved values replace stored entries of the same names.
    params["__screen_index"] = head.screen_index;
    params["__screen_region"] = api::screen_region_to_value(head.screen_region);
    params["__audio_device_index"] = head.audio_device_index;
    return params;
}

std::optional<EffectivePlan> effective_plan(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope,
                                            Instant now) {
    const auto head = plan_head_of(path_to_device(tree, scope), now);
    if (!head) return std::nullopt;
    // The id is copied out of its view and the params are built here, so the plan holds no
    // references into the tree.
    return EffectivePlan{std::string(head->effect_id), make_scope_dto(port, scope_at(scope, head->from)),
                         head->selected_at,           plan_params(*head),
                         head->params_key,            head->paused};
}

// The node at the scope itself is left alone; only those below it are cleared. An unknown output
// is ignored without an error, and a segment has nothing below it.
void clear_descendant_selections(DeviceEffectConfig& tree, const Scope& scope) {
    switch (scope.kind) {
        case Scope::Kind::Device:
            for (auto& output : tree.outputs) {
                clear_selection(output.node.selection);
                for (auto& segment : output.segments) clear_selection(segment.node.selection);
            }
            break;
        case Scope::Kind::Output:
            if (auto* output = tree.find_output(scope.output_id))
                for (auto& segment : output->segments) clear_selection(segment.node.selection);
            break;
        case Scope::Kind::Segment: break;
    }
}

void flip_by_type(api::SegmentType type, bool& flip_horizontal, bool& flip_vertical, bool vertical) {
    switch (type) {
        case api::SegmentType::Single: return;
        case api::SegmentType::Linear:
            // A vertical request leaves both flags of a Linear part as they are. A horizontal one
            // turns horizontal=false, vertical=true into horizontal=true, vertical=false.
            if (!vertical) {
                flip_horizontal = !flip_horizontal;
                flip_vertical = false;
            }
            return;
        case api::SegmentType::Matrix:
        case api::SegmentType::Preset:
            if (vertical)
                flip_vertical = !flip_vertical;
            else
                flip_horizontal = !flip_horizontal;
            return;
    }
}

void normalize_flips(api::SegmentType type, bool& flip_horizontal, bool& flip_vertical) {
    switch (type) {
        case api::SegmentType::Single: flip_horizontal = flip_vertical = false; return;
        case api::SegmentType::Linear: flip_vertical = false; return;
        case api::SegmentType::Matrix:
        case api::SegmentType::Preset: return;
    }
}

// On a segmented output each segment flips by its own type, while the output's own flags and the
// order of the segments stay unchanged.
void flip_output_transform(OutputNode& output, bool vertical) {
    if (is_segmented(output)) {
        for (auto& segment : output.segments)
            flip_by_type(segment.segment_type, segment.flip_horizontal, segment.flip_vertical, vertical);
    } else {
        flip_by_type(output.output_type, output.flip_horizontal, output.flip_vertical, vertical);
    }
}

// Missing targets are reported before any flag changes. A device without outputs succeeds and
// changes nothing.
std::expected<void, std::string> flip_scope_transform(DeviceEffectConfig& tree, const Scope& scope, bool vertical) {
    switch (scope.kind) {
        case Scope::Kind::Device:
            for (auto& output : tree.outputs) flip_output_transform(output, vertical);
            return {};
        case Scope::Kind::Output: {
            auto* output = tree.find_output(scope.output_id);
            if (!output) return std::unexpected(output_not_found(scope.output_id));
            flip_output_transform(*output, vertical);
            return {};
        }
        case Scope::Kind::Segment: {
            auto* output = tree.find_output(scope.output_id);
            if (!output) return std::unexpected(output_not_found(scope.output_id));
            auto* segment = segment_of(*output, scope.segment_id);
            if (!segment) return std::unexpected(segment_not_found(scope.segment_id));
            flip_by_type(segment->segment_type, segment->flip_horizontal, segment->flip_vertical, vertical);
            return {};
        }
    }
    return {};
}

void default_effect_config(DeviceEffectConfig& tree, const std::vector<OutputDescriptor>& outputs, Instant now) {
    std::unordered_map<std::string, OutputNode> old;
    // The key is copied before the output is moved, as a pair builds its first member first. From
    // here until the new list is installed, tree.outputs holds moved-from nodes and must not be
    // searched.
    for (auto& output : tree.outputs) old.emplace(output.id, std::move(output));

    std::vector<OutputNode> next;
    next.reserve(outputs.size());
    for (const auto& descriptor : outputs) {
        OutputNode node;
        if (auto it = old.find(descriptor.id); it != old.end()) {
            // Carries over everything the output had, including nickname, segments, flips and
            // effect settings. Erasing the entry means a second descriptor with the same id starts
            // fresh instead of receiving a moved-from node.
            node = std::move(it->second);
            old.erase(it);
        } else {
            node.id = descriptor.id;
            node.flip_horizontal = descriptor.transform.flip_horizontal;
            node.flip_vertical = descriptor.transform.flip_vertical;
            if (descriptor.default_effect) {
                // A default effect that cannot be selected is only logged, and the output still
                // joins the tree.
                if (auto selected = select_node_effect(node.node.selection, *descriptor.default_effect, now); !selected)
                    VLOG_WARN(kConfigTarget, "Default effect specified by plugin not available",
                              {{"effect_id", *descriptor.default_effect}, {"err", selected.error()}});
            }
        }
        // The descriptor's facts overwrite those of kept outputs too. For a kept output the new
        // default effect is only recorded; its current selection does not change.
        node.name = descriptor.name;
        node.leds_count = descriptor.leds_count;
        node.output_type = descriptor.output_type;
        node.matrix = descriptor.matrix;
        node.capabilities = descriptor.capabilities;
        node.default_effect = descriptor.default_effect;
        // Needs the new output type set above: an output that changes from Matrix to Linear loses
        // its vertical flip here.
        normalize_flips(node.output_type, node.flip_horizontal, node.flip_vertical);
        // Needs the new capabilities and LED count. Segments of 30 and 30 survive on an output of
        // 60, but if it grows to 90 they are all dropped together with their effect settings.
        if (!node.capabilities.editable || segments_total(node) != node.leds_count) node.segments.clear();
        next.push_back(std::move(node));
    }
    // Outputs that no descriptor claimed are discarded with the old map, settings included. The
    // index must be rebuilt right after, because positions may have shifted.
    tree.outputs = std::move(next);
    tree.rebuild_index();
}

// Starting from an empty tree makes every output a new one, so each takes its flips and default
// effect from its descriptor.
DeviceEffectConfig new_effect_config(const std::vector<OutputDescriptor>& outputs, Instant now) {
    DeviceEffectConfig tree;
    default_effect_config(tree, outputs, now);
    return tree;
}

}  // namespace velkora::manager
