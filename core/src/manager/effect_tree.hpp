#pragma once
// The effect-settings tree of one device: the device node, one node per output of the active
// controller and one per segment of an output. Every node holds the selected effect with its
// parameters, pause, power, brightness and the screen and audio sources; outputs and segments
// also hold their layout. A node that selects nothing follows its parent; the effective lookups
// walk from a scope towards the device and name the node that supplied the value.
//
// The tree lives behind the mutex of its `SharedEffectConfig` (shared by the logical device and
// its runner); every function here expects the caller to hold that mutex and takes no lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "manager/controller.hpp"
#include "util/clock.hpp"

namespace velkora::manager {

using Instant = util::SteadyTime;

// The target of a setting inside one device. Ids are compared as exact bytes.
struct Scope {
    enum class Kind : std::uint8_t { Device, Output, Segment };
    Kind kind = Kind::Device;
    std::string output_id;   // Output and Segment
    std::string segment_id;  // Segment

    static Scope device() { return {}; }
    static Scope output(std::string id) { return {Kind::Output, std::move(id), {}}; }
    static Scope segment(std::string output, std::string segment) {
        return {Kind::Segment, std::move(output), std::move(segment)};
    }
    bool operator==(const Scope&) const = default;
};

// Output and segment ids as a request gives them; a segment id without an output id fails with
// "Invalid scope: segment_id requires output_id".
std::expected<Scope, std::string> scope_from_request(const std::optional<std::string>& output_id,
                                                     const std::optional<std::string>& segment_id);

struct EffectSelection {
    std::optional<std::string> selected;  // none: follows the parent
    std::optional<Instant> selected_at;
    std::map<std::string, nlohmann::json> params;  // effect id -> stored params object
    std::uint64_t revision = 0;                    // wraps
    bool paused = false;
};

struct PowerState {
    std::optional<Instant> off_since;
    std::uint64_t revision = 0;
    bool off = false;
};

// Sets the off flag, counts the change and stamps the time (off) or clears it (on).
void switch_power(PowerState& power, bool off, Instant now);

struct EffectNode {
    std::optional<std::uint64_t> screen_index;
    std::optional<std::uint64_t> audio_device_index;
    EffectSelection selection;
    PowerState power;
    api::ScreenRegion screen_region;  // below the device, "full" means not set here
    std::uint8_t brightness = 100;
};

struct SegmentNode {
    std::string id;
    std::string name;
    api::SegmentType segment_type = api::SegmentType::Linear;
    std::uint64_t leds_count = 0;
    std::optional<api::MatrixMap> matrix;
    std::optional<std::string> image_url;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    EffectNode node;
};

struct OutputNode {
    std::string id;
    std::string name;
    std::optional<std::string> nickname;
    std::vector<SegmentNode> segments;
    std::optional<api::MatrixMap> matrix;
    api::OutputCapabilities capabilities;
    std::optional<std::string> default_effect;
    std::uint64_t leds_count = 0;
    api::SegmentType output_type = api::SegmentType::Linear;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    EffectNode node;
};

// Lets the output index be searched with a string_view without building a string.
struct OutputIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

struct DeviceEffectConfig {
    EffectNode node;
    std::optional<std::string> nickname;
    std::vector<OutputNode> outputs;  // in the controller's output order
    std::unordered_map<std::string, std::size_t, OutputIdHash, std::equal_to<>> output_index;

    OutputNode* find_output(std::string_view id);
    const OutputNode* find_output(std::string_view id) const;
    void rebuild_index();
};

class RunnerCallWatch;

// The tree with its lock, as the logical device and its runner share it.
struct SharedEffectConfig {
    std::mutex mutex;
    DeviceEffectConfig config;
    // Counts the changes that the scope setters make (effect, power, pause, screen and audio
    // selections), each before the mutex goes.
    std::atomic<std::uint64_t> generation{0};
    // The effect calls of the runners that render the tree (one, or two while one ends), each
    // entered for its runner's life.
    std::vector<RunnerCallWatch*> call_watches;

    // A setter's change, made under the mutex (still held): counted, and an effect call in
    // progress whose effect its unit no longer chooses is to end once it outlasts its grace.
    void changed();
};

// Editable, with segments whose LED counts add up exactly to the output's.
bool is_segmented(const OutputNode& output);
// LED counts add up saturating at the greatest count, so that no list of segments wraps round to
// a small total.
inline std::uint64_t add_led_counts(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
std::uint64_t segments_total(const OutputNode& output);

// What the runner renders for one render unit in one frame.
struct EffectivePlan {
    std::string effect_id;
    api::ScopeDto effective_from;
    std::optional<Instant> selected_at;
    nlohmann::json params;  // object, with the reserved "__" parameters
    std::uint64_t params_key = 0;
    bool paused = false;
};

struct EffectiveEffect {
    std::string effect_id;
    nlohmann::json params;
    api::ScopeDto effective_from;
    std::optional<Instant> selected_at;
    std::uint64_t revision = 0;
    bool paused = false;
};

template <class T>
struct Effective {
    T value;
    api::ScopeDto effective_from;
};

inline constexpr std::uint64_t kDefaultAudioDeviceIndex = 4294967295u;

// A device with one output is that output; a segment that is its output's only segment is that
// output; everything else stays as it is.
Scope normalize_scope(const Scope& scope, const DeviceEffectConfig& tree);
api::ScopeDto make_scope_dto(std::string_view port, const Scope& scope);

// Node lookups: the optional ones answer none for a missing output or segment, the "_at" ones
// "Output '<id>' not found" / "Segment '<id>' not found".
EffectSelection* find_effect_node(DeviceEffectConfig& tree, const Scope& scope);
const EffectSelection* find_effect_node(const DeviceEffectConfig& tree, const Scope& scope);
std::expected<EffectSelection*, std::string> effect_node_at(DeviceEffectConfig& tree, const Scope& scope);
PowerState* find_power_state(DeviceEffectConfig& tree, const Scope& scope);
const PowerState* find_power_state(const DeviceEffectConfig& tree, const Scope& scope);
std::optional<std::uint8_t> node_brightness(const DeviceEffectConfig& tree, const Scope& scope);
std::expected<std::uint8_t*, std::string> brightness_at(DeviceEffectConfig& tree, const Scope& scope);
// Outer none: the scope is missing; inner: the node's own index.
std::optional<std::optional<std::uint64_t>> node_screen_index(const DeviceEffectConfig& tree, const Scope& scope);
std::expected<std::optional<std::uint64_t>*, std::string> screen_index_at(DeviceEffectConfig& tree, const Scope& scope);
std::optional<api::ScreenRegion> node_screen_region(const DeviceEffectConfig& tree, const Scope& scope);
std::expected<api::ScreenRegion*, std::string> screen_region_at(DeviceEffectConfig& tree, const Scope& scope);
std::optional<std::optional<std::uint64_t>> node_audio_device_index(const DeviceEffectConfig& tree, const Scope& scope);
std::expected<std::optional<std::uint64_t>*, std::string> audio_device_index_at(DeviceEffectConfig& tree,
                                                                                 const Scope& scope);
// The node at the scope, for change; "Output '<id>' not found" / "Segment '<id>' not found".
std::expected<EffectNode*, std::string> node_at_scope(DeviceEffectConfig& tree, const Scope& scope);
// Any node, for operations that change more than one setting.
EffectNode* find_node(DeviceEffectConfig& tree, const Scope& scope);
const EffectNode* find_node(const DeviceEffectConfig& tree, const Scope& scope);

// Effective values (none: nothing effective, or the scope does not exist).
std::optional<EffectiveEffect> effective_effect(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope);
std::optional<Effective<std::uint8_t>> effective_brightness(const DeviceEffectConfig& tree, std::string_view port,
                                                            const Scope& scope);
std::optional<Effective<std::uint64_t>> effective_screen_index(const DeviceEffectConfig& tree, std::string_view port,
                                                               const Scope& scope);
std::optional<Effective<api::ScreenRegion>> effective_screen_region(const DeviceEffectConfig& tree,
                                                                    std::string_view port, const Scope& scope);
std::optional<Effective<std::uint64_t>> effective_audio_device_index(const DeviceEffectConfig& tree,
                                                                     std::string_view port, const Scope& scope);
// "turn_off" when the scope's own node is off, else the effective effect, with the reserved
// parameters "__screen_index", "__screen_region" and "__audio_device_index" added.
std::optional<EffectivePlan> effective_plan(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope,
                                            Instant now);
// The key of a plan whose revision is `base`, for the given screen and audio sources.
std::uint64_t params_key(std::uint64_t base, std::uint64_t screen_index, const api::ScreenRegion& region,
                         std::uint64_t audio_device_index);

// The nodes of one render unit, from the unit up to the device: a segment (none for a whole
// output), its output and the device node.
struct UnitNodes {
    const EffectNode* segment = nullptr;
    const EffectNode* output = nullptr;
    const EffectNode* device = nullptr;
};

// A plan without its params object: what the runner compares in every frame without copying
// anything. It points into the tree and is valid only while the tree's lock is held.
struct PlanHead {
    std::string_view effect_id;
    std::optional<Instant> selected_at;
    const nlohmann::json* stored_params = nullptr;  // none: the effect's defaults ("turn_off": none)
    bool turn_off = false;
    bool paused = false;
    Scope::Kind from = Scope::Kind::Device;  // the node the plan comes from
    std::uint64_t params_key = 0;
    std::uint64_t screen_index = 0;
    api::ScreenRegion screen_region;
    std::uint64_t audio_device_index = kDefaultAudioDeviceIndex;
    std::uint8_t brightness = 100;  // the unit's effective brightness
};

// The same decisions as `effective_plan` (and `effective_brightness`), for a unit given by its
// nodes.
std::optional<PlanHead> effective_plan_head(const UnitNodes& unit, Instant now);
// The plan's params object with the reserved parameters; under the tree's lock.
nlohmann::json plan_params(const PlanHead& head);

// The node follows its parent from now on: a selection is dropped (counting the revision) and it
// is no longer paused. Stored params stay.
void clear_selection(EffectSelection& selection);
// Makes every node below the scope follow it (selections cleared, paused flags reset).
void clear_descendant_selections(DeviceEffectConfig& tree, const Scope& scope);

// Flips by segment type: Single never; Linear only horizontally (a horizontal flip also clears
// the vertical flag); Matrix and Preset on either axis.
void flip_by_type(api::SegmentType type, bool& flip_horizontal, bool& flip_vertical, bool vertical);
void flip_output_transform(OutputNode& output, bool vertical);
std::expected<void, std::string> flip_scope_transform(DeviceEffectConfig& tree, const Scope& scope, bool vertical);
// The flags a node of this type keeps: Single none, Linear the horizontal one, Matrix and Preset both.
void normalize_flips(api::SegmentType type, bool& flip_horizontal, bool& flip_vertical);

// Brings the tree in line with the controller's outputs, keeping the settings of outputs that
// still exist; new outputs select their default effect.
void default_effect_config(DeviceEffectConfig& tree, const std::vector<OutputDescriptor>& outputs, Instant now);
// A fresh tree for the outputs.
DeviceEffectConfig new_effect_config(const std::vector<OutputDescriptor>& outputs, Instant now);

}  // namespace velkora::manager
