#pragma once
// Small text helpers of the plugin catalogue: white-space trimming as plugin authors expect it
// (Unicode White_Space, so a non-breaking space around an entry path is trimmed too) and
// ASCII-only case folding.

#include <string>
#include <string_view>

namespace velkora::plugin::core {

// Removes Unicode white space (the White_Space property) from both ends. Invalid UTF-8 is kept.
std::string_view trim_unicode(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velkora::plugin::core
