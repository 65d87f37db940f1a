#pragma once
// What several benchmarks share: the count of every C++ allocation of the benchmark program (the
// program's operator new counts them), and an effect plugin folder with a Lua rainbow.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "manager/effect.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::bench {

// Allocations made through operator new since the program started.
std::uint64_t allocation_count();

// A rainbow over the whole buffer that moves with the time.
inline constexpr const char* kLuaRainbow = R"(
return {
    on_tick = function(t, buffer, width, height)
        local n = buffer:len()
        local shift = t * 60
        for i = 1, n do buffer:set_hsv(i, shift + i * 360 / n, 1, 1) end
    end,
})";

// An effect plugin folder (id "bench.effect") for the length of one benchmark.
class BenchPlugin {
public:
    BenchPlugin(const char* script, std::vector<std::string> permissions);
    ~BenchPlugin();
    BenchPlugin(const BenchPlugin&) = delete;
    BenchPlugin& operator=(const BenchPlugin&) = delete;

    std::unique_ptr<manager::Effect> create() const;

private:
    std::filesystem::path dir_;
    plugin::core::EffectPluginEntry entry_;
};

}  // namespace velkora::bench
