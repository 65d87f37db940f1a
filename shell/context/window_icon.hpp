#pragma once
// The product logo as the default window icon: 32 by 32 pixels, raw RGBA, drawn in code (a ring
// of the colour wheel around a dark disc with a light centre, on a transparent background).

#include "host/app_context.hpp"

namespace velkora::shell::context {

RgbaImage product_window_icon();
// The same logo `size` pixels square (the program icons of the desktop's icon theme).
RgbaImage product_icon(std::uint32_t size);

}  // namespace velkora::shell::context
