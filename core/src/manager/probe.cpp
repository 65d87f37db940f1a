/*
 * Finds the serial and HID devices present, opens controllers for the new ones and passes the
 * result to rebuild_logical_devices. Both entry points hold probe_mutex from enumeration to
 * reconciliation, while the table's lock is taken only for short reads of the attached devices.
 * The order is fixed: enumerate, work out the candidates' keys, read the known keys, create
 * controllers, reconcile. The manual probe adds a removal step before the known keys are read,
 * which is what makes chosen devices open again.
 */
#include "manager/probe.hpp"

#include <algorithm>
#include <utility>

#include "logging/log.hpp"
#include "manager/device_keys.hpp"

// g++ 12 reports a false -Wmaybe-uninitialized for integer log fields (logging::FieldValue
// assigns integers after default construction) once a record is inlined into a function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velkora::manager {
namespace {

constexpr std::string_view kProbeInventoryTarget = "core_lib::manager::inventory";
constexpr std::string_view kProbeDevicesTarget = "core_lib::manager::devices";

struct ProbeResult {
    std::vector<std::unique_ptr<Controller>> controllers;
    std::set<std::string> probe_keys;
    std::size_t candidate_count = 0;
    std::size_t skipped_count = 0;
};

// Returns a copy of the keys, so the table's lock is free again before drivers and plugins are
// asked to open devices.
std::set<std::string> locked_attached_port_keys(DeviceManager& manager) {
    std::lock_guard lock(manager.table.mutex);
    return attached_port_keys(manager.table.devices);
}

std::vector<DeviceCandidate> probe(DeviceManager& manager) {
    return probe_native_devices(*manager.services.serial, *manager.services.hid);
}

std::vector<std::unique_ptr<Controller>> create(DeviceManager& manager, const std::vector<DeviceCandidate>& candidates,
                                                const std::set<std::string>& known) {
    // Held in a local for the whole call, because create_controllers receives only the raw
    // pointer. A null pointer is allowed and means that no plugin is asked.
    auto plugins = manager.controller_plugins();
    return create_controllers(candidates, known, manager.services.drivers, plugins.get(), *manager.services.telemetry);
}

}  // namespace

std::vector<DeviceCandidate> probe_native_devices(platform::SerialEnumerator& serial, platform::HidEnumerator& hid) {
    std::vector<DeviceCandidate> candidates;
    // The two enumerations are independent: if the serial one fails, the HID interfaces are still
    // listed, and the other way round.
    if (auto ports = serial.enumerate(); !ports) {
        VLOG_WARN(kProbeInventoryTarget, "failed to enumerate serial ports", {{"err", ports.error()}});
    } else {
        for (auto& port : *ports)
            candidates.emplace_back(SerialCandidate{std::move(port.name), std::move(port.manufacturer),
                                                    std::move(port.product), port.interface_number, port.vendor_id,
                                                    port.product_id});
    }
    if (auto interfaces = hid.enumerate(); !interfaces) {
        VLOG_WARN(kProbeInventoryTarget, "failed to initialize hidapi", {{"err", interfaces.error()}});
    } else {
        for (auto& hid_interface : *interfaces) {
            HidCandidate candidate;
            candidate.path = std::move(hid_interface.path);
            candidate.serial_number = std::move(hid_interface.serial_number);
            candidate.manufacturer = std::move(hid_interface.manufacturer);
            candidate.product = std::move(hid_interface.product);
            // A negative interface number is not copied, so the candidate's field keeps its
            // default instead of a number that names no interface.
            if (hid_interface.interface_number >= 0) candidate.interface_number = hid_interface.interface_number;
            candidate.path_bytes = std::move(hid_interface.path_bytes);
            candidate.vendor_id = hid_interface.vendor_id;
            candidate.product_id = hid_interface.product_id;
            candidates.emplace_back(std::move(candidate));
        }
    }
    return candidates;
}

// The result is a set, so candidates that share a key count once: three candidates with keys a, b
// and b give two keys.
std::set<std::string> candidate_identity_keys(const std::vector<DeviceCandidate>& candidates) {
    std::set<std::string> keys;
    for (const auto& candidate : candidates) keys.insert(candidate_key(candidate));
    return keys;
}

std::set<std::string> attached_port_keys(const DeviceMap& devices) {
    std::set<std::string> keys;
    for (const auto& [port, device] : devices) {
        for (const auto& [candidate_port, candidate] : device.candidates) {
            // Controllers of extension origin add no keys, so they do not stop a native candidate
            // from being offered to the drivers.
            if (candidate.origin == ControllerOrigin::extension) continue;
            keys.insert(candidate.canonical_port_key);
            // A plugin-driven HID device's port names the device ("serial:..."), its device path
            // the interface it was opened through.
            keys.insert(canonical_port_key(candidate.device_path));
        }
    }
    return keys;
}

// Drivers are asked in list order and the first controller returned wins; plugins are asked only
// when no driver made one. A driver that fails does not end the search, it is logged and the next
// is tried. The result can be shorter than the candidate list, as known and undriven candidates
// add no entry.
std::vector<std::unique_ptr<Controller>> create_controllers(const std::vector<DeviceCandidate>& candidates,
                                                            const std::set<std::string>& known_keys,
                                                            const std::vector<ControllerDriver>& drivers,
                                                            ControllerPluginFactory* plugins,
                                                            DiscoveryTelemetry& telemetry) {
    std::vector<std::unique_ptr<Controller>> controllers;
    for (const auto& candidate : candidates) {
        // The key is compared before a driver sees the candidate, so a device in use is not opened
        // a second time. The test for an empty set only saves working out the key.
        if (!known_keys.empty() && known_keys.contains(candidate_key(candidate))) continue;

        std::unique_ptr<Controller> made;
        for (const auto& driver : drivers) {
            if (!driver.create) continue;
            auto created = driver.create(candidate);
            if (!created) {
                VLOG_DEBUG(kProbeInventoryTarget, "driver failed to create controller",
                           {{"driver", driver.name}, {"port", candidate_location(candidate)}, {"err", created.error()}});
                continue;
            }
            // Success with a null controller means that the driver does not handle this candidate,
            // so the loop goes on to the next driver.
            if (*created) {
                made = std::move(*created);
                break;
            }
        }
        if (made) {
            controllers.push_back(std::move(made));
            continue;
        }

        // Without a plugin factory this is a success holding null, so the candidate is reported as
        // "no_matching_controller". "controller_create_failed" is kept for a plugin error; a
        // driver's error alone does not lead to it.
        ControllerCreation created = plugins ? plugins->create_controller(candidate) : ControllerCreation(nullptr);
        if (!created) {
            VLOG_DEBUG(kProbeInventoryTarget, "failed to create controller from plugins",
                       {{"port", candidate_location(candidate)}, {"err", created.error()}});
            telemetry.report_unknown_device(candidate, "controller_create_failed");
        } else if (!*created) {
            telemetry.report_unknown_device(candidate, "no_matching_controller");
        } else {
            controllers.push_back(std::move(*created));
        }
    }
    return controllers;
}

InventoryChanges apply_native_probe(DeviceManager& manager, const SharedSink& sink) {
    std::lock_guard whole_probe(manager.probe_mutex);
    logging::Span span("devices.inventory_scan");
    // The candidates stay const because they are needed twice: for the keys of what is present and
    // for creating controllers.
    const auto candidates = probe(manager);
    const auto probe_keys = candidate_identity_keys(candidates);
    const auto known = locked_attached_port_keys(manager);
    auto controllers = create(manager, candidates, known);
    VLOG_DEBUG(kProbeDevicesTarget, "native inventory probe finished",
               {{"candidate_count", candidates.size()},
                {"present_count", probe_keys.size()},
                {"skipped_count", known.size()},
                {"found_count", controllers.size()}});
    // probe_keys names every candidate found, those already attached included, so a device skipped
    // as known still counts as present in the reconciliation.
    return rebuild_logical_devices(manager, std::move(controllers), probe_keys, sink);
}

// With both flags false no key is chosen for reopening, and the steps are those of
// apply_native_probe.
InventoryChanges apply_manual_probe(DeviceManager& manager, bool reopen_serial, bool reopen_hid,
                                    const SharedSink& sink) {
    std::lock_guard whole_probe(manager.probe_mutex);
    logging::Span span("devices.inventory_scan", {{"reopen_serial", reopen_serial}, {"reopen_hid", reopen_hid}});
    const auto candidates = probe(manager);
    const auto probe_keys = candidate_identity_keys(candidates);

    std::set<std::string> reopen_keys;
    for (const auto& candidate : candidates) {
        const bool hid = std::holds_alternative<HidCandidate>(candidate);
        // Keys come from the candidates just enumerated, so only devices that are present are
        // reopened. With reopen_serial alone, the HID keys stay out and those controllers are left
        // running. Any candidate that is not HID is treated as serial.
        if ((hid && reopen_hid) || (!hid && reopen_serial)) reopen_keys.insert(candidate_key(candidate));
    }
    std::vector<InventoryDevice> pre_removed;
    if (!reopen_keys.empty()) {
        std::vector<std::string> ports;
        {
            // The ports are gathered as copies in this scope, so the lock is released before the
            // removals and the loops never walk a map that is being changed.
            std::lock_guard lock(manager.table.mutex);
            ports = native_candidate_ports(manager.table.devices, reopen_keys);
            // Plugin-driven HID devices match by the interface they were opened through.
            for (const auto& [port, device] : manager.table.devices)
                for (const auto& [candidate_port, candidate] : device.candidates)
                    if (candidate.origin == ControllerOrigin::native &&
                        reopen_keys.contains(canonical_port_key(candidate.device_path)))
                        ports.push_back(candidate_port);
        }
        // Both lookups can name the same port, and unique drops only neighbouring duplicates, so
        // the list is sorted first: {b, a, b} becomes {a, b, b} and then {a, b}. Each port is thus
        // removed once.
        std::sort(ports.begin(), ports.end());
        ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
        for (const auto& port : ports)
            if (auto removed = remove_candidate_from(manager, port, sink)) pre_removed.push_back(std::move(*removed));
    }

    // Must be read after the removals. Read earlier, it would still hold the keys of the removed
    // controllers, and create_controllers would skip the very devices that are to be reopened.
    const auto known = locked_attached_port_keys(manager);
    auto controllers = create(manager, candidates, known);
    VLOG_DEBUG(kProbeDevicesTarget, "manual inventory probe finished",
               {{"candidate_count", candidates.size()},
                {"present_count", probe_keys.size()},
                {"skipped_count", known.size()},
                {"pre_removed_count", pre_removed.size()},
                {"found_count", controllers.size()}});
    auto changes = rebuild_logical_devices(manager, std::move(controllers), probe_keys, sink);
    // The removals made above are added to the reported changes, unless the reconciliation already
    // lists a removed device with the same port, which would report it twice.
    for (auto& device : pre_removed) {
        const bool listed = std::any_of(changes.removed.begin(), changes.removed.end(),
                                        [&](const InventoryDevice& d) { return d.port == device.port; });
        if (!listed) changes.removed.push_back(std::move(device));
    }
    return changes;
}

}  // namespace velkora::manager

#pragma GCC diagnostic pop
