/*
 * Runs a probe of the device inventory, passes the resulting changes to linked lighting and
 * telemetry, and then emits the device list through the sink. The entry points differ in which
 * probe they use and in whether an unchanged inventory still emits. Starting the watcher closes
 * the loop: its callbacks lead back into the reconciliations here, on the watcher's thread and its
 * follow-up threads, so these can overlap with a scan called from elsewhere.
 */
#include "manager/discovery.hpp"

#include <functional>
#include <utility>

#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/mdns_discovery.hpp"
#include "manager/probe.hpp"

// g++ 12 reports a false -Wmaybe-uninitialized for integer log fields (logging::FieldValue
// assigns integers after default construction) once a record is inlined into a function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velkora::manager {
namespace {

constexpr std::string_view kDiscoveryTarget = "core_lib::manager::discovery";

// A null sink is allowed and means that nothing is emitted.
void emit_to(DeviceManager& manager, const SharedSink& sink) {
    if (sink) emit_devices_changed(manager, *sink);
}

}  // namespace

std::string_view reconcile_reason_name(ReconcileReason reason) {
    switch (reason) {
    case ReconcileReason::startup: return "startup";
    case ReconcileReason::manual: return "manual";
    case ReconcileReason::resume: return "resume";
    case ReconcileReason::hotplug: return "hotplug";
    }
    // Reached only by a value outside the enumerators.
    return "hotplug";
}

void publish_inventory_changes(DeviceManager& manager, const InventoryChanges& changes, const SharedSink& sink) {
    auto lighting = manager.lighting();
    if (is_linked_control_enabled(manager) && !changes.added.empty()) {
        std::vector<std::string> ports;
        for (const auto& added : changes.added) ports.push_back(added.port);
        lighting->sync_linked_new_device(manager, ports, sink);
    }
    for (const auto& added : changes.added) {
        // The view is looked up after the linked sync, not taken from `added`, because the device
        // may have left since the probe. Removed entries need no lookup, as they carry their port
        // and id.
        auto view = lighting->get_device(manager, added.port);
        if (!view) continue;  // gone again
        manager.services.telemetry->device_connected(*view);
    }
    for (const auto& removed : changes.removed)
        manager.services.telemetry->device_disconnected(removed.port, removed.device_id);
}

// On the first call the initial inventory is published before this manager's watcher can call
// back. The results of the two starts are dropped, so a failure there leaves the probed devices in
// use.
void start_device_discovery(const std::shared_ptr<DeviceManager>& manager, const SharedSink& sink) {
    logging::Span span("devices.discovery", {{"trigger", "startup"}});
    const auto changes = apply_native_probe(*manager, sink);
    if (changes.changed()) publish_inventory_changes(*manager, changes, sink);
    emit_to(*manager, sink);
    (void)start_network_discovery(manager, sink);
    (void)start_devicechange_watcher(manager, sink);
}

void manual_device_scan(DeviceManager& manager, const SharedSink& sink) {
    logging::Span span("devices.scan", {{"trigger", "manual"}});
    // The two flags ask for serial ports and for HID interfaces to be reopened, in that order; a
    // resume passes true for both.
    const auto changes = apply_manual_probe(manager, true, false, sink);
    VLOG_INFO(kDiscoveryTarget, "manual scan completed",
              {{"added", changes.added.size()}, {"updated", changes.updated.size()}, {"removed", changes.removed.size()}});
    if (changes.changed()) publish_inventory_changes(manager, changes, sink);
    emit_to(manager, sink);
}

// `reason` only labels the two spans; the probe and the publishing are the same for each value.
void reconcile_inventory(DeviceManager& manager, ReconcileReason reason, const SharedSink& sink) {
    const auto trigger = reconcile_reason_name(reason);
    logging::Span scan("devices.scan", {{"trigger", trigger}});
    logging::Span reconcile("devices.reconcile", {{"trigger", trigger}});
    const auto changes = apply_native_probe(manager, sink);
    VLOG_DEBUG(kDiscoveryTarget, "inventory reconciliation completed",
               {{"added", changes.added.size()}, {"updated", changes.updated.size()}, {"removed", changes.removed.size()}});
    if (!changes.changed()) return;
    publish_inventory_changes(manager, changes, sink);
    emit_to(manager, sink);
}

void reconcile_after_resume(DeviceManager& manager, const SharedSink& sink) {
    logging::Span scan("devices.scan", {{"trigger", "resume"}});
    // The outer span tells a resume from a user's scan, while this one is labelled after the
    // manual probe that it covers.
    logging::Span reconcile("devices.reconcile", {{"trigger", "manual"}, {"reopen_serial", true}, {"reopen_hid", true}});
    const auto changes = apply_manual_probe(manager, true, true, sink);
    VLOG_DEBUG(kDiscoveryTarget, "manual inventory reconciliation completed",
               {{"added", changes.added.size()}, {"updated", changes.updated.size()}, {"removed", changes.removed.size()}});
    if (!changes.changed()) return;
    publish_inventory_changes(manager, changes, sink);
    emit_to(manager, sink);
}

bool start_devicechange_watcher(const std::shared_ptr<DeviceManager>& manager, const SharedSink& sink) {
    bool expected = false;
    // The exchange claims the flag before anything starts, so of two simultaneous calls only one
    // goes on to spawn.
    if (!manager->watcher_started.compare_exchange_strong(expected, true)) {
        VLOG_DEBUG(kDiscoveryTarget, "device change watcher already started for this manager");
        return true;
    }
    // Both callbacks own a share of the manager, which therefore lives at least as long as the
    // watcher holds them.
    auto hotplug = std::make_shared<const std::function<void()>>(
        [manager, sink] { reconcile_inventory(*manager, ReconcileReason::hotplug, sink); });
    auto resume = std::make_shared<const std::function<void()>>([manager, sink] { reconcile_after_resume(*manager, sink); });
    // The flag is per manager but the watcher is per process: while another manager's watcher
    // runs, this returns false and the flag is cleared again.
    const bool started = spawn_devicechange_watcher(std::move(hotplug), std::move(resume),
                                                    manager->services.device_change_source,
                                                    manager->services.watcher_timer);
    if (!started) manager->watcher_started.store(false);  // a later start may try again
    return started;
}

}  // namespace velkora::manager

#pragma GCC diagnostic pop
