/*
 * Ties the settings and shortcut records to the generic JSON reader and writer, which work from
 * the schemas in the header, so a change of keys belongs there.
 */
#include "api/core_config.hpp"

namespace velkora::api {

// CoreConfigDto's member initializer calls this, so an edit here changes each newly constructed
// configuration; a plain ShortcutConfigDto{} has no bindings.
ShortcutConfigDto default_shortcut_config() {
    return ShortcutConfigDto{{
        {ShortcutAction::TurnAllLightsOn, std::nullopt},
        {ShortcutAction::TurnAllLightsOff, std::nullopt},
        {ShortcutAction::ToggleAllLights, std::nullopt},
        {ShortcutAction::IncreaseAllBrightness, std::nullopt},
        {ShortcutAction::DecreaseAllBrightness, std::nullopt},
    }};
}

CoreConfigDto default_core_config() { return CoreConfigDto{}; }

std::expected<CoreConfigDto, std::string> parse_core_config_json(std::string_view text) {
    return json::read<CoreConfigDto>(text);
}

std::string write_core_config_json(const CoreConfigDto& config) { return json::to_pretty(config); }

std::expected<ShortcutConfigDto, std::string> shortcut_config_from_value(const json::Value& value) {
    return json::read_value<ShortcutConfigDto>(value);
}

json::Value shortcut_config_to_value(const ShortcutConfigDto& config) { return json::to_value(config); }

std::expected<ShortcutAction, std::string> parse_shortcut_action(std::string_view text) {
    // The lookup reports an unknown name by throwing; ReadError becomes the error result here,
    // while other exceptions still reach the caller.
    try {
        return json::Codec<ShortcutAction>::lookup(text);
    } catch (json::ReadError& e) {
        return std::unexpected(e.text());
    }
}

std::string_view shortcut_action_name(ShortcutAction action) { return json::enum_name(action); }

}  // namespace velkora::api
