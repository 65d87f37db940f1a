#pragma once
// The effect catalogue of the plugin registries behind the device manager's catalogue interface,
// so the effect-settings tree sees the real effects once it is installed
// (`manager::install_effect_catalog(std::make_shared<PluginEffectCatalog>())`), and the
// translation of controller names that the device views show.

#include <string_view>

#include "api/localized_text.hpp"
#include "manager/effect_catalog.hpp"

namespace velkora::plugin::effect {

class PluginEffectCatalog final : public manager::EffectCatalog {
public:
    std::optional<nlohmann::json> default_effect_params(std::string_view effect_id) const override;
    std::expected<nlohmann::json, std::string> validate_effect_params(std::string_view effect_id,
                                                                      const nlohmann::json& params) const override;
};

// A controller's name translated through the plugin its id names: the controller plugin whose id
// the controller id is, alone or after "controller.", or the extension plugin whose id follows
// "extension." (alone or followed by a dot and more); the name is looked up as a text key of that
// plugin's locales. Without such a plugin: the plain name. Reads the current registries.
api::LocalizedText controller_display_name(std::string_view controller_id, std::string_view controller_name);

}  // namespace velkora::plugin::effect
