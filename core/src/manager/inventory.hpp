#pragma once
// Keeping the logical devices in step with the controllers that exist: applying a native
// probe's controllers (duplicates dropped, vanished native controllers removed, new ones
// attached with their stored configuration), removing candidates one at a time, by owner plugin
// or on an extension's request, and the small operations on one logical device (restoring its
// configuration after an attach, pinning its controller, changing one output, saving).
//
// A device that loses its active candidate takes its next one at once, under the same lock, and
// is then rebound; when that rebind fails (its file cannot be saved, say) the failure is logged
// and the device runs on with that candidate and the settings it has. One that loses its last
// candidate is removed (its runner stopped first; its stored file stays). Controllers are
// released and dropped outside the device table's lock.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/layout.hpp"
#include "manager/controller.hpp"
#include "manager/device_manager.hpp"

namespace velkora::manager {

struct InventoryDevice {
    std::string port;       // the logical device's port
    std::string device_id;  // its device id at the time
    bool operator==(const InventoryDevice&) const = default;
};

// What one native probe changed. `removed` lists logical devices that lost a candidate (the
// device may still exist); a port may be listed in both `added` and `removed`.
struct InventoryChanges {
    std::vector<InventoryDevice> added;
    std::vector<InventoryDevice> updated;  // always empty
    std::vector<InventoryDevice> removed;
    bool changed() const { return !added.empty() || !updated.empty() || !removed.empty(); }
};

InventoryChanges rebuild_logical_devices(DeviceManager& manager, std::vector<std::unique_ptr<Controller>> controllers,
                                         const std::set<std::string>& probe_keys, const SharedSink& sink);

// The port of the logical device that held the candidate; none when none did.
std::optional<std::string> remove_candidate(DeviceManager& manager, std::string_view candidate_port,
                                            const SharedSink& sink);
// The same with the device id the logical device had.
std::optional<InventoryDevice> remove_candidate_from(DeviceManager& manager, std::string_view candidate_port,
                                                     const SharedSink& sink);

// Every logical device that lost a candidate owned by one of the plugins, ascending, distinct.
std::vector<std::string> remove_candidates_batched(DeviceManager& manager, const std::vector<std::string>& plugin_ids,
                                                   const SharedSink& sink);
std::vector<std::string> remove_candidates_of_plugin(DeviceManager& manager, const std::string& plugin_id,
                                                     const SharedSink& sink);
// Whether the candidate belongs to that run of the plugin: made by it (`owner_run`), or by no run
// in particular (0).
bool belongs_to_run(const ControllerCandidate& candidate, std::string_view plugin_id, std::uint64_t run);
// The same for the candidates that belong to one run of the plugin, leaving those of its other
// runs.
std::vector<std::string> remove_candidates_of_run(DeviceManager& manager, const std::string& plugin_id,
                                                  std::uint64_t run, const SharedSink& sink);

// "Extension device '<p>' not found", "Controller '<p>' is not an extension device". With an
// owner, an extension device that another plugin registered counts as not found.
std::expected<std::string, std::string> detach_extension_device(DeviceManager& manager, std::string_view candidate_port,
                                                                 const SharedSink& sink,
                                                                 std::optional<std::string_view> owner = std::nullopt);

// Changes one output of one candidate's controller (its LED count, and its matrix when given);
// for the active candidate also the effect-settings tree (with the count the controller then
// reports), after checking that the output is in it. "Device not found", "Controller candidate not found", "Output '<id>' not found", or the
// controller's error.
std::expected<std::string, std::string> update_device_output(DeviceManager& manager, std::string_view candidate_port,
                                                              const std::string& output_id, std::uint64_t leds_count,
                                                              std::optional<api::MatrixMap> matrix);

// Pins (or, with none, clears) the device's controller and rebinds. "Device not found".
std::expected<void, std::string> set_preferred_controller(DeviceManager& manager, std::string_view port,
                                                          const std::optional<std::string>& controller_id,
                                                          const SharedSink& sink);

// Attaches the controller (see `attach_controller`) and rebinds its device (stored configuration,
// active controller, runner) before the table's lock is let go: a device list never shows a known
// device without its stored settings.
std::optional<AttachedDevice> attach_and_restore(DeviceManager& manager, std::unique_ptr<Controller> controller,
                                                 ControllerOrigin origin, const SharedSink& sink);

// Sets (or, with none or a blank text, clears) the device's nickname, trimmed. "Device not found",
// "Nickname must be at most 64 characters".
std::expected<void, std::string> set_device_nickname(DeviceManager& manager, std::string_view port,
                                                     const std::optional<std::string>& nickname);

// Stores the device's configuration; failures are logged only.
void save_device_config(DeviceManager& manager, std::string_view port);

}  // namespace velkora::manager
