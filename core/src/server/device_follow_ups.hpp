#pragma once
// The steps that follow a successful change of a device's settings, each run only where the
// method asks for it and in this order: the device's configuration is saved, the change is
// carried to every device while linked control is on, and "devices-changed" is published. None
// of them can turn the method's answer into an error: a failed save is logged by the device
// manager, a failed sync by the lighting engine, and a failed publication is ignored.

#include <string_view>

#include "api/params.hpp"

namespace velkora::server {

struct ServerContext;

void save_device(ServerContext& context, std::string_view port);

// Linked control: the scope's settings (or only its brightness) to every device, when the
// switch is on at this moment.
void sync_linked_scopes(ServerContext& context, const api::ScopeParams& scope);
void sync_linked_brightness(ServerContext& context, const api::ScopeParams& scope);

void publish_devices_changed(ServerContext& context);

}  // namespace velkora::server
