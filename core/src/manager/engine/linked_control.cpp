/*
 * Copies what one scope is showing to the device scope of other devices. The source is first read
 * into a self-contained state, which is then replayed on each target through the ordinary scope
 * setters, so changing a target cannot alter the values still to be copied. Callers can spread the
 * full state to all devices, spread brightness alone, or bring newly arrived devices in line with
 * one that was already there.
 */
#include "manager/engine/linked_control.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "manager/engine/device_views.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/inventory.hpp"

namespace velkora::manager::engine {
namespace {

constexpr std::string_view kLinkedControlTarget = "core_lib::manager::engine";

// Starting from an explicit object makes an empty set of values become {} rather than null.
nlohmann::json params_object(const api::EffectParamValues& values) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values) object[key] = value;
    return object;
}

}  // namespace

// Gives a complete state or none. The device, screen and audio lookups are separate calls, so each
// result is checked in case the device disappears between them. A scope without an effective
// effect is no source.
std::optional<LinkedSourceState> linked_source_state(DeviceManager& manager, std::string_view port,
                                                     const OptionalId& output_id, const OptionalId& segment_id) {
    auto device = get_device(manager, port);
    if (!device) return std::nullopt;
    auto view = find_scope_view(*device, output_id, segment_id);
    if (!view || !view->mode.effective_effect_id) return std::nullopt;
    auto screen = get_scope_screen_state(manager, port, output_id, segment_id);
    if (!screen) return std::nullopt;
    auto audio = get_scope_audio_device_state(manager, port, output_id, segment_id);
    if (!audio) return std::nullopt;

    LinkedSourceState state;
    state.effect_id = *view->mode.effective_effect_id;
    // Without parameters the field stays unset, and sync_linked_effect then leaves the target's
    // parameters alone.
    if (view->mode.effective_params) state.params = params_object(*view->mode.effective_params);
    state.brightness = view->effective_brightness;
    state.paused = view->mode.effective_is_paused;
    state.screen_index = screen->effective_index;
    state.screen_region = screen->effective_region;
    state.audio_device_index = audio->effective_index;
    return state;
}

// One port's failure does not stop the others. Only a failed effect selection abandons a port; the
// results of the other setters are not reported.
void sync_linked_effect(DeviceManager& manager, const LinkedSourceState& state, const std::vector<std::string>& ports,
                        const SharedSink& sink) {
    const OptionalId none;
    for (const auto& port : ports) {
        (void)set_scope_power(manager, port, none, none, false, sink);
        // After a refusal the source's remaining settings are not applied, since they belong with
        // an effect the target did not take, and the port is not saved here.
        if (auto selected = set_scope_effect(manager, port, none, none, state.effect_id, sink); !selected) {
            VLOG_WARN(kLinkedControlTarget, "failed to sync linked effect", {{"port", port}, {"err", selected.error()}});
            continue;
        }
        // The update names no effect, so it has to follow the selection above.
        if (state.params && !state.params->empty())
            (void)update_scope_effect_params(manager, port, none, none, *state.params);
        (void)set_scope_brightness(manager, port, none, none, state.brightness);
        (void)set_scope_mode_paused(manager, port, none, none, state.paused, sink);
        (void)set_scope_screen_index(manager, port, none, none, state.screen_index, sink);
        // The region setter is given no sink, so the runner is refreshed separately, and only once
        // the region was accepted.
        if (set_scope_screen_region(manager, port, none, none, state.screen_region))
            (void)refresh_runner_state(manager, port, sink);
        (void)set_scope_audio_device_index(manager, port, none, none, state.audio_device_index, sink);
        // Saved once after all the setters, so the file is not rewritten for each value.
        save_device_config(manager, port);
    }
}

// The source's own port is not filtered out: when the source is a segment, its state is also
// applied to the device scope of the device it belongs to.
void sync_linked_scopes(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                        const OptionalId& segment_id, const SharedSink& sink) {
    const auto state = linked_source_state(manager, port, output_id, segment_id);
    if (!state) return;
    sync_linked_effect(manager, *state, device_ports(manager), sink);
}

// Reads the view directly instead of using linked_source_state, so brightness can be spread even
// when the source has no effect.
void sync_linked_brightness(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                            const OptionalId& segment_id) {
    auto device = get_device(manager, port);
    if (!device) return;
    const auto view = find_scope_view(*device, output_id, segment_id);
    if (!view) return;
    const OptionalId none;
    for (const auto& target : device_ports(manager))
        if (set_scope_brightness(manager, target, none, none, view->effective_brightness))
            save_device_config(manager, target);
}

void sync_linked_new_device(DeviceManager& manager, const std::vector<std::string>& new_ports, const SharedSink& sink) {
    if (new_ports.empty()) return;
    const auto devices = engine::get_devices(manager);
    // Takes the first device that is not new and has an effect. Excluding the new ports keeps an
    // arriving device from serving as the model for itself or the others.
    auto source = std::find_if(devices.begin(), devices.end(), [&](const api::DeviceDto& device) {
        return std::find(new_ports.begin(), new_ports.end(), device.port) == new_ports.end() &&
               device.mode.effective_effect_id.has_value();
    });
    if (source == devices.end()) return;
    // The device list is a snapshot, so the full state is looked up again and may be gone by now.
    const auto state = linked_source_state(manager, source->port, std::nullopt, std::nullopt);
    if (!state) return;
    sync_linked_effect(manager, *state, new_ports, sink);
}

}  // namespace velkora::manager::engine
