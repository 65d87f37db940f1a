/*
 * Each setter here packs its change to the settings tree into a callback and hands it to
 * with_scope_then_runner, which supplies the tree and the resolved scope and afterwards brings the
 * runner up to date. An error returned by the callback ends the operation before the runner step.
 * The callbacks find the node to change through node_at_scope, set_power_at or the index
 * accessors. Effect changes compare the effect in force before and after the edit, so the two
 * readings must enclose every change to the tree.
 */
#include "manager/engine/scope_setters.hpp"

#include "manager/engine/scope_frame.hpp"
#include "manager/node_effects.hpp"

namespace velkora::manager::engine {
namespace {

using detail::with_scope_then_runner;
using Done = std::expected<void, std::string>;

// Both refusals of set_scope_mode_paused use this one text, so a caller sees no difference between
// no effect in force and a holder without a known selection.
std::string no_active_effect() { return "No active effect in this scope hierarchy"; }

// Stores one optional index of the scope's node.
template <class Slot>
Done set_index(DeviceManager& manager, std::string_view port, const OptionalId& output_id, const OptionalId& segment_id,
               std::optional<std::uint64_t> index, const SharedSink& sink, Slot slot_of) {
    // The screen and audio setters differ only in slot_of, which turns the tree and scope into a
    // pointer to the optional to overwrite. An empty index is stored as such, which removes the
    // scope's own choice.
    return with_scope_then_runner(manager, port, output_id, segment_id, sink,
                                  [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
                                      auto slot = slot_of(tree, scope);
                                      // A scope whose slot cannot be found fails here, before
                                      // anything is written.
                                      if (!slot) return std::unexpected(std::move(slot.error()));
                                      **slot = index;
                                      return {};
                                  });
}

}  // namespace

Done set_scope_power(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                     const OptionalId& segment_id, bool off, const SharedSink& sink) {
    return with_scope_then_runner(manager, port, output_id, segment_id, sink,
                                  [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) {
                                      // The clock is read inside the callback, so a switch-off is
                                      // stamped with the moment of the change and not with the
                                      // time spent waiting for locks.
                                      return set_power_at(tree, scope, off, manager.now());
                                  });
}

Done set_scope_effect(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                      const OptionalId& segment_id, const std::optional<std::string>& effect_id,
                      const SharedSink& sink) {
    return with_scope_then_runner(
        manager, port, output_id, segment_id, sink,
        [&](LogicalDevice& device, DeviceEffectConfig& tree, const Scope& scope) -> Done {
            // One instant serves as the new selection time, the power stamp and the end of the
            // usage period, so the three agree.
            const Instant now = manager.now();
            // This has to be read before the selection is edited, because it supplies both the
            // selection time to keep and the usage that may end.
            const auto before = effective_effect(tree, port, scope);
            auto node = node_at_scope(tree, scope);
            if (!node) return std::unexpected(std::move(node.error()));
            EffectSelection& selection = (*node)->selection;
            if (!effect_id) {
                // Dropping the selection leaves the nodes below and the power flags as they are;
                // only choosing an effect touches those.
                clear_selection(selection);
            } else {
                // The effect already in effect here keeps running from when it was selected.
                const bool same = before && before->effect_id == *effect_id && before->selected_at;
                // If X was selected at the device at second 100 and is now selected at a segment
                // following it at second 160, the segment stores 100 and X runs on. Another effect
                // would store 160. A refused id returns here, before descendants or power are
                // changed.
                if (auto selected = select_node_effect(selection, *effect_id, same ? *before->selected_at : now);
                    !selected)
                    return selected;
                // This comes after the selection has been accepted, so an unknown effect id cannot
                // wipe the choices made further down.
                clear_descendant_selections(tree, scope);
                if (auto on = set_power_at(tree, scope, false, now); !on) return on;
            }
            // Read again from the tree, since after a cleared selection the effect in force may
            // come from an ancestor.
            const auto after = effective_effect(tree, port, scope);
            // Both the id and the selection time must match for the effect to count as still
            // running. Choosing the same effect again keeps both and reports nothing, while
            // falling back to a parent's selection of the same effect made at another time does
            // report an end.
            if (before && (!after || after->effect_id != before->effect_id || after->selected_at != before->selected_at))
                manager.services.telemetry->effect_usage_ended(device.device_id, before->effect_id,
                                                               detail::whole_seconds_since(before->selected_at, now),
                                                               detail::scope_level(scope), "switch");
            return {};
        });
}

Done set_scope_mode_paused(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                           const OptionalId& segment_id, bool paused, const SharedSink& sink) {
    return with_scope_then_runner(manager, port, output_id, segment_id, sink,
                                  [&](LogicalDevice&, DeviceEffectConfig& tree, const Scope& scope) -> Done {
                                      // The effect in force also tells which node it comes from,
                                      // and that node is the one to be paused. Pausing a segment
                                      // that follows the device therefore pauses the device's
                                      // selection, and with it the other scopes that follow it.
                                      const auto effective = effective_effect(tree, port, scope);
                                      if (!effective) return std::unexpected(no_active_effect());
                                      // The node that holds the selection: the scope or the ancestor it follows.
                                      auto holder = node_at_scope(tree, detail::scope_of(effective->effective_from));
                                      if (!holder) return std::unexpected(std::move(holder.error()));
                                      EffectSelection& selection = (*holder)->selection;
                                      if (!has_known_selection(selection)) return std::unexpected(no_active_effect());
                                      // Resuming works whether or not pause mode is enabled. With
                                      // the mode disabled, a request to pause yields false and so
                                      // clears a pause stored earlier.
                                      const bool value = paused && pause_mode_enabled(manager);
                                      // The revision counts real changes only: pausing a paused
                                      // effect leaves it alone and still succeeds.
                                      if (selection.paused != value) {
                                          selection.paused = value;
                                          ++selection.revision;
                                      }
                                      return {};
                                  });
}

Done set_scope_screen_index(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                            const OptionalId& segment_id, std::optional<std::uint64_t> screen_index,
                            const SharedSink& sink) {
    // Only the accessor is specific to screens; scope lookup, storing and the runner step are
    // shared with the audio setter through set_index.
    return set_index(manager, port, output_id, segment_id, screen_index, sink,
                     [](DeviceEffectConfig& tree, const Scope& scope) { return screen_index_at(tree, scope); });
}

Done set_scope_audio_device_index(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                                  const OptionalId& segment_id, std::optional<std::uint64_t> audio_device_index,
                                  const SharedSink& sink) {
    // As with screens, the index is stored without a check here that such a device exists.
    return set_index(manager, port, output_id, segment_id, audio_device_index, sink,
                     [](DeviceEffectConfig& tree, const Scope& scope) { return audio_device_index_at(tree, scope); });
}

}  // namespace velkora::manager::engine
