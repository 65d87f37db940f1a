/*
 * Draws the logo by supersampling. product_icon walks the pixels, asks sample for the colour at
 * sixteen points in each and averages them into straight-alpha bytes; sample picks ring, disc or
 * centre by distance from the middle, and wheel colours the ring. The shapes are fixed in a
 * 32-unit square, so a change of size alters only how densely they are sampled.
 */
#include "context/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velkora::shell::context {

namespace {

struct Colour {
    double red = 0, green = 0, blue = 0, alpha = 0;
};

// A fully saturated colour of the wheel; `turn` in [0, 1).
Colour wheel(double turn) {
    const double h = turn * 6.0;
    // The second-strongest channel rises from 0 to 1 in even sixths of the wheel and falls back in
    // odd ones. A turn of 0.25 gives h = 1.5 and x = 0.5, so case 1 yields {0.5, 1, 0}.
    const double x = 1.0 - std::abs(std::fmod(h, 2.0) - 1.0);
    switch (static_cast<int>(h) % 6) {
    case 0: return {1, x, 0, 1};
    case 1: return {x, 1, 0, 1};
    case 2: return {0, 1, x, 1};
    case 3: return {0, x, 1, 1};
    case 4: return {x, 0, 1, 1};
    default: return {1, 0, x, 1};
    }
}

Colour sample(double x, double y) {
    const double dx = x - 16.0;
    const double dy = y - 16.0;
    const double r = std::hypot(dx, dy);
    // A default Colour has alpha 0, so points outside the ring are transparent.
    if (r > 15.5) return {};
    if (r >= 11.0) {
        // atan2 can return exactly pi, which makes turn 1; the cap on the next line keeps it
        // inside wheel's half-open range.
        const double turn = (std::atan2(dy, dx) + std::numbers::pi) / (2 * std::numbers::pi);
        return wheel(std::min(turn, 0.999999));
    }
    if (r >= 4.0) return {0.09, 0.10, 0.14, 1};
    return {0.95, 0.96, 1.0, 1};
}

}  // namespace

RgbaImage product_icon(std::uint32_t size) {
    constexpr int steps = 4;  // 4 x 4 samples a pixel
    // The logo is drawn on a 32-unit square; larger pictures sample it more finely.
    const double unit = 32.0 / size;
    RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            Colour sum;
            for (int sy = 0; sy < steps; ++sy)
                for (int sx = 0; sx < steps; ++sx) {
                    const Colour c = sample((px + (sx + 0.5) / steps) * unit, (py + (sy + 0.5) / steps) * unit);
                    sum.red += c.red * c.alpha;
                    sum.green += c.green * c.alpha;
                    sum.blue += c.blue * c.alpha;
                    sum.alpha += c.alpha;
                }
            std::uint8_t* out = &image.pixels[(py * size + px) * 4];
            const double coverage = sum.alpha / (steps * steps);
            // Dividing by the summed alpha undoes the weighting, so edge pixels keep their full
            // colour and only fade. With 8 of 16 samples pure red, red is 8 / 8 * 255 = 255 and
            // alpha is 128. The test avoids 0 / 0 in empty pixels.
            auto channel = [&](double premultiplied) {
                return static_cast<std::uint8_t>(std::lround(sum.alpha > 0 ? premultiplied / sum.alpha * 255.0 : 0.0));
            };
            out[0] = channel(sum.red);
            out[1] = channel(sum.green);
            out[2] = channel(sum.blue);
            out[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
        }
    }
    return image;
}

RgbaImage product_window_icon() { return product_icon(32); }

}  // namespace velkora::shell::context
