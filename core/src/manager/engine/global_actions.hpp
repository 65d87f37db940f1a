#pragma once
// What acts on every device at once: switching all lights on or off (the WebSocket method
// `set_all_devices_power` and the tray's and shortcuts' global actions), the all-device
// brightness step, and the snapshot of the effects in use that the core reports at shutdown.
//
// Each device is changed through its own locks, one device after the other (the table lock, then
// the device's settings lock); files are saved and "devices-changed" is published only after the
// table lock was released.

#include <cstdint>
#include <string>
#include <vector>

#include "manager/device_manager.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager::engine {

// `set_scope_power` at the device scope of every device present when it starts, in table order;
// the ports where it succeeded. Errors are dropped (a device that went away is simply missed).
std::vector<std::string> power_all_devices(DeviceManager& manager, bool off, const SharedSink& sink);

// power_all_devices, then saves each switched device and, when there was any, publishes one
// "devices-changed" through the sink. Never fails; the switched ports.
std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off, const SharedSink& sink);

// Adds the step to the device node's brightness and to that of every output and segment with an
// effect of its own (nodes that follow keep theirs), each result held in 0..100 (so a stored 200
// comes back to 100 at the first step). Whether any value changed. The caller holds the settings
// lock.
bool adjust_effect_brightness(DeviceEffectConfig& tree, std::int8_t step);

// adjust_effect_brightness on every device, then saves the changed ones and, when there were any,
// publishes "devices-changed". The changed ports, in table order.
std::vector<std::string> adjust_all_brightness(DeviceManager& manager, std::int8_t step, const SharedSink& sink);

// The global lighting actions, by their byte: 0 all on, 1 all off, 2 toggle (everything on when
// every device is off, else everything off; with no devices: off), 3 brighter (+5), 4 darker
// (-5); any other value acts as 0.
void run_global_action(DeviceManager& manager, std::uint8_t action, const SharedSink& sink);

// One node with an effect of its own.
struct ActiveEffectUsage {
    std::string port;
    std::string device_id;  // what usage reports hash
    std::string effect_id;
    std::string scope_key;  // "device", "output:<output>" or "segment:<output>:<segment>"
    std::uint64_t active_seconds = 0;  // whole seconds since it was selected
};

// Every node (device, then each output followed by its segments) that has an effect of its own,
// device after device in table order.
std::vector<ActiveEffectUsage> collect_active_effect_usages(DeviceManager& manager);

}  // namespace velkora::manager::engine
