#pragma once
// The effect catalogue of the plugin registries behind the device manager's catalogue interface,
// so the effect-settings tree sees the real effects once it is installed
// (`manager::install_effect_catalog(std::make_shared<PluginEffectCatalog>())`).

#include "manager/effect_catalog.hpp"

namespace velkora::plugin::effect {

class PluginEffectCatalog final : public manager::EffectCatalog {
public:
    std::optional<nlohmann::json> default_effect_params(std::string_view effect_id) const override;
    std::expected<nlohmann::json, std::string> validate_effect_params(std::string_view effect_id,
                                                                      const nlohmann::json& params) const override;
};

}  // namespace velkora::plugin::effect
