#pragma once
// Small text checks of the core process.

#include <string_view>

namespace velkora::runtime {

bool is_valid_utf8(std::string_view bytes);

// Trims Unicode White_Space at both ends (the text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velkora::runtime
