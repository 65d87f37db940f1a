#include "plugin/effect/color_buffer.hpp"

#include <limits>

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

}  // namespace
}  // namespace velkora::plugin::effect
