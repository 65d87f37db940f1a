#pragma once
// Which probed devices a controller plugin is offered: its manifest's protocol and match rules
// against one candidate, and the key that groups the HID interfaces of one physical device.

#include <string>
#include <string_view>

#include "manager/device_candidate.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::plugin::controller {

// Protocol "hid" takes HID interfaces, "serial" serial ports, others nothing. No rules take every
// candidate of the kind; otherwise one rule must match, each field it has equal to the candidate's
// (and known: a field the candidate lacks never matches). A HID interface without a reported
// interface number takes the one its path carries.
bool matches_controller_manifest(const core::ControllerPluginEntry& entry, const manager::DeviceCandidate& candidate);

// The physical device key of a HID path, else the path trimmed and lower-cased (ASCII).
std::string hid_physical_key(std::string_view path);

}  // namespace velkora::plugin::controller
