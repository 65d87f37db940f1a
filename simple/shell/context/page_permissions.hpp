#pragma once
// The page access table of the simple shell: the same grants as the full shell's (the built-in
// services' default sets, the window's title-bar actions, log, opener with its address scope and
// store) for the windows "main" and "screen-region-overlay"; nothing of autostart or os.

#include <expected>
#include <string>

#include "host/permissions.hpp"

namespace velkora::simple::context {

const shell::Capability& page_capability();
std::expected<shell::PermissionTable, std::string> page_permissions();

}  // namespace velkora::simple::context
