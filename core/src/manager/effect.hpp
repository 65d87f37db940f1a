#pragma once
// One running effect instance as the lighting engine drives it: the built-in "turn_off" and the
// effect plugins implement it. An instance belongs to one render unit of one device runner and is
// only ever called from that runner's thread.
//
// The plugin runtimes install the factory that builds plugin effects (`install_plugin_effect_factory`)
// at start-up; until then, and in tests that install none, every plugin effect id fails with
// "Effect '<id>' not found".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::manager {

class Effect {
public:
    virtual ~Effect() = default;

    virtual std::string id() const = 0;
    virtual std::string name() const = 0;
    // Renders one frame into `rgb`: width × height LEDs (at least one), three bytes each (red,
    // green, blue), row by row. `elapsed` is the effect's own time since it was selected, not
    // counting time spent paused.
    virtual void tick(std::chrono::nanoseconds elapsed, std::span<std::uint8_t> rgb) = 0;
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
    virtual void set_params(const nlohmann::json& params) = 0;
    virtual bool is_ready() = 0;
    // True once a call into the instance ran on until it was stopped (a script that kept looping
    // for its grace after its unit's choice changed): the instance renders black from then on, and
    // the runner replaces it.
    virtual bool stalled() const { return false; }
};

using EffectResult = std::expected<std::unique_ptr<Effect>, std::string>;

// Builds a plugin effect instance by effect id (not yet resized or given params).
using PluginEffectFactory = std::function<EffectResult(std::string_view effect_id)>;

// Thread-safe; an empty factory uninstalls.
void install_plugin_effect_factory(PluginEffectFactory factory);

// The installed factory's instance, or "Effect '<id>' not found" without one.
EffectResult instantiate_plugin_effect(std::string_view effect_id);

// The running flag of the device runner on the calling thread: a runner sets it once when its
// thread starts (none on other threads). A controller plugin's frame on that thread ends a script
// that runs on once the flag turns false and its grace has passed, so stopping the runner cannot
// hang on a looping plugin (the effects hear the stop through the runner's `RunnerCallWatch`).
void set_thread_runner_flag(std::shared_ptr<const std::atomic<bool>> running);
std::shared_ptr<const std::atomic<bool>> thread_runner_flag() noexcept;

}  // namespace velkora::manager
