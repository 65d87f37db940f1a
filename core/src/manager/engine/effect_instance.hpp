#pragma once
// Effect instances as a runner creates them: the built-in "turn_off", which shows black, or a
// plugin effect through the plugin runtimes' factory, sized and given its params.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/effect.hpp"

namespace velkora::manager::engine {

inline constexpr std::string_view kTurnOffEffectId = "turn_off";

class OffEffect final : public Effect {
public:
    std::string id() const override { return std::string(kTurnOffEffectId); }
    std::string name() const override { return "Turn Off"; }
    void tick(std::chrono::nanoseconds elapsed, std::span<std::uint8_t> rgb) override;
    void resize(std::uint32_t, std::uint32_t) override {}
    void set_params(const nlohmann::json&) override {}
    bool is_ready() override { return true; }
};

// "turn_off" (exactly) gives an OffEffect, which ignores the params; any other id the plugin
// effect of that id, resized to the grid (each side at most 2^32 - 1) and then given the params.
EffectResult create_effect_instance(std::string_view effect_id, std::uint64_t width, std::uint64_t height,
                                    const nlohmann::json& params);

}  // namespace velkora::manager::engine
