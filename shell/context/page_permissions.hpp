#pragma once
// What the page of the full shell may call of the page services: one capability for the windows
// "main" and "screen-region-overlay", granting the default sets of the built-in services, the
// window's title-bar actions (close, hide, maximize, minimize, show, start_dragging, unmaximize)
// and the default sets of log, opener (with its address scope) and store. Start at login and
// operating-system queries are not granted. The shell's own commands are outside the table.

#include <expected>
#include <string>

#include "host/permissions.hpp"

namespace velkora::shell::context {

const Capability& page_capability();
std::expected<PermissionTable, std::string> page_permissions();

}  // namespace velkora::shell::context
