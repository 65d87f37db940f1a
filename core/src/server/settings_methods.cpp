// The settings and system methods of the UI API: start-up progress, audio devices, displays, the
// configuration folder and the system information; the core settings of core.json (screen
// capture, linked control, shortcuts), each saved right after it changes; telemetry and locale.

#include <system_error>

#include "api/core_config.hpp"
#include "api/params.hpp"
#include "api/startup_status.hpp"
#include "json/record.hpp"
#include "manager/device_manager.hpp"
#include "manager/engine/linked_control.hpp"
#include "resource/audio/audio_capture_manager.hpp"
#include "resource/screen/screen_capture.hpp"
#include "resource/system_inventory.hpp"
#include "resource/system_inventory_forms.hpp"
#include "server/core_settings.hpp"
#include "server/handler_services.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"
#include "shortcut/shortcut_state.hpp"
#include "telemetry/telemetry.hpp"

namespace velkora::server {

using api::find_param;
using api::flag_param;
using api::optional_string_param;
using api::require_string_param;
using api::unsigned_param;
namespace {

using nlohmann::json;

// The capture methods below share this one process-wide object, the same that apply_core_config
// configures. Requests of different connections may run at once, so two of these methods can be
// using it together.
resource::screen::ScreenCapture& screen() { return *resource::screen::process_screen_capture(); }

// Setters call this after they change the state, because it is handed the state objects and not
// the new value; called earlier, it would write the old setting.
void save_settings(ServerContext& context) { save_core_config(*context.manager, *context.shortcuts); }

// ---- reading ------------------------------------------------------------------------------------

MethodResult get_startup_status(ServerContext& context, const json&) {
    return api::startup_status_to_value(startup_status_snapshot(*context.startup_status));
}

MethodResult get_audio_devices(ServerContext&, const json&) {
    // The leading :: is needed: the using-declaration above makes plain json the nlohmann type,
    // which hides the namespace velkora::json here.
    return ::velkora::json::to_value(resource::audio::list_audio_devices());
}

MethodResult get_displays(ServerContext&, const json&) { return resource::screen::get_displays_value(screen()); }

MethodResult get_core_config_dir(ServerContext& context, const json&) {
    // The reply writer shows bytes that are not UTF-8 as U+FFFD.
    return context.manager->config_dir().string();
}

MethodResult get_capture_fps(ServerContext&, const json&) { return screen().capture_fps(); }

MethodResult get_capture_method(ServerContext&, const json&) {
    return std::string(resource::screen::capture_method_name(screen().capture_method()));
}

MethodResult get_capture_max_pixels(ServerContext&, const json&) { return screen().capture_max_pixels(); }

MethodResult get_linked_control(ServerContext& context, const json&) {
    // The nested braces build an object from one key and value, so the result is {"enabled":true}
    // when linked control is on, not a bare boolean.
    return json{{"enabled", manager::is_linked_control_enabled(*context.manager)}};
}

MethodResult get_shortcuts_config(ServerContext& context, const json&) {
    return api::shortcut_config_to_value(shortcut::current_shortcut_config(*context.shortcuts));
}

MethodResult get_system_info(ServerContext&, const json&) {
    return resource::system_inventory_to_json(resource::system_inventory());
}

MethodResult get_telemetry_enabled(ServerContext&, const json&) { return telemetry::telemetry_enabled(); }

// ---- acting and changing ------------------------------------------------------------------------

MethodResult open_core_config_dir(ServerContext& context, const json&) {
    const auto& dir = context.manager->config_dir();
    std::error_code ec;
    // An existing folder is no error: create_directories then returns false and leaves ec clear,
    // which is why ec is tested and not the return value.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create config dir: " + ec.message());
    if (auto opened = open_in_explorer(dir); !opened) return std::unexpected(opened.error());
    // A null value is a success without data and goes out as "result":null; failures take the
    // std::unexpected path instead.
    return nullptr;
}

MethodResult set_capture_fps(ServerContext& context, const json& params) {
    const auto fps = unsigned_param(params, "fps");
    // This tests presence, not zero. The text becomes the message of an error reply, for a request
    // with id 7: {"error":{"code":-1,"message":"Missing fps"},"id":7,"jsonrpc":"2.0"}.
    if (!fps) return std::unexpected(std::string("Missing fps"));
    // A request for 240 puts 60 in force, yet the reply is only null; a client learns the
    // effective rate from get_capture_fps.
    screen().set_capture_fps(*fps);  // clamped to 1..60
    save_settings(context);
    return nullptr;
}

// The name is read and parsed before the capture object is touched, so a missing or unknown method
// changes nothing and saves nothing.
MethodResult set_capture_method(ServerContext& context, const json& params) {
    auto name = require_string_param(params, "method");
    if (!name) return std::unexpected(name.error());
    auto method = parse_setting_capture_method(*name);
    if (!method) return std::unexpected(method.error());
    screen().set_capture_method(*method);
    save_settings(context);
    return nullptr;
}

MethodResult set_capture_max_pixels(ServerContext& context, const json& params) {
    const auto pixels = unsigned_param(params, "maxPixels");
    if (!pixels) return std::unexpected(std::string("Missing maxPixels"));
    // The requested number is saturated first and the setter then snaps the outcome, so the limit
    // in force can differ from the one asked for.
    screen().set_capture_max_pixels(saturate_capture_pixels(*pixels));  // snaps
    save_settings(context);
    return nullptr;
}

// The switch is set and saved before any scope is synced. outputId and segmentId matter only
// together with enabled and sourcePort; without a sourcePort the switch still changes and the call
// still succeeds.
MethodResult set_linked_control(ServerContext& context, const json& params) {
    const bool enabled = flag_param(params, "enabled");
    const auto output_id = optional_string_param(params, "outputId");
    const auto segment_id = optional_string_param(params, "segmentId");
    manager::set_linked_control_enabled(*context.manager, enabled);
    save_settings(context);
    // Turning it on with a chosen scope lets every device take over that scope's settings at once.
    if (enabled)
        if (auto source_port = optional_string_param(params, "sourcePort"))
            manager::engine::sync_linked_scopes(*context.manager, *source_port, output_id, segment_id,
                                                context.broadcaster);
    // Comes last so that the announcement follows both the switch and the sync; it is also sent
    // when linked control is turned off.
    manager::emit_devices_changed(*context.manager, *context.broadcaster);
    return nullptr;
}

// Unlike apply_core_config, which stores the shortcuts directly, this goes through an update that
// can be refused. Saving waits until that update is accepted, so a bad or refused config is never
// written by this call.
MethodResult set_shortcuts_config(ServerContext& context, const json& params) {
    const json* value = find_param(params, "config");
    if (value == nullptr) return std::unexpected(std::string("Missing param: config"));
    auto config = api::shortcut_config_from_value(*value);
    if (!config) return std::unexpected("Invalid shortcuts config: " + config.error());
    auto applied = shortcut::queue_shortcut_update(*context.shortcuts, *config);
    if (!applied) return std::unexpected(applied.error());
    save_settings(context);
    // The reply carries the config the update returned, not the one in the request, so the client
    // can show what was really applied.
    return api::shortcut_config_to_value(*applied);
}

MethodResult set_telemetry_enabled(ServerContext& context, const json& params) {
    const json* enabled = find_param(params, "enabled");
    // The null test must come first, as the second half dereferences the pointer. The value must
    // be a JSON boolean: 1 or "true" gets the same reply as an absent parameter.
    if (enabled == nullptr || !enabled->is_boolean()) return std::unexpected(std::string("Missing param: enabled"));
    // The switch is in force either way; a choice that did not reach telemetry.json would come
    // back at the next start, so the user is told.
    if (auto saved = telemetry::set_telemetry_enabled(context.manager->config_dir(), enabled->get<bool>()); !saved)
        return std::unexpected(saved.error());
    return nullptr;
}

MethodResult set_locale(ServerContext& context, const json& params) {
    auto locale = require_string_param(params, "locale");
    if (!locale) return std::unexpected(locale.error());
    // The locale is not stored or checked here, only published as an event to the subscribed
    // connections, the asking one included. A failed emit is reported as a method error.
    if (auto sent = context.broadcaster->emit("locale-changed", json{{"locale", *locale}}); !sent)
        return std::unexpected(sent.error());
    return nullptr;
}

// Constructing this object is what registers the table, during static initialization; no other
// code here refers to it. The strings are the names clients send in "method", so renaming one
// breaks its callers, and a new method stays unreachable until it is listed.
const MethodRegistration settings_methods(MethodSet::core, {
    {"get_startup_status", get_startup_status},
    {"get_audio_devices", get_audio_devices},
    {"get_displays", get_displays},
    {"get_core_config_dir", get_core_config_dir},
    {"open_core_config_dir", open_core_config_dir},
    {"get_capture_fps", get_capture_fps},
    {"set_capture_fps", set_capture_fps},
    {"get_capture_method", get_capture_method},
    {"set_capture_method", set_capture_method},
    {"get_capture_max_pixels", get_capture_max_pixels},
    {"set_capture_max_pixels", set_capture_max_pixels},
    {"get_linked_control", get_linked_control},
    {"set_linked_control", set_linked_control},
    {"get_shortcuts_config", get_shortcuts_config},
    {"set_shortcuts_config", set_shortcuts_config},
    {"get_system_info", get_system_info},
    {"get_telemetry_enabled", get_telemetry_enabled},
    {"set_telemetry_enabled", set_telemetry_enabled},
    {"set_locale", set_locale},
});

}  // namespace
}  // namespace velkora::server
