/*
 * Answers the device manager's effect queries through the plugin functions of the same names, and
 * finds the plugin whose locales translate a controller's name. Controller plugins are searched
 * first, then extension plugins; the first match decides.
 */
#include "plugin/effect/manager_catalogue.hpp"

#include "plugin/effect/catalogue.hpp"

namespace velkora::plugin::effect {

std::optional<nlohmann::json> PluginEffectCatalog::default_effect_params(std::string_view effect_id) const {
    // The effect:: is needed: the bare name would find this method again and recurse without end.
    return effect::default_effect_params(effect_id);
}

std::expected<nlohmann::json, std::string> PluginEffectCatalog::validate_effect_params(
    std::string_view effect_id, const nlohmann::json& params) const {
    return effect::validate_effect_params(effect_id, params);
}

api::LocalizedText controller_display_name(std::string_view controller_id, std::string_view controller_name) {
    constexpr std::string_view kController = "controller.";
    const bool prefixed = controller_id.starts_with(kController);
    const std::string_view unprefixed = controller_id.substr(prefixed ? kController.size() : 0);
    for (const auto& entry : core::controller_registry()->entries) {
        const std::string& id = entry.meta.id;
        if (controller_id == id || (prefixed && unprefixed == id))
            return lookup_plugin_text(controller_name, entry.meta.locales.get());
    }
    constexpr std::string_view kExtension = "extension.";
    if (controller_id.starts_with(kExtension)) {
        const std::string_view rest = controller_id.substr(kExtension.size());
        for (const auto& entry : core::extension_registry()->entries) {
            const std::string& id = entry.meta.id;
            // The dot keeps ids apart that share a beginning: with plugin id lamp, lamp and lamp.1
            // match but lamp2 does not. The size test guards the index.
            if (rest == id || (rest.starts_with(id) && rest.size() > id.size() && rest[id.size()] == '.'))
                return lookup_plugin_text(controller_name, entry.meta.locales.get());
        }
    }
    return api::LocalizedText{std::string(controller_name), {}};
}

}  // namespace velkora::plugin::effect
