#include "plugin/effect/color_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::plugin::effect {
namespace {

TEST(HsvToRgb, ConvertsInSinglePrecision) {
    struct Case {
        float h, s, v;
        Rgb rgb;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
    h = std::fmod(h, 360.0f);
    if (h < 0.0f) h += 360.0f;
    s = std::clamp(s, 0.0f, 1.0f);
    v = std::clamp(v, 0.0f, 1.0f);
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
    for (float base : {360.0f, 720.0f, -360.0f, 3.6e5f, 3.6e8f, -3.6e8f, 9.99e8f, 1.0e9f, 4.0e9f, 1.0e30f}) {
        hues.push_back(base);
        hues.push_back(std::nextafter(base, 0.0f));
        hues.push_back(std::nextafter(base, 2 * base));
    }
    for (float h : hues) EXPECT_EQ(hsv_to_rgb(h, 0.7f, 0.9f), reference_hsv_to_rgb(h, 0.7f, 0.9f)) << h;
}

}  // namespace
}  // namespace velkora::plugin::effect
