/*
 * Pushes a loaded core configuration into the running state: linked control into the device
 * manager, shortcuts into their state, capture settings into the process-wide screen capture
 * object.
 */
#include "server/server_context.hpp"

#include "resource/screen/screen_capture.hpp"

namespace velkora::server {

void apply_core_config(manager::DeviceManager& manager, shortcut::ShortcutState& shortcuts,
                       const api::CoreConfigDto& config) {
    manager::set_linked_control_enabled(manager, config.linked_control);
    shortcut::store_shortcut_config(shortcuts, config.shortcuts);
    resource::screen::process_screen_capture()->apply_config(config.screen_capture);
}

}  // namespace velkora::server
