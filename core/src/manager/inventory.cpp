/*
 * Applies changes in the set of controllers to the table of logical devices, keeping each device's
 * active candidate, settings and runner in step. A removal has three phases: under a TableLock the
 * candidate is taken out and a successor chosen, then the controller is released with the lock let
 * go, then a second lock covers the rebind. Probe results pass through remove_candidate_from and
 * attach_and_restore, while removals by plugin or run share remove_candidates_where. Where both
 * are needed, the table mutex is taken before a device's effect_config mutex. Devices are looked
 * up again after a gap between locks, since the table may have changed meanwhile.
 */
#include "manager/inventory.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/device_config_transfer.hpp"
#include "manager/device_keys.hpp"
#include "manager/output_layout.hpp"
#include "manager/rebind.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kInventoryTarget = "core_lib::manager::devices";

// The sort has to come first, because std::unique drops only equal neighbours: {b, a, b} becomes
// {a, b, b} and then {a, b}.
void sort_unique(std::vector<std::string>& ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

struct TakenController {
    std::unique_ptr<Controller> controller;
    std::string port;
};

// A controller's port, or none when it cannot be read (a controller that throws is dropped).
std::optional<std::string> read_port(Controller& controller) {
    // The call runs the controller's own code, so whatever it throws is caught here; one failing
    // controller then costs only itself and not the whole probe.
    try {
        return controller.port();
    } catch (...) {
        return std::nullopt;
    }
}

// A device that lost its active candidate takes its next one in the same locked section: its
// active port names one of its candidates at every moment, whatever the rebind that follows
// manages. Its runner, on the old controller, is retired; the rebind starts the next one.
void take_next_active(DeviceTable& table, LogicalDevice& device) {
    // The candidates must not be empty here, or the active port would become an empty string; both
    // callers erase such a device instead. A pinned controller id is honoured if a remaining
    // candidate has it, otherwise the usual ranking decides.
    device.active_candidate_port = port_for_controller_id(device.candidates, device.preferred_controller_id);
    retire_device_runner(table, device);
}

// The rebind after a lost active candidate failed (its stored configuration could not be saved,
// say): the device runs on with the candidate taken at the removal and the settings it has,
// fitted to that controller's outputs, and a runner when one is needed (as after a failed restore,
// that call's own error goes with the rebind's). The caller holds the table's lock.
void run_on_next_active(DeviceManager& manager, LogicalDevice& device, const SharedSink& sink) {
    // Path and physical key follow the new active candidate, and attach_controller matches later
    // controllers by that physical key. The device's port is left alone, since it is the key under
    // which the table holds the device.
    const auto& active = active_controller(device);
    device.device_path = active.device_path;
    device.physical_device_key = active.physical_device_key;
    // A failed fit is only logged and the tree keeps its earlier outputs, so the device still gets
    // its chance of a runner below.
    if (auto rebuilt = rebuild_effect_config(device); !rebuilt)
        VLOG_WARN(kInventoryTarget, "failed to fit effect settings to the active controller",
                  {{"port", device.port}, {"err", rebuilt.error()}});
    (void)manager.lighting()->ensure_device_runner(manager, device, device.port, sink);
}

}  // namespace

// The steps build on one another: the ports and keys gathered first decide which candidates are
// stale, stale ones go before new controllers are attached, and the settings are fitted last, when
// the active candidates are settled. The probe_keys are compared with canonical keys, so they have
// to be in that form. The table's lock is taken and let go separately by the steps, so other
// threads may see the table between them.
InventoryChanges rebuild_logical_devices(DeviceManager& manager, std::vector<std::unique_ptr<Controller>> controllers,
                                         const std::set<std::string>& probe_keys, const SharedSink& sink) {
    InventoryChanges changes;

    // 1. One controller per port, the first one.
    std::vector<TakenController> taken;
    // Exact ports find duplicates within the probe, while canonical keys protect existing
    // candidates in step 2, even when their port is spelled differently but has the same key.
    std::set<std::string> taken_ports;
    std::set<std::string> taken_keys;
    std::vector<std::unique_ptr<Controller>> duplicates;
    for (auto& controller : controllers) {
        if (!controller) continue;
        auto port = read_port(*controller);
        // A controller without a readable port stays in the argument vector and adds nothing to
        // the two sets, so it cannot keep an old candidate from being judged stale.
        if (!port) continue;
        if (taken_ports.contains(*port)) {
            VLOG_WARN(kInventoryTarget, "duplicate controller port from probes, keeping first", {{"controller_port", *port}});
            duplicates.push_back(std::move(controller));
            continue;
        }
        taken_ports.insert(*port);
        taken_keys.insert(canonical_port_key(*port));
        taken.push_back({std::move(controller), *port});
    }
    duplicates.clear();  // ended outside any manager lock

    // 2. Native candidates whose devices are gone. A candidate whose device is still present
    // stays: its port key or the key of its device path is a probe key, or its port is that of a
    // controller made again by this probe.
    std::vector<std::string> stale;
    {
        // This pass only collects ports. The removal takes the same mutex itself and may erase
        // devices from the map walked here, so it has to wait until the loop and the lock have
        // ended.
        std::lock_guard lock(manager.table.mutex);
        for (const auto& [device_port, device] : manager.table.devices) {
            for (const auto& [port, candidate] : device.candidates) {
                // A native probe says nothing about extension devices, so their candidates are
                // never judged stale here.
                if (candidate.origin != ControllerOrigin::native) continue;
                if (taken_ports.contains(port) || taken_keys.contains(candidate.canonical_port_key)) continue;
                if (probe_keys.contains(candidate.canonical_port_key)) continue;
                if (probe_keys.contains(canonical_port_key(candidate.device_path))) continue;
                stale.push_back(port);
            }
        }
    }

    // 3.
    for (const auto& port : stale)
        if (auto removed = remove_candidate_from(manager, port, sink)) changes.removed.push_back(std::move(*removed));

    // 4.
    for (auto& entry : taken) {
        // A controller whose port is already held by a candidate is refused by attach_controller
        // and ends there. A device that is merely seen again therefore keeps its existing
        // controller and does not appear in the added list, whereas a known device that gains a
        // further candidate does.
        auto attached = attach_and_restore(manager, std::move(entry.controller), ControllerOrigin::native, sink);
        if (!attached) continue;
        changes.added.push_back({attached->port, attached->device_id});
    }

    // 5.
    {
        // A plain lock is enough, as no runner is retired here. The pass covers all devices, not
        // just those changed above, because a controller that stayed may report other outputs than
        // before; a failure for one device is logged and the rest are still fitted.
        std::lock_guard lock(manager.table.mutex);
        for (auto& [port, device] : manager.table.devices) {
            if (auto rebuilt = rebuild_effect_config(device); !rebuilt)
                VLOG_WARN(kInventoryTarget, "failed to fit effect settings to the active controller",
                          {{"port", port}, {"err", rebuilt.error()}});
        }
    }
    return changes;
}

// Gives none when no device holds the candidate, and otherwise the port and id of the device that
// lost it, even if that device is gone afterwards. Must be called without the table's lock, which
// it takes itself, twice when a rebind is needed. Losing a candidate that was not active changes
// neither the runner nor the settings.
std::optional<InventoryDevice> remove_candidate_from(DeviceManager& manager, std::string_view candidate_port,
                                                     const SharedSink& sink) {
    // Declared outside the locked block so that the controller outlives it and can be released
    // after the lock is let go.
    std::optional<ControllerCandidate> removed;
    InventoryDevice answer;
    bool rebind = false;
    {
        // A TableLock and not a plain guard, because a runner may be retired in this block and has
        // to be joined when the lock is let go.
        TableLock lock(manager.table);
        auto& devices = manager.table.devices;
        const auto logical_port = logical_port_of_candidate(devices, candidate_port);
        if (!logical_port) return std::nullopt;
        auto it = devices.find(*logical_port);
        if (it == devices.end()) return std::nullopt;
        auto& device = it->second;
        // Copied now, since the device may be erased a few lines below.
        answer = {device.port, device.device_id};
        const bool was_active = device.active_candidate_port == candidate_port;
        // The node cannot be empty: logical_port_of_candidate found this port among the device's
        // candidates under the same lock.
        auto node = device.candidates.extract(std::string(candidate_port));
        removed = std::move(node.mapped());
        if (device.candidates.empty()) {
            // The runner is handed to the table before the erase, which would otherwise destroy it
            // along with the device.
            retire_device_runner(manager.table, device);
            devices.erase(it);
        } else if (was_active) {
            take_next_active(manager.table, device);
            rebind = true;
        }
    }
    // Its runner has ended by now: the controller is let go after its last frame.
    release_candidate(*removed);
    removed.reset();

    if (rebind) {
        TableLock lock(manager.table);
        // The lock was open during the release, so the device may have been removed by another
        // thread; then there is nothing left to rebind.
        if (auto it = manager.table.devices.find(answer.port); it != manager.table.devices.end()) {
            if (auto rebound = rebind_device(manager, it->second, sink); !rebound) {
                VLOG_WARN(kInventoryTarget, "failed to refresh logical device after candidate removal",
                          {{"port", answer.port}, {"err", rebound.error()}});
                run_on_next_active(manager, it->second, sink);
            }
        }
    }
    return answer;
}

std::optional<std::string> remove_candidate(DeviceManager& manager, std::string_view candidate_port,
                                            const SharedSink& sink) {
    auto removed = remove_candidate_from(manager, candidate_port, sink);
    if (!removed) return std::nullopt;
    return std::move(removed->port);
}

namespace {

// Removes every candidate that `taken` accepts; gives the logical devices that lost one.
std::vector<std::string> remove_candidates_where(DeviceManager& manager,
                                                 const std::function<bool(const ControllerCandidate&)>& taken,
                                                 const SharedSink& sink) {
    // One locked pass changes all devices and a second one rebinds them, so a device that loses
    // several candidates is rebound once at most. For example, a device with candidates a
    // (active), b and c that loses a and b goes straight to c, without a rebind to b in between.
    std::vector<std::string> affected;
    std::vector<std::string> rebind;
    std::vector<ControllerCandidate> set_aside;
    {
        TableLock lock(manager.table);
        auto& devices = manager.table.devices;
        std::vector<std::string> listed;
        // The ports are copied before any change, because erasing a device would invalidate an
        // iterator walking the map itself.
        for (const auto& [port, device] : devices) listed.push_back(port);
        for (const auto& logical_port : listed) {
            auto it = devices.find(logical_port);
            if (it == devices.end()) continue;
            auto& device = it->second;
            // Matching ports are gathered first for the same reason: extracting a candidate while
            // its map is being walked would break the loop.
            std::vector<std::string> collected;
            for (const auto& [port, candidate] : device.candidates)
                if (taken(candidate)) collected.push_back(port);
            if (collected.empty()) continue;
            affected.push_back(device.port);
            // Decided before the extraction and by port, so it holds however many candidates the
            // device loses.
            const bool active_went = std::find(collected.begin(), collected.end(), device.active_candidate_port) !=
                                     collected.end();
            // Only the ownership moves here; the controllers stay alive in set_aside until the
            // lock is let go and the retired runners have ended.
            for (const auto& port : collected) set_aside.push_back(std::move(device.candidates.extract(port).mapped()));
            if (device.candidates.empty()) {
                retire_device_runner(manager.table, device);
                devices.erase(it);
            } else if (active_went) {
                take_next_active(manager.table, device);
                rebind.push_back(device.port);
            }
        }
        sort_unique(affected);
        sort_unique(rebind);
    }
    for (const auto& candidate : set_aside) release_candidate(candidate);
    set_aside.clear();

    if (!rebind.empty()) {
        // Held over the whole loop, so the devices are rebound in one locked section, in ascending
        // order of port.
        TableLock lock(manager.table);
        for (const auto& port : rebind) {
            auto it = manager.table.devices.find(port);
            if (it == manager.table.devices.end()) continue;
            if (auto rebound = rebind_device(manager, it->second, sink); !rebound) {
                VLOG_WARN(kInventoryTarget, "failed to refresh logical device after batched candidate removal",
                          {{"port", port}, {"err", rebound.error()}});
                run_on_next_active(manager, it->second, sink);
            }
        }
    }
    return affected;
}

}  // namespace

std::vector<std::string> remove_candidates_batched(DeviceManager& manager, const std::vector<std::string>& plugin_ids,
                                                   const SharedSink& sink) {
    // Without plugins nothing can match, so the table is not locked at all.
    if (plugin_ids.empty()) return {};
    const std::set<std::string> ids(plugin_ids.begin(), plugin_ids.end());
    // A candidate without an owner plugin is never accepted, as the test asks for an owner before
    // it looks up the id.
    return remove_candidates_where(
        manager, [&](const ControllerCandidate& c) { return c.owner_plugin_id && ids.contains(*c.owner_plugin_id); },
        sink);
}

std::vector<std::string> remove_candidates_of_plugin(DeviceManager& manager, const std::string& plugin_id,
                                                     const SharedSink& sink) {
    return remove_candidates_batched(manager, {plugin_id}, sink);
}

bool belongs_to_run(const ControllerCandidate& candidate, std::string_view plugin_id, std::uint64_t run) {
    // An empty owner never equals a plugin id. For run 3 of a plugin, its candidates with
    // owner_run 3 or 0 match, while one with owner_run 2 stays.
    return candidate.owner_plugin_id == plugin_id && (candidate.owner_run == run || candidate.owner_run == 0);
}

std::vector<std::string> remove_candidates_of_run(DeviceManager& manager, const std::string& plugin_id,
                                                  std::uint64_t run, const SharedSink& sink) {
    return remove_candidates_where(
        manager, [&](const ControllerCandidate& c) { return belongs_to_run(c, plugin_id, run); }, sink);
}

// Checks origin and owner under the lock, then removes through remove_candidate, which locks
// again; on success the result is the logical device's port. The lock must be let go in between,
// and the found pointer is not used after that.
std::expected<std::string, std::string> detach_extension_device(DeviceManager& manager, std::string_view candidate_port,
                                                                 const SharedSink& sink,
                                                                 std::optional<std::string_view> owner) {
    const auto not_found = fmt::format("Extension device '{}' not found", candidate_port);
    {
        std::lock_guard lock(manager.table.mutex);
        const ControllerCandidate* found = nullptr;
        for (const auto& [port, device] : manager.table.devices) {
            if (auto it = device.candidates.find(std::string(candidate_port)); it != device.candidates.end()) {
                found = &it->second;
                break;
            }
        }
        if (found == nullptr) return std::unexpected(not_found);
        if (found->origin != ControllerOrigin::extension)
            return std::unexpected(fmt::format("Controller '{}' is not an extension device", candidate_port));
        // Answers with the same text as for an absent device, so the caller cannot tell that
        // another plugin holds this port. Without an owner argument the check is skipped.
        if (owner && found->owner_plugin_id != *owner) return std::unexpected(not_found);
    }
    auto removed = remove_candidate(manager, candidate_port, sink);
    // The candidate may have gone between the check and the removal; that too is reported as not
    // found.
    if (!removed) return std::unexpected(not_found);
    return std::move(*removed);
}

std::expected<std::string, std::string> update_device_output(DeviceManager& manager, std::string_view candidate_port,
                                                              const std::string& output_id, std::uint64_t leds_count,
                                                              std::optional<api::MatrixMap> matrix) {
    // Held to the end, across the controller call as well, so the device and candidate references
    // stay valid and the active candidate cannot change between the check and the update of the
    // tree.
    std::lock_guard lock(manager.table.mutex);
    auto& devices = manager.table.devices;
    const auto logical_port = logical_port_of_candidate(devices, candidate_port);
    if (!logical_port) return std::unexpected(std::string("Device not found"));
    auto it = devices.find(*logical_port);
    if (it == devices.end()) return std::unexpected(std::string("Device not found"));
    auto& device = it->second;
    auto candidate = device.candidates.find(std::string(candidate_port));
    if (candidate == device.candidates.end()) return std::unexpected(std::string("Controller candidate not found"));
    const bool active = device.active_candidate_port == candidate_port;

    // The tree is checked before the controller changes, so that a refused change leaves both
    // as they were.
    if (active) {
        // Let go again before the controller is called, so the tree's mutex is not held while the
        // controller does its work. For a candidate that is not active the tree is neither checked
        // nor changed, and the controller alone judges the output id.
        std::lock_guard tree_lock(device.effect_config->mutex);
        if (device.effect_config->config.find_output(output_id) == nullptr)
            return std::unexpected(fmt::format("Output '{}' not found", output_id));
    }

    const SharedController handle = candidate->second.controller;
    const bool with_matrix = matrix.has_value();
    // The matrix is moved into the controller call below, so both its presence and a copy for the
    // tree are taken beforehand.
    const std::optional<api::MatrixMap> tree_matrix = matrix;
    // A refusal by the controller and a failure of the handle itself arrive in the same result,
    // and both return before the tree is touched.
    auto changed = handle->with([&](Controller& c) -> std::expected<std::uint64_t, std::string> {
        auto result = with_matrix ? c.update_output(output_id, leds_count, std::move(matrix))
                                  : c.set_output_led_count(output_id, leds_count);
        if (!result) return std::unexpected(std::move(result.error()));
        // A controller may report another count than the one given (an extension output given 0
        // reports the midpoint of its bounds); the tree follows what the controller reports.
        for (const auto& output : c.outputs())
            if (output.id == output_id) return output.leds_count;
        return leds_count;
    });
    if (!changed) return std::unexpected(changed.error());
    // From here on the reported count is the one used. If 0 was asked for and the controller
    // reports 30, both the tree and the preview's restore count get 30.
    leds_count = *changed;

    if (active) {
        std::lock_guard tree_lock(device.effect_config->mutex);
        if (auto* output = device.effect_config->config.find_output(output_id)) {
            output->leds_count = leds_count;
            // Without a matrix argument the matrix already in the tree is kept.
            if (tree_matrix) output->matrix = *tree_matrix;
        }
        // The count kept for edit previews is updated under the same locks, so that it agrees with
        // the one in the tree.
        manager.edit_previews->set_edit_preview_restore_count(device.port, output_id, leds_count);
    }
    return device.port;
}

std::expected<void, std::string> set_preferred_controller(DeviceManager& manager, std::string_view port,
                                                          const std::optional<std::string>& controller_id,
                                                          const SharedSink& sink) {
    TableLock lock(manager.table);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
    // Set before the rebind, which receives the device with the new choice already in it; the last
    // argument tells it whether an id was given or the pin was taken away.
    it->second.preferred_controller_id = controller_id;
    return rebind_device(manager, it->second, sink,
                         controller_id ? PreferenceRequest::keep : PreferenceRequest::clear);
}

std::optional<AttachedDevice> attach_and_restore(DeviceManager& manager, std::unique_ptr<Controller> controller,
                                                 ControllerOrigin origin, const SharedSink& sink) {
    // The callback runs inside attach_controller with the table still locked, so it must not lock
    // the table again. A failed rebind does not undo the attach: the device stays with the
    // settings it has and gets a runner if one is needed. The result is none if the controller
    // could not be read or its port is already held.
    return attach_controller(manager.table, std::move(controller), origin, util::SteadyClock::now(),
                             [&](LogicalDevice& device) {
                                 if (auto rebound = rebind_device(manager, device, sink); !rebound) {
                                     VLOG_WARN(kInventoryTarget, "failed to restore logical device config",
                                               {{"port", device.port}, {"err", rebound.error()}});
                                     (void)manager.lighting()->ensure_device_runner(manager, device, device.port, sink);
                                 }
                             });
}

std::expected<void, std::string> set_device_nickname(DeviceManager& manager, std::string_view port,
                                                     const std::optional<std::string>& nickname) {
    // Checked before any lock is taken, so a refused nickname changes nothing and is reported even
    // when the device does not exist.
    auto normalized = normalize_nickname(nickname);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    std::lock_guard lock(manager.table.mutex);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
    std::lock_guard tree_lock(it->second.effect_config->mutex);
    it->second.effect_config->config.nickname = std::move(*normalized);
    return {};
}

// Exports a copy of the configuration first and stores that copy afterwards, so the table's mutex
// is not taken here while the file is written.
void save_device_config(DeviceManager& manager, std::string_view port) {
    auto exported = export_device_config_for_save(manager.table, manager.config_index, port);
    if (!exported) {
        VLOG_WARN(kInventoryTarget, "failed to export device config for saving", {{"port", port}, {"err", exported.error()}});
        return;
    }
    // Taken only after the export has returned, because the export is given the same index to work
    // with; it is then held for the whole store.
    std::lock_guard lock(manager.config_index.mutex);
    if (auto stored = store_device_config(manager.config_dir(), manager.config_index, exported->device_id,
                                          exported->config);
        !stored)
        VLOG_WARN(kInventoryTarget, "failed to save device config", {{"port", port}, {"err", stored.error()}});
}

}  // namespace velkora::manager
