// Every UI API method with parameters from the input, in process (rpc_context.hpp). An input is
// up to eight lines, each a method name, a space and its params as JSON text (a text that is not
// JSON goes as a string), sent one after the other to the same fresh rig, so that sequences such
// as an edit preview's begin, update and end are reached.
#include <array>

#include <nlohmann/json.hpp>

#include "rpc_context.hpp"
#include "server/method_router.hpp"
#include "support.hpp"

using namespace velkora;

namespace {

// Every method the core registers.
constexpr std::array kMethods = {
    "begin_led_edit_preview",
    "cancel_plugin_import",
    "delete_plugin",
    "end_led_edit_preview",
    "ext_page_send",
    "flip_scope_layout",
    "get_audio_devices",
    "get_capture_fps",
    "get_capture_max_pixels",
    "get_capture_method",
    "get_core_config_dir",
    "get_device",
    "get_device_config",
    "get_devices",
    "get_displays",
    "get_effects",
    "get_led_locks",
    "get_linked_control",
    "get_plugin_dir",
    "get_plugins",
    "get_scope_audio_device_index",
    "get_scope_screen_state",
    "get_shortcuts_config",
    "get_startup_status",
    "get_system_info",
    "get_telemetry_enabled",
    "import_plugin_package",
    "install_plugins",
    "keepalive_led_edit_preview",
    "open_core_config_dir",
    "open_plugin_data_dir",
    "open_plugin_dir",
    "refresh_plugins",
    "reset_plugin",
    "reset_scope_effect_params",
    "scan_devices",
    "set_all_devices_power",
    "set_brightness",
    "set_capture_fps",
    "set_capture_max_pixels",
    "set_capture_method",
    "set_controller_plugins_enabled",
    "set_device_controller",
    "set_device_nickname",
    "set_effect",
    "set_effect_plugins_enabled",
    "set_extension_plugins_enabled",
    "set_linked_control",
    "set_locale",
    "set_output_nickname",
    "set_output_segments",
    "set_scope_audio_device_index",
    "set_scope_brightness",
    "set_scope_effect",
    "set_scope_mode_paused",
    "set_scope_power",
    "set_scope_screen_index",
    "set_scope_screen_region",
    "set_shortcuts_config",
    "set_telemetry_enabled",
    "update_effect_params",
    "update_led_edit_preview",
    "update_scope_effect_params",
};

constexpr std::size_t kMaxRequests = 8;

}  // namespace

void velkora::fuzz::set_up() {
    init_rpc();
    for (const char* name : kMethods)
        if (!server::has_method(name)) finding("a method of the list is not registered", name);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    fuzz::RpcRig rig;
    for (std::size_t n = 0; n < kMaxRequests && !rest.empty(); ++n) {
        const auto [line, after] = fuzz::split_once(rest, '\n');
        rest = after;
        const auto [method, params_text] = fuzz::split_once(line, ' ');
        nlohmann::json params = nlohmann::json::parse(params_text, nullptr, false);
        if (params.is_discarded()) params = std::string(params_text);
        const nlohmann::json request{{"id", n}, {"method", method}, {"params", std::move(params)}};
        rig.request(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return 0;
}
