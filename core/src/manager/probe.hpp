#pragma once
// Native probing: every serial port and HID interface of the machine becomes a candidate; the
// candidates already known (their key is the port key or device-path key of an attached native
// or network controller) are left alone, so a routine probe never reopens a device in use; the
// native drivers and then the controller plugins are asked for a controller for each of the
// others; what nothing drives is reported to telemetry. The controllers then go to the
// reconciliation. One whole probe runs at a time per manager.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "manager/device_candidate.hpp"
#include "manager/device_manager.hpp"
#include "manager/inventory.hpp"

namespace velkora::manager {

// All serial ports, then all HID interfaces. Never fails: an enumeration that fails adds
// nothing and is logged.
std::vector<DeviceCandidate> probe_native_devices(platform::SerialEnumerator& serial, platform::HidEnumerator& hid);

std::set<std::string> candidate_identity_keys(const std::vector<DeviceCandidate>& candidates);

// One controller per candidate that is not known and that a driver or plugin accepts, in
// candidate order.
std::vector<std::unique_ptr<Controller>> create_controllers(const std::vector<DeviceCandidate>& candidates,
                                                            const std::set<std::string>& known_keys,
                                                            const std::vector<ControllerDriver>& drivers,
                                                            ControllerPluginFactory* plugins,
                                                            DiscoveryTelemetry& telemetry);

// The keys of the devices that attached native and network controllers already drive: each
// candidate's canonical port key and the canonical key of its device path. The caller holds the
// table's lock.
std::set<std::string> attached_port_keys(const DeviceMap& devices);

InventoryChanges apply_native_probe(DeviceManager& manager, const SharedSink& sink);

// First removes the native controllers of the present serial ports and/or HID interfaces, so
// that the same probe opens those devices again.
InventoryChanges apply_manual_probe(DeviceManager& manager, bool reopen_serial, bool reopen_hid,
                                    const SharedSink& sink);

}  // namespace velkora::manager
