/*
 * Each request here names one scope of a device, and its settings tree is read or changed under
 * the table lock and then the settings lock, which with_scope or with_device_tree takes before
 * running the body. The bodies find the node for the scope and then answer from it, write to it,
 * or return an error text. Scope setters that need a selected effect differ in how they treat a
 * node without one: some refuse, while the params update first gives the node its parent's effect.
 * None of these functions goes through with_scope_then_runner, so runners are neither started nor
 * retired here. Power is the exception in form: set_power_at works on a tree handed to it and
 * takes no lock.
 */
#include "manager/engine/scope_operations.hpp"

#include <fmt/format.h>

#include "manager/effect_catalog.hpp"
#include "manager/engine/scope_frame.hpp"
#include "manager/node_effects.hpp"
#include "manager/output_layout.hpp"

namespace velkora::manager::engine {
namespace {

using detail::with_device_tree;
using detail::with_scope;
using Done = std::expected<void, std::string>;

std::string scope_not_found() { return "Scope not found"; }

// Calls switch_power only when the flag really changes. A second "off" at a later instant
// therefore leaves the power state, and whatever was recorded at the first switch, as it was.
void set_off_flag(PowerState& power, bool off, Instant now) {
    if (power.off != off) switch_power(power, off, now);
}

// An output with segments keeps its power in the segments, and its own flag is cleared whichever
// way it is switched. With three segments, "off" leaves the output's flag false and the three
// segment flags true, so a flag set while the output had no segments does not linger.
void set_output_power(OutputNode& output, bool off, Instant now) {
    if (!is_segmented(output)) {
        set_off_flag(output.node.power, off, now);
        return;
    }
    set_off_flag(output.node.power, false, now);
    for (auto& segment : output.segments) set_off_flag(segment.node.power, off, now);
}

}  // namespace

Done set_scope_brightness(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                          const OptionalId& segment_id, std::uint8_t brightness) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
                          // The device scope has no parent to follow, so it takes a brightness
                          // even with no effect selected.
                          if (scope.kind != Scope::Kind::Device) {
                              const EffectNode* node = find_node(tree, scope);
                              // A scope without a node passes this check and is left to
                              // brightness_at, whose error is then the one returned.
                              if (node && !has_known_selection(node->selection))
                                  return std::unexpected(
                                      std::string("Brightness is following parent mode at this scope"));
                          }
                          // On success the slot points into the tree, so it may be used only
                          // inside this body, while the locks are held.
                          auto slot = brightness_at(tree, scope);
                          if (!slot) return std::unexpected(std::move(slot.error()));
                          **slot = brightness;
                          return {};
                      });
}

// Unlike brightness, a region is accepted at a scope that has no effect selected and follows its
// parent.
Done set_scope_screen_region(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                             const OptionalId& segment_id, const api::ScreenRegion& region) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
                          auto slot = screen_region_at(tree, scope);
                          if (!slot) return std::unexpected(std::move(slot.error()));
                          **slot = region;
                          return {};
                      });
}

// Changes params at a scope, which makes a following scope independent: if a segment inherits its
// output's effect, the update first selects that same effect on the segment and then merges the
// params there, leaving the output's own params alone.
Done update_scope_effect_params(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                                const OptionalId& segment_id, const nlohmann::json& params) {
    // with_scope builds the scope again. Doing it here as well puts a bad id ahead of bad params:
    // a request with both wrong gets the id error.
    if (auto scope = scope_from_request(output_id, segment_id); !scope) return std::unexpected(std::move(scope.error()));
    if (!params.is_object()) return std::unexpected(std::string(kParamsNotObjectError));
    return with_scope(
        manager, port, output_id, segment_id, [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
            // Covers an effect set here or inherited. Without one there is no effect to validate
            // the params against.
            auto effective = effective_effect(tree, port, scope);
            if (!effective) return std::unexpected(std::string("No active effect in this scope hierarchy"));
            auto node = effect_node_at(tree, scope);
            if (!node) return std::unexpected(std::move(node.error()));
            EffectSelection& selection = **node;
            const bool own = has_known_selection(selection);
            // The node's own effect comes first, and the inherited one is used only when the node
            // has no known selection.
            const std::string target = own ? *selection.selected : effective->effect_id;
            // Checked before anything changes, so that a refused update leaves the node as it was.
            auto validated = effect_catalog()->validate_effect_params(target, params);
            if (!validated) return std::unexpected(std::move(validated.error()));
            if (!own) {
                // The node stops following its parent: it takes the parent's effect as its own,
                // from the moment the parent selected it, so the running effect does not restart.
                if (auto selected = select_node_effect(selection, target, effective->selected_at.value_or(manager.now()));
                    !selected)
                    return selected;
            }
            // Merges the validated result, not the params as the request gave them.
            return merge_node_effect_params(selection, target, *validated);
        });
}

// Resets only an effect selected at this very scope. A following scope is refused, so the reset
// neither reaches up to the parent's params nor gives the scope an effect of its own, as an update
// would.
Done reset_scope_effect_params(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                               const OptionalId& segment_id) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
                          EffectSelection* node = find_effect_node(tree, scope);
                          if (!node || !has_known_selection(*node))
                              return std::unexpected(std::string("Current scope is following parent mode"));
                          return reset_node_effect_params(*node, *node->selected);
                      });
}

Done flip_scope_layout(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                       const OptionalId& segment_id, bool vertical) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) {
                          return flip_scope_transform(tree, scope, vertical);
                      });
}

// Reports the scope's own choice beside the one in effect. The two differ when the effective value
// comes from another scope, which effective_from then names for the index.
std::expected<api::ScreenStateDto, std::string> get_scope_screen_state(DeviceManager& manager, std::string_view port,
                                                                       const OptionalId& output_id,
                                                                       const OptionalId& segment_id) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree,
                          const Scope& scope) -> std::expected<api::ScreenStateDto, std::string> {
                          // The lookup of the scope's own index also serves as the test that the
                          // scope exists.
                          auto own = node_screen_index(tree, scope);
                          if (!own) return std::unexpected(scope_not_found());
                          api::ScreenStateDto state;
                          state.selected_index = *own;
                          // When nothing is effective, the index fields keep the defaults of a
                          // fresh DTO.
                          if (auto effective = effective_screen_index(tree, port, scope)) {
                              state.effective_index = effective->value;
                              state.effective_from = std::move(effective->effective_from);
                          }
                          state.selected_region = node_screen_region(tree, scope).value_or(api::ScreenRegion{});
                          // Only the region's value is passed on; effective_from above belongs to
                          // the screen index alone.
                          if (auto effective = effective_screen_region(tree, port, scope))
                              state.effective_region = effective->value;
                          return state;
                      });
}

std::expected<api::AudioDeviceStateDto, std::string> get_scope_audio_device_state(DeviceManager& manager,
                                                                                  std::string_view port,
                                                                                  const OptionalId& output_id,
                                                                                  const OptionalId& segment_id) {
    return with_scope(manager, port, output_id, segment_id,
                      [&](LogicalDevice&, DeviceEffectConfig& tree,
                          const Scope& scope) -> std::expected<api::AudioDeviceStateDto, std::string> {
                          auto own = node_audio_device_index(tree, scope);
                          if (!own) return std::unexpected(scope_not_found());
                          api::AudioDeviceStateDto state;
                          state.selected_index = *own;
                          // Set before the lookup, so the answer holds the default device when no
                          // scope yields an effective one.
                          state.effective_index = kDefaultAudioDeviceIndex;
                          if (auto effective = effective_audio_device_index(tree, port, scope)) {
                              state.effective_index = effective->value;
                              state.effective_from = std::move(effective->effective_from);
                          }
                          return state;
                      });
}

// The nickname is normalised before any lock is taken, so a rejected one gives its own error even
// when the port is unknown.
Done set_output_nickname(DeviceManager& manager, std::string_view port, std::string_view output_id,
                         const std::optional<std::string>& nickname) {
    auto normalized = normalize_nickname(nickname);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    return with_device_tree(manager, port, [&](LogicalDevice&, DeviceEffectConfig& tree) -> Done {
        OutputNode* output = tree.find_output(output_id);
        if (!output) return std::unexpected(std::string("Output not found"));
        output->nickname = std::move(*normalized);
        return {};
    });
}

// Replaces an output's segments as all or nothing across the tree and the controller. Going from
// 60 LEDs to definitions totalling 80, the tree takes 80 first and the controller is then asked
// for 80; if either the layout or the controller refuses, the tree returns to 60 with its old
// segments.
Done set_output_segments(DeviceManager& manager, std::string_view port, std::string_view output_id,
                         std::vector<api::SegmentDefinition> segments) {
    return with_device_tree(manager, port, [&](LogicalDevice& device, DeviceEffectConfig& tree) -> Done {
        // A copy of the whole tree, taken before the first change. Restoring it replaces the
        // outputs, so the output pointer must not be used after a rollback; both rollback paths go
        // straight to a return.
        DeviceEffectConfig before = tree;
        OutputNode* output = tree.find_output(output_id);
        if (!output) return std::unexpected(fmt::format("Output '{}' not found", output_id));
        if (!output->capabilities.editable) return std::unexpected(fmt::format("Output '{}' is not editable", output_id));
        const std::uint64_t old_count = output->leds_count;
        // Taken before the definitions are moved into validate_output_layout below.
        const std::uint64_t total = segment_definitions_total(segments);
        output->leds_count = total;
        if (auto installed = validate_output_layout(*output, std::move(segments)); !installed) {
            tree = std::move(before);
            return installed;
        }
        // Redistributing the same number of LEDs among segments changes the tree only, and the
        // controller is not called.
        if (total == old_count) return {};
        const std::string id(output_id);
        // Runs with the table and settings locks still held, so no other request sees the new
        // count before the controller has answered.
        auto applied = active_controller(device).controller->with([&](Controller& controller) -> ControllerResult {
            auto set = controller.set_output_led_count(id, total);
            // Recorded only once the controller has accepted the count, so a refused count never
            // becomes the one an edit preview restores.
            if (set) manager.edit_previews->set_edit_preview_restore_count(port, id, total);
            return set;
        });
        if (!applied) tree = std::move(before);
        return applied;
    });
}

// The caller must hold the tree's lock. Power is stored at the lowest nodes: switching off a
// device with one plain output and one of two segments sets three flags, the plain output's and
// both segments', and clears those of the device and the segmented output.
Done set_power_at(DeviceEffectConfig& tree, const Scope& scope, bool off, Instant now) {
    switch (scope.kind) {
        case Scope::Kind::Device:
            if (tree.outputs.empty()) {
                // Without outputs the device node is where its power is stored.
                set_off_flag(tree.node.power, off, now);
                return {};
            }
            // Cleared even when switching off, since the outputs now carry the state and each can
            // later be switched on by itself.
            set_off_flag(tree.node.power, false, now);
            for (auto& output : tree.outputs) set_output_power(output, off, now);
            return {};
        case Scope::Kind::Output: {
            OutputNode* output = tree.find_output(scope.output_id);
            if (!output) return std::unexpected(fmt::format("Output '{}' not found", scope.output_id));
            set_output_power(*output, off, now);
            return {};
        }
        // Touches this segment alone; the flags of its output and of its sibling segments stay as
        // they are.
        case Scope::Kind::Segment: {
            auto node = node_at_scope(tree, scope);
            if (!node) return std::unexpected(std::move(node.error()));
            set_off_flag((*node)->power, off, now);
            return {};
        }
    }
    return {};
}

}  // namespace velkora::manager::engine
