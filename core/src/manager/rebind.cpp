/*
 * Moves a device to the controller it should now use and keeps its stored settings with it. The
 * controller is chosen twice: first with the device's own preference, to find the stored
 * configuration, then with the preference found there. The configuration taken from the index is
 * renamed to the new output ids, imported into the device and, once a runner is ensured, exported
 * and stored again. Index and effect-settings locks are taken one at a time for short steps.
 */
#include "manager/rebind.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "manager/device_config_transfer.hpp"
#include "manager/device_keys.hpp"
#include "manager/output_remap.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kRebindTarget = "core_lib::manager::devices";

// Returns a copy, so the caller can compare the outputs from before and after a rebuild without
// holding the lock.
std::vector<OutputNode> output_nodes(const LogicalDevice& device) {
    std::lock_guard lock(device.effect_config->mutex);
    return device.effect_config->config.outputs;
}

// What the index holds for the key; taken alone, before any effect-settings lock.
std::optional<api::PersistedDeviceConfig> held_config(DeviceConfigIndex& index, const std::string& key) {
    std::lock_guard lock(index.mutex);
    if (auto it = index.entries.find(key); it != index.entries.end()) return it->second.config;
    return std::nullopt;
}

// The held configuration is a local copy that outlives the export call, which gets null when the
// index has no entry for the device id.
api::PersistedDeviceConfig export_with_held(DeviceManager& manager, const LogicalDevice& device) {
    const auto held = held_config(manager.config_index, device.device_id);
    return export_device_config(device, held ? &*held : nullptr);
}

}  // namespace

std::expected<void, std::string> rebind_device(DeviceManager& manager, LogicalDevice& device, const SharedSink& sink,
                                               PreferenceRequest preference) {
    // 1. First choice, with the device's own preference.
    const std::string first_port = port_for_controller_id(device.candidates, device.preferred_controller_id);
    // Stays empty when the chosen port has no candidate, and goes into the snapshot that way.
    std::string first_controller_id;
    if (auto it = device.candidates.find(first_port); it != device.candidates.end())
        first_controller_id = it->second.controller_id;

    // 2. The key the device would be stored under.
    const auto identities = candidate_identities(device);
    // The first identity decides the key; a device without identities keeps its current id.
    const std::string new_key =
        identities.empty()
            ? device.device_id
            : format_device_id(identities.front().manufacturer, identities.front().model, identities.front().serial_id);

    // 3-4. Find, merge and store the base configuration.
    const api::PersistedDeviceConfig current = export_with_held(manager, device);
    RebindSnapshot snapshot;
    snapshot.identities = identities;
    snapshot.device_path = device.device_path;
    snapshot.controller_id = first_controller_id;
    // A preference on the device wins over a request to clear: clear is recorded only when the
    // device has none. In the remaining case the snapshot's default stands.
    if (device.preferred_controller_id)
        snapshot.preferred = PreferredControllerChange::set(*device.preferred_controller_id);
    else if (preference == PreferenceRequest::clear)
        snapshot.preferred = PreferredControllerChange::clear();
    std::expected<PersistedRebind, std::string> persisted;
    {
        // The export above ran before this lock, because export_with_held takes the index lock
        // itself.
        std::lock_guard lock(manager.config_index.mutex);
        persisted = persist_rebind(manager.config_dir(), manager.config_index, snapshot, new_key, current);
    }
    // Up to here the device has only been read, so this error leaves it unchanged.
    if (!persisted) return std::unexpected(persisted.error());
    api::PersistedDeviceConfig base = std::move(persisted->config);

    // 5. Second choice, with the stored preference.
    const std::string second_port = port_for_controller_id(device.candidates, base.device.preferred_controller_id);

    // 6.
    const std::string previous_active = device.active_candidate_port;
    // Has to be copied before rebuild_effect_config replaces the outputs, or the remap would have
    // no old ids to compare.
    const auto old_outputs = output_nodes(device);

    // 7. Update the device and fit its settings to the active controller.
    device.device_id = persisted->key;
    // The stored preference replaces the device's own, in line with the port chosen from it above.
    device.preferred_controller_id = base.device.preferred_controller_id;
    device.active_candidate_port = second_port;
    const auto& active = active_controller(device);
    device.device_path = active.device_path;
    device.physical_device_key = active.physical_device_key;
    // A failure here is only logged; the rebind goes on with the outputs the device then has.
    if (auto rebuilt = rebuild_effect_config(device); !rebuilt)
        VLOG_WARN(kRebindTarget, "failed to fit effect settings to the active controller",
                  {{"port", device.port}, {"err", rebuilt.error()}});
    // The remap has to come before the import, so that base already carries the new output ids
    // when it is applied to the device.
    const auto new_outputs = output_nodes(device);

    // 8. Stored settings follow outputs whose ids changed.
    const auto renamed = remap_output_ids(base, old_outputs, new_outputs);
    if (!renamed.empty())
        VLOG_INFO(kRebindTarget, "remapped persisted output ids after device rebind",
                  {{"port", device.port}, {"remapped_outputs", renamed.size()}});

    // 9.
    import_device_config(device, device.port, base);

    // 10. A new active controller gets a new runner; the old one ends once the table's lock is
    // let go.
    if (device.active_candidate_port != previous_active) retire_device_runner(manager.table, device);

    // 11.
    if (auto ensured = manager.lighting()->ensure_device_runner(manager, device, device.port, sink); !ensured)
        return std::unexpected(ensured.error());

    // 12. The final configuration, under the device id.
    const api::PersistedDeviceConfig final_config = export_with_held(manager, device);
    {
        // Exported again because the import may have changed the settings, and under the new
        // device id set in step 7. An error here is returned with the device already rebound.
        std::lock_guard lock(manager.config_index.mutex);
        if (auto stored = store_device_config(manager.config_dir(), manager.config_index, device.device_id, final_config);
            !stored)
            return std::unexpected(stored.error());
    }
    return {};
}

}  // namespace velkora::manager
