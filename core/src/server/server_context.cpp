#include "server/server_context.hpp"

namespace velkora::server {

void apply_core_config(manager::DeviceManager& manager, shortcut::ShortcutState& shortcuts,
                       const api::CoreConfigDto& config) {
    manager::set_linked_control_enabled(manager, config.linked_control);
    shortcut::store_shortcut_config(shortcuts, config.shortcuts);
}

}  // namespace velkora::server
