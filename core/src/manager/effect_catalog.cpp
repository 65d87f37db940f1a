/*
 * Holds the process's current effect catalog behind a mutex and answers lookups through it, with
 * an empty map-backed catalog as the default. Readers take a share of the catalog, so one that is
 * replaced during a lookup lives until that lookup ends.
 */
#include "manager/effect_catalog.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace velkora::manager {
namespace {

std::mutex& catalog_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const EffectCatalog>& installed() {
    static std::shared_ptr<const EffectCatalog> catalog = std::make_shared<FakeEffectCatalog>();
    return catalog;
}

}  // namespace

std::shared_ptr<const EffectCatalog> effect_catalog() {
    std::lock_guard lock(catalog_mutex());
    return installed();
}

void install_effect_catalog(std::shared_ptr<const EffectCatalog> catalog) {
    if (!catalog) catalog = std::make_shared<FakeEffectCatalog>();
    // Declared outside the locked block so that the old catalog is released after the unlock; its
    // destructor could otherwise run with the mutex held.
    std::shared_ptr<const EffectCatalog> old;
    {
        std::lock_guard lock(catalog_mutex());
        old = std::exchange(installed(), std::move(catalog));
    }
}

std::optional<nlohmann::json> default_effect_params(std::string_view effect_id) {
    return effect_catalog()->default_effect_params(effect_id);
}

bool is_known_effect(std::string_view effect_id) {
    return effect_catalog()->knows_effect(effect_id);
}

FakeEffectCatalog& FakeEffectCatalog::add(std::string effect_id, nlohmann::json defaults) {
    effects_[std::move(effect_id)] = std::move(defaults);
    return *this;
}

std::optional<nlohmann::json> FakeEffectCatalog::default_effect_params(std::string_view effect_id) const {
    if (auto it = effects_.find(effect_id); it != effects_.end()) return it->second;
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> FakeEffectCatalog::validate_effect_params(
    std::string_view effect_id, const nlohmann::json& params) const {
    const auto it = effects_.find(effect_id);
    if (it == effects_.end()) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    // Only names are checked, against the keys of the defaults; values pass through unchanged.
    // Defaults are not filled in, so empty params give an empty object.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : params.items()) {
        if (!it->second.contains(key))
            return std::unexpected(fmt::format("Effect '{}' has no parameter '{}'", effect_id, key));
        out[key] = value;
    }
    return out;
}

// The previous catalog is saved before the new one goes in. Nested scopes must end in reverse
// order, or an outer catalog is put back too early.
ScopedEffectCatalog::ScopedEffectCatalog(std::shared_ptr<const EffectCatalog> catalog)
    : previous_(effect_catalog()) {
    install_effect_catalog(std::move(catalog));
}

ScopedEffectCatalog::~ScopedEffectCatalog() {
    install_effect_catalog(std::move(previous_));
}

}  // namespace velkora::manager
