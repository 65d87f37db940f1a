#pragma once
// The simple shell's two URI schemes: "ext-page" (the full shell's extension-page handler, taking
// file paths as the address carries them and refusing drive prefixes; this shell never registers
// a page, so its registry stays empty) and "screen-overlay", one fixed page on which a region can
// be dragged; it answers "screen-region-selected" with {x, y, width, height} or null.

#include <memory>
#include <string_view>

#include "api/core_link.hpp"
#include "api/ext_pages.hpp"
#include "host/custom_scheme.hpp"

namespace velkora::simple {

inline constexpr std::string_view screen_overlay_scheme = "screen-overlay";

inline constexpr shell::ExtPagePathRules simple_ext_page_path_rules{.percent_decode = false, .refuse_drive_prefix = true};

// The overlay page, whatever was asked: 200, "text/html", "Access-Control-Allow-Origin: *".
shell::SchemeResponse screen_overlay_protocol(const shell::SchemeRequest& request);
std::string_view screen_overlay_page();

shell::CustomScheme simple_ext_page_scheme(std::shared_ptr<const shell::ExtensionPageRegistry> registry,
                                           std::shared_ptr<shell::CoreConnectionState> connection);
shell::CustomScheme screen_overlay_custom_scheme();

}  // namespace velkora::simple
