/*
 * Describes which page-service permissions two windows hold and resolves that description into a
 * table against framework_services(); the capability is built once, on first use, while the table
 * is resolved anew on each call.
 */
#include "context/page_permissions.hpp"

namespace velkora::shell::context {

const Capability& page_capability() {
    static const Capability capability{
        "main-window",
        {"main", "screen-region-overlay"},
        {},
        {"core:default", "window:allow-close", "window:allow-hide", "window:allow-maximize", "window:allow-minimize",
         "window:allow-show", "window:allow-start-dragging", "window:allow-unmaximize", "log:default",
         "opener:default", "store:default"},
    };
    return capability;
}

std::expected<PermissionTable, std::string> page_permissions() {
    return resolve_capability(page_capability(), framework_services());
}

}  // namespace velkora::shell::context
