/*
 * Picks the built-in black effect or the plugin factory by id, and gives a plugin effect its size
 * before its params.
 */
#include "manager/engine/effect_instance.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velkora::manager::engine {
namespace {

// Clamps instead of truncating: a side of 2^32 would cast to 0, but here becomes 4294967295.
std::uint32_t side(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void OffEffect::tick(std::chrono::nanoseconds, std::span<std::uint8_t> rgb) {
    if (!rgb.empty()) std::memset(rgb.data(), 0, rgb.size());
}

EffectResult create_effect_instance(std::string_view effect_id, std::uint64_t width, std::uint64_t height,
                                    const nlohmann::json& params) {
    if (effect_id == kTurnOffEffectId) return std::make_unique<OffEffect>();
    auto effect = instantiate_plugin_effect(effect_id);
    // The factory's error goes back as it came.
    if (!effect) return effect;
    (*effect)->resize(side(width), side(height));
    (*effect)->set_params(params.is_object() ? params : nlohmann::json::object());
    return effect;
}

}  // namespace velkora::manager::engine
