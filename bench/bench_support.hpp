#pragma once
// What several benchmarks share: the count of every C++ allocation of the benchmark program (the
// program's operator new counts them, in all and per thread), a plugin folder holding one script,
// and an effect plugin with a Lua rainbow.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "manager/controller.hpp"
#include "manager/effect.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::bench {

// Allocations made through operator new since the program started.
std::uint64_t allocation_count();
// Those the calling thread made, for a hot path that runs beside helper threads.
std::uint64_t thread_allocation_count();

// The one output of the benchmarks' devices: a strip of `leds` LEDs with the id "strip".
inline manager::OutputDescriptor bench_strip(std::uint64_t leds) {
    manager::OutputDescriptor d;
    d.id = "strip";
    d.name = "Strip";
    d.leds_count = leds;
    return d;
}

// A rainbow over the whole buffer that moves with the time.
inline constexpr const char* kLuaRainbow = R"(
return {
    on_tick = function(t, buffer, width, height)
        local n = buffer:len()
        local shift = t * 60
        for i = 1, n do buffer:set_hsv(i, shift + i * 360 / n, 1, 1) end
    end,
})";

// A plugin folder with `main.lua` holding the script, for the length of one benchmark, and the
// meta of the plugin in it.
class PluginFolder {
public:
    PluginFolder(const char* script, std::string id);
    ~PluginFolder();
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const plugin::core::PluginMeta& meta() const { return meta_; }

private:
    std::filesystem::path dir_;
    plugin::core::PluginMeta meta_;
};

// An effect plugin (id "bench.effect") for the length of one benchmark.
class BenchPlugin {
public:
    BenchPlugin(const char* script, std::vector<std::string> permissions);

    std::unique_ptr<manager::Effect> create() const;

private:
    PluginFolder folder_;
    plugin::core::EffectPluginEntry entry_;
};

}  // namespace velkora::bench
