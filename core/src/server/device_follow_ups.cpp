/*
 * Thin steps for the method handlers to run after a change, each taking what it needs from the
 * server context and passing it to the manager or its lighting engine.
 */
#include "server/device_follow_ups.hpp"

#include "manager/device_manager.hpp"
#include "manager/engine/linked_control.hpp"
#include "manager/inventory.hpp"
#include "server/server_context.hpp"

namespace velkora::server {

using api::ScopeParams;

void save_device(ServerContext& context, std::string_view port) { manager::save_device_config(*context.manager, port); }

void sync_linked_scopes(ServerContext& context, const ScopeParams& scope) {
    // Tested on each call, so callers may ask for the sync without looking at the switch
    // themselves.
    if (!manager::is_linked_control_enabled(*context.manager)) return;
    manager::engine::sync_linked_scopes(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                        context.broadcaster);
}

void sync_linked_brightness(ServerContext& context, const ScopeParams& scope) {
    if (!manager::is_linked_control_enabled(*context.manager)) return;
    manager::engine::sync_linked_brightness(*context.manager, scope.port, scope.output_id, scope.segment_id);
}

void publish_devices_changed(ServerContext& context) {
    manager::emit_devices_changed(*context.manager, *context.broadcaster);
}

}  // namespace velkora::server
