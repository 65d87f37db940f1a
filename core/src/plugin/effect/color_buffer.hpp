#pragma once
// The object through which an effect script writes its colours: one `SharedColorBuffer` userdata
// per effect instance, passed to every `on_tick`. While a tick runs it points straight at the
// engine's frame buffer (3 bytes per LED: red, green, blue); outside a tick it reports a length of
// 0 and ignores writes. Scripts address LEDs from 1: `buffer:len()`, `buffer:set(i, r, g, b)`,
// `buffer:set_hsv(i, h, s, v)`.

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

namespace velkora::plugin::effect {

inline constexpr const char* kColorBufferType = "core_lib::plugin::effect::runtime::SharedColorBuffer";

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// HSV to RGB in single precision: the hue taken modulo 360, saturation and value clamped to 0..1,
// each channel rounded half away from zero.
Rgb hsv_to_rgb(float h, float s, float v);

// The buffer's binding; the pixel memory always belongs to the engine.
struct ColorBinding {
    std::uint8_t* pixels = nullptr;
    std::size_t length = 0;
    bool active = false;

    void bind(std::uint8_t* rgb, std::size_t leds) {
        pixels = rgb;
        length = leds;
        active = true;
    }
    void unbind() { *this = ColorBinding{}; }
};

// Pushes a new unbound buffer and returns its binding, which lives as long as the userdata. Raises
// on a memory error: call it inside a protected body.
ColorBinding* push_color_buffer(lua_State* L);

}  // namespace velkora::plugin::effect
