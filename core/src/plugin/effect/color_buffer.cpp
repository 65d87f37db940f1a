#include "plugin/effect/color_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::effect {

namespace {

// fmodf(h, 360), exactly, without the library call for the hues scripts give. Below 1e8 the
// whole turns times 360 are a float and the difference is exact in single precision; below 1e9 the
// same holds in double precision. A quotient that the multiplication by 1/360 rounded across a
// whole number is off by one, which the steps after it mend (each exact as well).
template <class Real>
Real remainder_of_turns(Real x) {
    constexpr Real kTurn = 360;
    const auto turns = static_cast<std::int64_t>(x * (Real{1} / kTurn));  // toward zero
    Real r = x - static_cast<Real>(turns) * kTurn;
    if (x >= 0) {
        if (r < 0) r += kTurn;
        else if (r >= kTurn) r -= kTurn;
    } else {
        if (r > 0) r -= kTurn;
        else if (r <= -kTurn) r += kTurn;
    }
    return r;
}

float hue_remainder(float h) {
    if (h >= 0.0f && h < 360.0f) [[likely]]
        return h;
    const float size = std::fabs(h);
    if (size < 1.0e8f) return remainder_of_turns(h);
    if (size < 1.0e9f) return static_cast<float>(remainder_of_turns(static_cast<double>(h)));
    return std::fmod(h, 360.0f);
}

// h / 60 in single precision for h in 0..360, without a division: the double product is within
// 2^-52 of the quotient, which lies farther than that from every midpoint of two floats, so it
// rounds to the same float.
float sixtieth(float h) { return static_cast<float>(static_cast<double>(h) * (1.0 / 60.0)); }

// fmodf(y, 2) for y = h/60 with h in 0..360: each subtraction is exact.
float remainder_of_two(float y) {
    if (y >= 0.0f && y < 2.0f) return y;
    if (y >= 2.0f && y < 4.0f) return y - 2.0f;
    if (y >= 4.0f && y < 6.0f) return y - 4.0f;
    return std::fmod(y, 2.0f);
}

// roundf(value) (halves away from zero) clamped to 0..255, NaN as 0, without a branch: below
// 254.5 the value's whole part fits an int and its fraction is exact.
std::uint8_t rounded_byte(float value) {
    const float clamped = std::min(value > 0.0f ? value : 0.0f, 254.5f);
    const int whole = static_cast<int>(clamped);
    const float fraction = clamped - static_cast<float>(whole);
    return static_cast<std::uint8_t>(whole + static_cast<int>(fraction >= 0.5f));
}

[[gnu::always_inline]] inline Rgb convert_hsv(float h, float s, float v) {
    h = hue_remainder(h);
    if (h < 0.0f) h += 360.0f;
    s = std::clamp(s, 0.0f, 1.0f);
    v = std::clamp(v, 0.0f, 1.0f);
    const float c = v * s;
    const float x = c * (1.0f - std::fabs(remainder_of_two(sixtieth(h)) - 1.0f));
    const float m = v - c;
    float r = 0, g = 0, b = 0;
    if (h < 60.0f) r = c, g = x;
    else if (h < 120.0f) r = x, g = c;
    else if (h < 180.0f) g = c, b = x;
    else if (h < 240.0f) g = x, b = c;
    else if (h < 300.0f) r = x, b = c;
    else r = c, b = x;
    return Rgb{rounded_byte((r + m) * 255.0f), rounded_byte((g + m) * 255.0f), rounded_byte((b + m) * 255.0f)};
}

}  // namespace

Rgb hsv_to_rgb(float h, float s, float v) { return convert_hsv(h, s, v); }

namespace {

// The methods are plain C-style functions: they own nothing, so their argument errors may raise
// directly.

// Any other object as the buffer: its metatable is compared, or the call raises.
[[gnu::noinline]] ColorBinding& other_self(lua_State* L, void* binding) {
    if (binding != nullptr && lua_type(L, 1) == LUA_TUSERDATA && lua_getmetatable(L, 1)) {
        const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1));
        lua_pop(L, 1);
        if (ours) return *static_cast<ColorBinding*>(binding);
    }
    luaL_typeerror(L, 1, kColorBufferType);
    std::abort();  // luaL_typeerror does not return
}

// The buffer the method is called on. The methods carry the buffer's metatable as their first
// upvalue and the state's first buffer (in practice its only one) as their second, which keeps it
// alive: a full userdata at its address is that buffer, so a call on it costs two address reads
// and a type test.
inline ColorBinding& self(lua_State* L) {
    void* binding = lua_touserdata(L, 1);
    if (binding != nullptr && binding == lua_touserdata(L, lua_upvalueindex(2)) && lua_type(L, 1) == LUA_TUSERDATA)
        [[likely]]
        return *static_cast<ColorBinding*>(binding);
    return other_self(L, binding);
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
        const Rgb rgb = convert_hsv(h, s, v);
        bytes[0] = rgb.r;
        bytes[1] = rgb.g;
        bytes[2] = rgb.b;
    }
    return 0;
}

}  // namespace

ColorBinding* push_color_buffer(lua_State* L) {
    auto* binding = static_cast<ColorBinding*>(lua_newuserdatauv(L, sizeof(ColorBinding), 0));
    new (binding) ColorBinding{};
    if (luaL_newmetatable(L, kColorBufferType)) {
        static const luaL_Reg methods[] = {{"len", buffer_len}, {"set", buffer_set}, {"set_hsv", buffer_set_hsv}, {nullptr, nullptr}};
        lua_createtable(L, 0, 3);
        lua_pushvalue(L, -2);
        lua_pushvalue(L, -4);
        luaL_setfuncs(L, methods, 2);
        lua_setfield(L, -2, "__index");
    }
    lua_setmetatable(L, -2);
    return binding;
}

}  // namespace velkora::plugin::effect
