#include "plugin/effect/color_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::effect {

namespace {

// fmodf(h, 360), exactly, without the library call for the hues scripts give: for |h| below 1e9
// the quotient times 360 and the difference are exact in double precision.
float hue_remainder(float h) {
    if (h >= 0.0f && h < 360.0f) return h;
    if (!(std::fabs(h) < 1.0e9f)) return std::fmod(h, 360.0f);
    const double x = h;
    double r = x - std::trunc(x / 360.0) * 360.0;
    if (x >= 0.0) {
        if (r < 0.0) r += 360.0;
        else if (r >= 360.0) r -= 360.0;
    } else {
        if (r > 0.0) r -= 360.0;
        else if (r <= -360.0) r += 360.0;
    }
    return static_cast<float>(r);
}

// fmodf(y, 2) for y = h/60 with h in 0..360: each subtraction is exact.
float remainder_of_two(float y) {
    if (y >= 0.0f && y < 2.0f) return y;
    if (y >= 2.0f && y < 4.0f) return y - 2.0f;
    if (y >= 4.0f && y < 6.0f) return y - 4.0f;
    return std::fmod(y, 2.0f);
}

}  // namespace

Rgb hsv_to_rgb(float h, float s, float v) {
    h = hue_remainder(h);
    if (h < 0.0f) h += 360.0f;
    s = std::clamp(s, 0.0f, 1.0f);
    v = std::clamp(v, 0.0f, 1.0f);
    const float c = v * s;
    const float x = c * (1.0f - std::fabs(remainder_of_two(h / 60.0f) - 1.0f));
    const float m = v - c;
    float r = 0, g = 0, b = 0;
    if (h < 60.0f) r = c, g = x;
    else if (h < 120.0f) r = x, g = c;
    else if (h < 180.0f) g = c, b = x;
    else if (h < 240.0f) g = x, b = c;
    else if (h < 300.0f) r = x, b = c;
    else r = c, b = x;
    const auto channel = [m](float value) -> std::uint8_t {
        const float scaled = std::round((value + m) * 255.0f);
        if (!(scaled > 0.0f)) return 0;  // also NaN
        return scaled >= 255.0f ? 255 : static_cast<std::uint8_t>(scaled);
    };
    return Rgb{channel(r), channel(g), channel(b)};
}

namespace {

// The methods are plain C-style functions: they own nothing, so their argument errors may raise
// directly.

// The buffer the method is called on. The methods carry the buffer's metatable as their upvalue,
// which is cheaper to compare than looking the type name up on every call.
ColorBinding& self(lua_State* L) {
    void* binding = lua_touserdata(L, 1);
    if (binding != nullptr && lua_getmetatable(L, 1)) {
        const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
        lua_pop(L, 1);
        if (ours) return *static_cast<ColorBinding*>(binding);
    }
    luaL_typeerror(L, 1, kColorBufferType);
    std::abort();  // luaL_typeerror does not return
}

// The LED's three bytes, or null when the index is outside the bound buffer.
std::uint8_t* led(const ColorBinding& buffer, lua_Integer index) {
    if (index < 1 || !buffer.active || buffer.pixels == nullptr) return nullptr;
    const auto position = static_cast<std::uint64_t>(index - 1);
    if (position >= buffer.length) return nullptr;
    return buffer.pixels + 3 * position;
}

int buffer_len(lua_State* L) {
    const ColorBinding& buffer = self(L);
    lua_pushinteger(L, buffer.active ? static_cast<lua_Integer>(buffer.length) : 0);
    return 1;
}

std::uint8_t clamp_byte(lua_Integer value) { return static_cast<std::uint8_t>(std::clamp<lua_Integer>(value, 0, 255)); }

int buffer_set(lua_State* L) {
    ColorBinding& buffer = self(L);
    const lua_Integer index = lua::check_integer_arg(L, 2, "set", "i");
    const lua_Integer r = lua::check_integer_arg(L, 3, "set", "r");
    const lua_Integer g = lua::check_integer_arg(L, 4, "set", "g");
    const lua_Integer b = lua::check_integer_arg(L, 5, "set", "b");
    if (std::uint8_t* bytes = led(buffer, index)) {
        bytes[0] = clamp_byte(r);
        bytes[1] = clamp_byte(g);
        bytes[2] = clamp_byte(b);
    }
    return 0;
}

int buffer_set_hsv(lua_State* L) {
    ColorBinding& buffer = self(L);
    const lua_Integer index = lua::check_integer_arg(L, 2, "set_hsv", "i");
    const float h = lua::check_float_arg(L, 3, "set_hsv", "h");
    const float s = lua::check_float_arg(L, 4, "set_hsv", "s");
    const float v = lua::check_float_arg(L, 5, "set_hsv", "v");
    if (std::uint8_t* bytes = led(buffer, index)) {
        const Rgb rgb = hsv_to_rgb(h, s, v);
        bytes[0] = rgb.r;
        bytes[1] = rgb.g;
        bytes[2] = rgb.b;
    }
    return 0;
}

}  // namespace

ColorBinding* push_color_buffer(lua_State* L) {
    if (luaL_newmetatable(L, kColorBufferType)) {
        static const luaL_Reg methods[] = {{"len", buffer_len}, {"set", buffer_set}, {"set_hsv", buffer_set_hsv}, {nullptr, nullptr}};
        lua_createtable(L, 0, 3);
        lua_pushvalue(L, -2);
        luaL_setfuncs(L, methods, 1);
        lua_setfield(L, -2, "__index");
    }
    auto* binding = static_cast<ColorBinding*>(lua_newuserdatauv(L, sizeof(ColorBinding), 0));
    new (binding) ColorBinding{};
    lua_rotate(L, -2, 1);
    lua_setmetatable(L, -2);
    return binding;
}

}  // namespace velkora::plugin::effect
