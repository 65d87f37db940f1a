/*
 * All-device changes run in two stages: the devices are altered first while the affected ports are
 * collected, then those ports are saved and announced with a single event. Power goes through the
 * scope setter, whereas brightness is edited directly in each device's settings tree. The
 * byte-coded action only picks one of these two routes and drops the returned ports. Code here
 * that needs both locks takes the table's before a device's, and new code must keep that order to
 * avoid a deadlock.
 */
#include "manager/engine/global_actions.hpp"

#include <algorithm>
#include <mutex>

#include "manager/engine/device_views.hpp"
#include "manager/engine/scope_frame.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/inventory.hpp"
#include "manager/node_effects.hpp"

namespace velkora::manager::engine {
namespace {

// The values are the bytes that run_global_action receives from outside, so renumbering them
// changes what existing callers trigger.
enum GlobalAction : std::uint8_t {
    turn_all_lights_on = 0,
    turn_all_lights_off = 1,
    toggle_all_lights = 2,
    increase_all_brightness = 3,
    decrease_all_brightness = 4,
};

// Signed, so that the darker action can pass the same step negated.
constexpr std::int8_t kBrightnessStep = 5;

// With no ports nothing is written or published, so an action that changed nothing leaves no
// trace. Without a sink the files are still saved and only the event is dropped.
void save_and_announce(DeviceManager& manager, const std::vector<std::string>& ports, const SharedSink& sink) {
    for (const auto& port : ports) save_device_config(manager, port);
    if (!ports.empty() && sink) emit_devices_changed(manager, *sink);
}

// True when a change was made.
bool step_brightness(std::uint8_t& brightness, std::int8_t step) {
    // The sum is taken as int: 3 with a step of -5 gives -2 and is clamped to 0, where eight
    // unsigned bits would wrap to 254.
    const int next = std::clamp(static_cast<int>(brightness) + step, 0, 100);
    // A value already at its limit counts as unchanged, so stepping up from 100 causes no save.
    if (next == brightness) return false;
    brightness = static_cast<std::uint8_t>(next);
    return true;
}

// Whether every device is off; stops at the first one that is on. False without devices.
bool every_device_off(DeviceManager& manager) {
    std::lock_guard lock(manager.table.mutex);
    // all_of is true for an empty range, so without this line a toggle with no devices would ask
    // for on.
    if (manager.table.devices.empty()) return false;
    return std::all_of(manager.table.devices.begin(), manager.table.devices.end(), [](const auto& entry) {
        std::lock_guard settings_lock(entry.second.effect_config->mutex);
        return device_is_off(entry.second.effect_config->config);
    });
}

}  // namespace

std::vector<std::string> power_all_devices(DeviceManager& manager, bool off, const SharedSink& sink) {
    std::vector<std::string> switched;
    // The condition runs before the push, so the port is moved out only after set_scope_power has
    // finished reading it.
    for (auto& port : device_ports(manager))
        if (set_scope_power(manager, port, std::nullopt, std::nullopt, off, sink)) switched.push_back(std::move(port));
    return switched;
}

std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off, const SharedSink& sink) {
    auto switched = power_all_devices(manager, off, sink);
    save_and_announce(manager, switched, sink);
    return switched;
}

bool adjust_effect_brightness(DeviceEffectConfig& tree, std::int8_t step) {
    bool changed = step_brightness(tree.node.brightness, step);
    for (auto& output : tree.outputs) {
        // The |= always evaluates its right side; a short-circuiting || would stop stepping nodes
        // after the first change. Segments are tested on their own, even when their output is
        // skipped.
        if (has_known_selection(output.node.selection)) changed |= step_brightness(output.node.brightness, step);
        for (auto& segment : output.segments)
            if (has_known_selection(segment.node.selection)) changed |= step_brightness(segment.node.brightness, step);
    }
    return changed;
}

std::vector<std::string> adjust_all_brightness(DeviceManager& manager, std::int8_t step, const SharedSink& sink) {
    const auto ports = device_ports(manager);
    std::vector<std::string> changed;
    {
        // Holding the table lock over the whole loop keeps the found entries valid. The block ends
        // before the saves, which therefore run without it.
        std::lock_guard lock(manager.table.mutex);
        for (const auto& port : ports) {
            auto it = manager.table.devices.find(port);
            if (it == manager.table.devices.end()) continue;  // gone in between
            std::lock_guard settings_lock(it->second.effect_config->mutex);
            if (adjust_effect_brightness(it->second.effect_config->config, step)) changed.push_back(port);
        }
    }
    save_and_announce(manager, changed, sink);
    return changed;
}

void run_global_action(DeviceManager& manager, std::uint8_t action, const SharedSink& sink) {
    switch (action) {
        case turn_all_lights_off: (void)set_all_devices_power(manager, true, sink); return;
        // The check lets go of its locks before the switching starts, so the choice rests on a
        // snapshot. With one of three devices lit it returns false, and all three are switched
        // off.
        case toggle_all_lights: (void)set_all_devices_power(manager, !every_device_off(manager), sink); return;
        case increase_all_brightness: (void)adjust_all_brightness(manager, kBrightnessStep, sink); return;
        case decrease_all_brightness:
            (void)adjust_all_brightness(manager, static_cast<std::int8_t>(-kBrightnessStep), sink);
            return;
        case turn_all_lights_on:
        default: (void)set_all_devices_power(manager, false, sink); return;
    }
}

std::vector<ActiveEffectUsage> collect_active_effect_usages(DeviceManager& manager) {
    std::vector<ActiveEffectUsage> usages;
    // Read once, so that all durations in the list are measured against the same moment.
    const Instant now = manager.now();
    std::lock_guard lock(manager.table.mutex);
    for (const auto& [port, device] : manager.table.devices) {
        std::lock_guard settings_lock(device.effect_config->mutex);
        const auto& tree = device.effect_config->config;
        auto add = [&](const EffectNode& node, std::string scope_key) {
            // The dereference of the selected effect below relies on this test.
            if (!has_known_selection(node.selection)) return;
            usages.push_back({port, device.device_id, *node.selection.selected, std::move(scope_key),
                              detail::whole_seconds_since(node.selection.selected_at, now)});
        };
        add(tree.node, "device");
        for (const auto& output : tree.outputs) {
            add(output.node, "output:" + output.id);
            for (const auto& segment : output.segments) add(segment.node, "segment:" + output.id + ":" + segment.id);
        }
    }
    return usages;
}

}  // namespace velkora::manager::engine
