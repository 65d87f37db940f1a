#pragma once
// The core's version text.

#include <string_view>

namespace velkora::api {

inline constexpr std::string_view kCoreVersion = "3.0.1";

}  // namespace velkora::api
