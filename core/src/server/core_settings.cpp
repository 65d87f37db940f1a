/*
 * Moves the core settings between a configuration record and the three places that hold them while
 * the core runs: the screen capture service, the device manager and the shortcut state. Applying
 * spreads a record over them, and saving gathers it from them again. No copy is kept here, so a
 * setting added to one direction needs its counterpart in the other.
 */
#include "server/core_settings.hpp"

#include <algorithm>
#include <limits>

#include "logging/log.hpp"
#include "manager/config_store.hpp"
#include "resource/screen/capture_settings.hpp"
#include "resource/screen/screen_capture.hpp"

namespace velkora::server {
namespace {

constexpr std::string_view kCoreSettingsTarget = "core_lib::server::handler";

using resource::screen::CaptureMethod;

}  // namespace

std::expected<CaptureMethod, std::string> parse_setting_capture_method(std::string_view text) {
    // The names come from `capture_method_name`, so there is no second table of texts. A new
    // method is accepted only once it is in this list.
    for (CaptureMethod method : {CaptureMethod::Dxgi, CaptureMethod::Gdi, CaptureMethod::Graphics})
        if (text == resource::screen::capture_method_name(method)) return method;
    return std::unexpected("Unknown capture method: " + std::string(text));
}

std::uint32_t saturate_capture_pixels(std::uint64_t pixels) {
    // The comparison is made in 64 bits, before the cast could cut anything off.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pixels, std::numeric_limits<std::uint32_t>::max()));
}

void apply_core_config(manager::DeviceManager& manager, shortcut::ShortcutState& shortcuts,
                       const api::CoreConfigDto& config) {
    resource::screen::process_screen_capture()->apply_config(config.screen_capture);
    manager::set_linked_control_enabled(manager, config.linked_control);
    shortcut::store_shortcut_config(shortcuts, config.shortcuts);
}

void save_core_config(manager::DeviceManager& manager, const shortcut::ShortcutState& shortcuts) {
    auto screen = resource::screen::process_screen_capture();
    // The record is taken under the file's lock, so of two saves at once the later one holds the
    // settings as they stand last.
    auto written = manager::write_core_config_snapshot(manager.config_dir(), [&] {
        // Starts from the defaults, so any field not filled below is written with its default
        // value.
        api::CoreConfigDto config = api::default_core_config();
        config.screen_capture = screen->config();
        config.linked_control = manager::is_linked_control_enabled(manager);
        config.shortcuts = shortcut::current_shortcut_config(shortcuts);
        return config;
    });
    if (!written) VLOG_WARN(kCoreSettingsTarget, "failed to save core config", {{"error", written.error()}});
}

}  // namespace velkora::server
