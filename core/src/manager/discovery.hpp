#pragma once
// The moments at which the native inventory is probed and how a probe's result is published:
// the start of discovery, a scan the user asks for, a reconciliation after a device change or a
// plugin change, and one after a resume (which opens the devices again). Each run publishes
// telemetry per connected and disconnected device, aligns new devices with linked control, and
// sends "devices-changed" with the whole device list.

#include <memory>
#include <string_view>

#include "manager/device_manager.hpp"
#include "manager/inventory.hpp"

namespace velkora::manager {

enum class ReconcileReason : std::uint8_t { startup, manual, resume, hotplug };
std::string_view reconcile_reason_name(ReconcileReason reason);  // "startup", "manual", "resume", "hotplug"

// Probes, publishes, emits "devices-changed" (also when nothing changed), then starts network
// discovery and the device-change watcher where this manager has not started them yet. Runs at
// start and again once the plugins are loaded.
void start_device_discovery(const std::shared_ptr<DeviceManager>& manager, const SharedSink& sink);

// The user's scan: serial ports are opened again; "devices-changed" is emitted in every case.
void manual_device_scan(DeviceManager& manager, const SharedSink& sink);

// After a device change or a plugin change; publishes and emits only when something changed.
void reconcile_inventory(DeviceManager& manager, ReconcileReason reason, const SharedSink& sink);

// After a resume: serial ports and HID interfaces are opened again.
void reconcile_after_resume(DeviceManager& manager, const SharedSink& sink);

// Hands the watcher a hot-plug and a resume callback with their own shares of the manager and
// the sink. True when the watcher runs for this manager.
bool start_devicechange_watcher(const std::shared_ptr<DeviceManager>& manager, const SharedSink& sink);

// Linked sync of the new devices, then "device_connected" per new device still present and
// "device_disconnected" per device that lost a candidate. Nothing goes to the interfaces.
void publish_inventory_changes(DeviceManager& manager, const InventoryChanges& changes, const SharedSink& sink);

}  // namespace velkora::manager
