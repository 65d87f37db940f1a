#pragma once
// The core settings between core.json and the running core: the screen-capture frame rate,
// method and pixel budget (held by the process's screen service), the manager's linked-control
// switch and the shortcut bindings. `apply_core_config` puts a loaded record in force at start;
// `save_core_config` rewrites core.json from what is in force, after every change.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/core_config.hpp"
#include "manager/device_manager.hpp"
#include "resource/screen/capture_types.hpp"
#include "shortcut/shortcut_state.hpp"

namespace velkora::server {

// The capture method a client names: exactly "dxgi", "gdi" or "graphics" (no other case, no
// blanks); anything else gives "Unknown capture method: " with the text.
std::expected<resource::screen::CaptureMethod, std::string> parse_setting_capture_method(std::string_view text);

// A pixel count as the budget takes it: counts beyond the 32-bit range count as the largest one,
// so they snap to the largest size class instead of wrapping round (2^32 would be 0, no limit).
std::uint32_t saturate_capture_pixels(std::uint64_t pixels);

// Pixel budget (snapped), frame rate (clamped to 1..60), method (as the screen service reads a
// stored name; one it does not know leaves the method in force), linked control and the shortcut
// bindings (stored, not registered: the tray registers them when it starts). Cannot fail.
void apply_core_config(manager::DeviceManager& manager, shortcut::ShortcutState& shortcuts,
                       const api::CoreConfigDto& config);

// Writes core.json in the manager's configuration directory from the settings in force. A failure
// is logged as "failed to save core config" and changes nothing else: the settings stay in force.
void save_core_config(manager::DeviceManager& manager, const shortcut::ShortcutState& shortcuts);

}  // namespace velkora::server
