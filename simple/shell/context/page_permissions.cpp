/*
 * Declares which windows get which grants and resolves them against the framework's services into
 * the table the context carries.
 */
#include "simple/shell/context/page_permissions.hpp"

namespace velkora::simple::context {

const shell::Capability& page_capability() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const shell::Capability capability{
        "simple-main-window",
        {"main", "screen-region-overlay"},
        {},
        {"core:default", "window:allow-close", "window:allow-hide", "window:allow-maximize", "window:allow-minimize",
         "window:allow-show", "window:allow-start-dragging", "window:allow-unmaximize", "log:default",
         "opener:default", "store:default"},
    };
    return capability;
}

std::expected<shell::PermissionTable, std::string> page_permissions() {
    return shell::resolve_capability(page_capability(), shell::framework_services());
}

}  // namespace velkora::simple::context
