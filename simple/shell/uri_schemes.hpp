#pragma once
// The simple shell's two URI schemes: "ext-page" (the full shell's extension-page handler, taking
// file paths as the address carries them and refusing drive prefixes; this shell never registers
// a page, so its registry stays empty) and "screen-overlay", the overlay page both shells serve
// (api/screen_overlay_page.hpp).

#include <memory>

#include "api/core_link.hpp"
#include "api/ext_pages.hpp"
#include "api/screen_overlay_page.hpp"
#include "host/custom_scheme.hpp"

namespace velkora::simple {

using shell::screen_overlay_custom_scheme;
using shell::screen_overlay_page;
using shell::screen_overlay_protocol;
using shell::screen_overlay_scheme;

inline constexpr shell::ExtPagePathRules simple_ext_page_path_rules{.percent_decode = false, .refuse_drive_prefix = true};

shell::CustomScheme simple_ext_page_scheme(std::shared_ptr<const shell::ExtensionPageRegistry> registry,
                                           std::shared_ptr<shell::CoreConnectionState> connection);

}  // namespace velkora::simple
