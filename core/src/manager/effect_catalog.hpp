#pragma once
// The effect catalogue as the device manager and the effect-settings tree see it: which effects
// exist (and belong to an enabled plugin), their default parameters and the check of incoming
// parameter values. The plugin runtimes provide the real catalogue and install it at start-up;
// until then no effect is known. Tests install a `FakeEffectCatalog`.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::manager {

class EffectCatalog {
public:
    virtual ~EffectCatalog() = default;
    // The params object of the effect at its declared defaults; none for an effect that the
    // catalogue does not hold (or whose plugin is disabled).
    virtual std::optional<nlohmann::json> default_effect_params(std::string_view effect_id) const = 0;
    // Whether the catalogue holds the effect. Runners ask it several times in every frame, so a
    // catalogue that can answer without building the defaults should.
    virtual bool knows_effect(std::string_view effect_id) const { return default_effect_params(effect_id).has_value(); }
    // The incoming values checked and normalised, holding exactly the incoming keys.
    virtual std::expected<nlohmann::json, std::string> validate_effect_params(
        std::string_view effect_id, const nlohmann::json& params) const = 0;
};

// The installed catalogue (an empty one until something is installed). Thread-safe.
std::shared_ptr<const EffectCatalog> effect_catalog();
void install_effect_catalog(std::shared_ptr<const EffectCatalog> catalog);

// Shorthands over the installed catalogue.
std::optional<nlohmann::json> default_effect_params(std::string_view effect_id);
bool is_known_effect(std::string_view effect_id);

// A catalogue of fixed effects with fixed defaults. Validation accepts exactly the keys of the
// defaults, with any value.
class FakeEffectCatalog final : public EffectCatalog {
public:
    FakeEffectCatalog& add(std::string effect_id, nlohmann::json defaults = nlohmann::json::object());
    std::optional<nlohmann::json> default_effect_params(std::string_view effect_id) const override;
    bool knows_effect(std::string_view effect_id) const override { return effects_.contains(effect_id); }
    std::expected<nlohmann::json, std::string> validate_effect_params(
        std::string_view effect_id, const nlohmann::json& params) const override;

private:
    std::map<std::string, nlohmann::json, std::less<>> effects_;
};

// Installs a catalogue for the lifetime of the guard and puts the previous one back after.
class ScopedEffectCatalog {
public:
    explicit ScopedEffectCatalog(std::shared_ptr<const EffectCatalog> catalog);
    ~ScopedEffectCatalog();
    ScopedEffectCatalog(const ScopedEffectCatalog&) = delete;
    ScopedEffectCatalog& operator=(const ScopedEffectCatalog&) = delete;

private:
    std::shared_ptr<const EffectCatalog> previous_;
};

}  // namespace velkora::manager
