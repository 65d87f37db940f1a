#pragma once
// The device views: one `DeviceDto` per logical device, combining what its active controller
// reports, the controller candidates the manager holds and, at every scope of its effect-settings
// tree, the selected and the effective brightness, effect and power. The same views feed the
// WebSocket methods `get_device` and `get_devices`, the "devices-changed" event, the extension
// device functions, linked control and the global actions.
//
// Every state view normalises its scope first, so on a device with one output the device's
// states are that output's, and the only segment of an output reports the output's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device_dto.hpp"
#include "manager/device_manager.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager::engine {

// ---- state views at one scope (the caller holds the device's settings lock; they never fail) --

// `value` is the node's own brightness (100 when the node does not exist); the effective value
// and its source come from the tree; `is_following` is true at an output or segment without an
// effect of its own.
api::BrightnessStateDto brightness_state_at(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope);

// The node's selected effect (only when the catalogue knows it) and the effect in effect with its
// params and source. Paused flags are reported only while the manager's pause mode is enabled.
api::EffectStateDto effect_state_at(const DeviceManager& manager, const DeviceEffectConfig& tree,
                                    std::string_view port, const Scope& scope);

// The node's own off flag, and whether the scope is off where power is stored: a segment by its
// flag, a segmented output when every segment is off (else by its own flag), a device with
// outputs when every output is off (without outputs, by its own flag).
api::PowerStateDto power_state_at(const DeviceEffectConfig& tree, std::string_view port, const Scope& scope);

// The power rules above for one output and for the whole device.
bool output_is_off(const OutputNode& output);
bool device_is_off(const DeviceEffectConfig& tree);

// ---- device views -------------------------------------------------------------------------------

// The view of one device; the caller holds the device table's lock. Takes the active controller's
// lock (released before the tree's), then the tree's lock and, under it, each candidate's
// controller lock in turn. None of these is held across a call into a plugin (a controller
// plugin's frames run outside its controller's lock), so a view never waits for a plugin.
// Never fails: a controller that cannot be asked leaves its facts empty.
api::DeviceDto build_device_info(DeviceManager& manager, std::string_view port, const LogicalDevice& device);

// "Device not found" for a port that no logical device has (exact match).
std::expected<api::DeviceDto, std::string> get_device(DeviceManager& manager, std::string_view port);
// Every device, in the order of the device table; empty without devices. (manager::get_devices
// gives the same views as JSON; argument lookup finds both, so call this one as engine::get_devices.)
std::vector<api::DeviceDto> get_devices(DeviceManager& manager);

// The same views as the UI API writes them (`DeviceDto` as JSON): what the lighting services give
// the device manager.
std::expected<nlohmann::json, std::string> get_device_value(DeviceManager& manager, std::string_view port);
std::vector<nlohmann::json> get_device_values(DeviceManager& manager);

// What linked control reads of one scope of a view.
struct ScopeView {
    api::EffectStateDto mode;
    std::uint8_t effective_brightness = 100;
};

// The view of the device itself (no ids), of an output, or of a segment of an output, found by
// exact id without normalisation; none for a missing output or segment and for a segment id
// without an output id.
std::optional<ScopeView> find_scope_view(const api::DeviceDto& device, const std::optional<std::string>& output_id,
                                         const std::optional<std::string>& segment_id);

}  // namespace velkora::manager::engine
