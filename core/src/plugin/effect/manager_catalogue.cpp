#include "plugin/effect/manager_catalogue.hpp"

#include "plugin/effect/catalogue.hpp"

namespace velkora::plugin::effect {

std::optional<nlohmann::json> PluginEffectCatalog::default_effect_params(std::string_view effect_id) const {
    return effect::default_effect_params(effect_id);
}

std::expected<nlohmann::json, std::string> PluginEffectCatalog::validate_effect_params(
    std::string_view effect_id, const nlohmann::json& params) const {
    return effect::validate_effect_params(effect_id, params);
}

}  // namespace velkora::plugin::effect
