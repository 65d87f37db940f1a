/*
 * Checks the HSV to RGB conversion byte for byte, first on fixed colours, then against a plain
 * reference over wide sweeps of hue, saturation and value. The rest drives two Lua colour buffers
 * whose writes land in C++ byte vectors, three bytes per LED. The fixture creates the buffers in a
 * Lua state and binds each to its own vector; the tests then run short scripts and compare the
 * vectors and error messages. Exact equality is used throughout, so a rounding difference of one
 * step in a channel fails.
 */
#include "plugin/effect/color_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

namespace velkora::plugin::effect {
namespace {

TEST(HsvToRgb, ConvertsInSinglePrecision) {
    struct Case {
        float h, s, v;
        Rgb rgb;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first case wraps -30 to 330, in the last sector, where blue is halfway: 0.5 × 255 =
    // 127.5 rounds up to 128. The case {90, 2, -1} has its saturation and value clamped to 1 and
    // 0, which gives black.
    const Case cases[] = {
        {-30, 1, 1, {255, 0, 128}}, {720, 1, 1, {255, 0, 0}},       {30, 1, 1, {255, 128, 0}},
        {200, 0.5f, 0.8f, {102, 170, 204}}, {0, 0, 0.5f, {128, 128, 128}}, {90, 2, -1, {0, 0, 0}},
        {0, 1, 1, {255, 0, 0}},     {120, 1, 0.5f, {0, 128, 0}},   {359.9f, 1, 1, {255, 0, 0}},
        // A hue that is not a number falls in the last sector; the channel it spoils is 0.
        {nan, 1, 1, {255, 0, 0}},   {std::numeric_limits<float>::infinity(), 1, 1, {255, 0, 0}}, {0, nan, nan, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Rgb rgb = hsv_to_rgb(c.h, c.s, c.v);
        EXPECT_EQ(rgb, c.rgb) << c.h << " " << c.s << " " << c.v << " -> " << int(rgb.r) << "," << int(rgb.g) << ","
                              << int(rgb.b);
    }
}

// The conversion written literally with the library remainders, to hold the fast remainders to.
Rgb reference_hsv_to_rgb(float h, float s, float v) {
    // fmod keeps the sign of the hue, so -30 stays -30 and needs the added turn to become 330.
    h = std::fmod(h, 360.0f);
    if (h < 0.0f) h += 360.0f;
    s = std::clamp(s, 0.0f, 1.0f);
    v = std::clamp(v, 0.0f, 1.0f);
    // For hue 200, saturation 0.5 and value 0.8, c is 0.4, x about 0.267 and m 0.4. Sector 3 then
    // gives 0.4, 0.667 and 0.8, which are the bytes 102, 170 and 204.
    const float c = v * s, x = c * (1.0f - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1.0f)), m = v - c;
    const float sectors[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
    const int sector = h < 60 ? 0 : h < 120 ? 1 : h < 180 ? 2 : h < 240 ? 3 : h < 300 ? 4 : 5;
    const auto byte = [m](float value) {
        return static_cast<std::uint8_t>(std::clamp(std::round((value + m) * 255.0f), 0.0f, 255.0f));
    };
    return Rgb{byte(sectors[sector][0]), byte(sectors[sector][1]), byte(sectors[sector][2])};
}

TEST(HsvToRgb, MatchesTheLibraryRemaindersForEveryHue) {
    std::vector<float> hues;
    for (float h = -5000.0f; h < 5000.0f; h += 0.37f) hues.push_back(h);
    // Around whole turns a tiny error in the remainder moves a hue between the first and last
    // sectors, so each base is tried with the next float on either side. At 3.6e8 that neighbour
    // is already 32 degrees away.
    for (float base : {360.0f, 720.0f, -360.0f, 3.6e5f, 3.6e8f, -3.6e8f, 9.99e8f, 1.0e9f, 4.0e9f, 1.0e30f}) {
        hues.push_back(base);
        hues.push_back(std::nextafter(base, 0.0f));
        hues.push_back(std::nextafter(base, 2 * base));
    }
    for (float h : hues) EXPECT_EQ(hsv_to_rgb(h, 0.7f, 0.9f), reference_hsv_to_rgb(h, 0.7f, 0.9f)) << h;
}

TEST(HsvToRgb, MatchesTheLiteralConversionOverSaturationAndValue) {
    // Steps of 1/1020 put many channels on a half before rounding; the last hues take the long
    // remainder paths.
    std::vector<float> levels;
    // The range runs from about -0.06 to 1.06, so both clamps are exercised. The level is used as
    // the value too, through the `s` in the inner list, where each step moves a grey channel by a
    // quarter: 2/1020 × 255 = 0.5.
    for (int i = -60; i <= 1080; ++i) levels.push_back(static_cast<float>(i) / 1020.0f);
    levels.push_back(std::nextafter(0.5f, 0.0f));
    levels.push_back(std::nextafter(1.0f, 0.0f));
    for (float h : {0.0f, 45.0f, 100.0f, 179.99f, 200.0f, 299.99f, 330.0f, -1.0e-3f, 3601.5f, 1.0e7f + 0.5f, 5.0e8f}) {
        // ASSERT ends the test at the first mismatch; with some 75,000 combinations, a broken
        // conversion would otherwise flood the output.
        for (float s : levels)
            for (float v : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, s})
                ASSERT_EQ(hsv_to_rgb(h, s, v), reference_hsv_to_rgb(h, s, v)) << h << " " << s << " " << v;
    }
}

// A Lua state with two buffers, `a` and `b`, of 4 LEDs each, bound to `first` and `second`.
class TwoBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        // Creating the buffers inside a protected call turns a Lua error into a status that SetUp
        // can check, where an unprotected one would abort the program. The lambda cannot capture
        // and still be a C function, so the array reaches it as a light userdata. The globals keep
        // both buffers reachable for the collector.
        lua_pushcfunction(L, [](lua_State* S) {
            auto* bindings = static_cast<ColorBinding**>(lua_touserdata(S, 1));
            bindings[0] = push_color_buffer(S);
            lua_setglobal(S, "a");
            bindings[1] = push_color_buffer(S);
            lua_setglobal(S, "b");
            return 0;
        });
        lua_pushlightuserdata(L, bindings);
        ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_OK);
        // Scripts write straight into these vectors, so neither may be resized while it is bound.
        bindings[0]->bind(first.data(), 4);
        bindings[1]->bind(second.data(), 4);
    }
    void TearDown() override { lua_close(L); }

    // The error message of running `script` in protected mode, or "" when it succeeds.
    std::string error_of(const char* script) {
        // Loading and running both leave their message on top of the stack. It is copied before
        // the pop, since Lua may free the string afterwards.
        if (luaL_loadstring(L, script) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            std::string message = lua_tostring(L, -1);
            lua_pop(L, 1);
            return message;
        }
        return {};
    }

    lua_State* L = nullptr;
    ColorBinding* bindings[2] = {};
    std::vector<std::uint8_t> first = std::vector<std::uint8_t>(12, 0);
    std::vector<std::uint8_t> second = std::vector<std::uint8_t>(12, 0);
};

// The first argument decides which frame is written, so a.set(b, ...) changes `second`. LEDs count
// from 1: LED 4 of `a` is bytes 9 to 11, which become blue. Numeric strings are accepted, and the
// index 1.9 is cut to 1.
TEST_F(TwoBuffers, EachBufferWritesItsOwnFrameWhicheverMethodTableIsUsed) {
    ASSERT_EQ(error_of("a:set_hsv(1, 0, 1, 1) b:set_hsv(2, 120, 1, 0.5) a.set(b, 3, 1, 2, 3)"
                       "b.set_hsv(a, '4', '240', '1', '1') b:set(1.9, 9, 8, 7)"
                       "assert(a:len() == 4 and b:len() == 4 and a.len(b) == 4)"),
              "");
    EXPECT_EQ(first, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}));
    EXPECT_EQ(second, (std::vector<std::uint8_t>{9, 8, 7, 0, 128, 0, 1, 2, 3, 0, 0, 0}));
    // An unbound buffer has length 0 and ignores writes without raising an error, so the 9 written
    // earlier stays. The other buffer keeps its binding.
    bindings[1]->unbind();
    EXPECT_EQ(error_of("assert(a:len() == 4 and b:len() == 0 and b.len(a) == 4) b:set(1, 1, 1, 1)"), "");
    EXPECT_EQ(second[0], 9);
}

// The buffer itself is argument 1 even in a colon call, so the index is 2 and `h` is 3. An index
// of 2^63 is one past the largest 64-bit integer and is refused, not wrapped. A Lua file handle is
// a userdata as well, yet it is told apart by its type.
TEST_F(TwoBuffers, ArgumentErrorsNameTheArgument) {
    const std::string buffer_expected = std::string(kColorBufferType) + " expected, got ";
    const std::pair<const char*, std::string> cases[] = {
        {"a:set_hsv(1, 'red', 1, 1)", "bad argument #3 'h' to 'set_hsv' (number expected, got string)"},
        {"a:set_hsv(1, 0, 1)", "bad argument #5 'v' to 'set_hsv' (number expected, got no value)"},
        {"a:set_hsv(nil, 0, 1, 1)", "bad argument #2 'i' to 'set_hsv' (number expected, got nil)"},
        {"a:set_hsv(2^63, 0, 1, 1)", "bad argument #2 'i' to 'set_hsv' (number has no integer representation)"},
        {"a:set_hsv(1, 0, {}, 1)", "bad argument #4 's' to 'set_hsv' (number expected, got table)"},
        {"a:set(1, 0, 1, 'z')", "bad argument #5 'b' to 'set' (number expected, got string)"},
        {"a:set(1, 0, 1, -2^64)", "bad argument #5 'b' to 'set' (number has no integer representation)"},
        {"a.set_hsv({}, 1, 0, 1, 1)", "bad argument #1 to 'set_hsv' (" + buffer_expected + "table)"},
        {"a.set_hsv()", "bad argument #1 to 'set_hsv' (" + buffer_expected + "no value)"},
        {"a.set(io.stdout, 1, 0, 1, 1)", "bad argument #1 to 'set' (" + buffer_expected + "FILE*)"},
    };
    for (const auto& [script, text] : cases) {
        const std::string message = error_of(script);
        // Lua puts the script position before the text, so the end of the message is compared.
        EXPECT_TRUE(message.ends_with(text)) << script << ": " << message;
    }
    // All arguments are checked before anything is written: in a:set(1, 0, 1, 'z') the valid green
    // of 1 does not reach the frame either.
    EXPECT_EQ(first, std::vector<std::uint8_t>(12, 0));
}

}  // namespace
}  // namespace velkora::plugin::effect
