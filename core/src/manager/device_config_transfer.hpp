#pragma once
// Moving a device's settings between the live logical device (its effect-settings tree) and its
// stored configuration: export builds the record, import applies a stored record to a device
// that has just been attached or rebound, skipping (with a warning) whatever it refuses.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/device_config.hpp"
#include "manager/config_store.hpp"
#include "manager/effect_tree.hpp"
#include "manager/logical_device.hpp"

namespace velkora::manager {

// The device's current configuration. `held` is what the store already holds for the device:
// its identity aliases and device paths are kept beside the current ones, so that what a rebind
// gathered is not lost by later saves. Takes the device's effect-settings lock.
api::PersistedDeviceConfig export_device_config(const LogicalDevice& device,
                                                const api::PersistedDeviceConfig* held = nullptr);

struct ExportedDeviceConfig {
    std::string device_id;
    api::PersistedDeviceConfig config;
};

// Locks the device table, finds the device by its port ("Device not found") and exports it with
// what the index holds under its device id (the index lock is taken briefly, before the
// effect-settings lock).
std::expected<ExportedDeviceConfig, std::string> export_device_config_for_save(DeviceTable& table,
                                                                               DeviceConfigIndex& index,
                                                                               std::string_view port);

// Applies the stored record: nicknames, flips by output type, segments (rolled back when the
// layout or the controller refuses the LED total), effects, and the power normalisation. Never
// fails. Takes the effect-settings lock and, inside it, the active controller's lock.
void import_device_config(LogicalDevice& device, std::string_view port, const api::PersistedDeviceConfig& config,
                          Instant now = util::SteadyClock::now());

// One node's stored effect settings: the params copied, unknown effects' params dropped, the
// selection taken when the catalogue knows it.
void apply_persisted_effects(EffectNode& node, const std::optional<std::string>& selected,
                             const api::PersistedEffectParams& params, Instant now);

}  // namespace velkora::manager
