#pragma once
// Rebinding one logical device after its controllers or its preferred controller changed:
// choose the active candidate, find and merge its stored configuration (also one stored under an
// earlier identity or device path), fit the effect settings to the active controller's outputs,
// carry stored settings over to outputs whose ids changed, import the result, make sure a runner
// drives the device as needed, and store the final configuration.

#include <expected>
#include <string>

#include "manager/device_manager.hpp"

namespace velkora::manager {

enum class PreferenceRequest : std::uint8_t {
    keep,   // the device's own preference, else the stored one
    clear,  // the user cleared the choice: the stored preference goes too
};

// The caller holds the device table's lock and passes the device found under it.
std::expected<void, std::string> rebind_device(DeviceManager& manager, LogicalDevice& device, const SharedSink& sink,
                                               PreferenceRequest preference = PreferenceRequest::keep);

}  // namespace velkora::manager
