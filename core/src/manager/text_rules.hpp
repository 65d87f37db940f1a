#pragma once
// Text rules shared by the device manager: trimming by the Unicode White_Space property,
// ASCII-only case changes and counting characters (Unicode scalar values) of UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkora::manager {

// The text without leading and trailing Unicode white space (blank, tab, line breaks, no-break
// space, ideographic space, ...). Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode(std::string_view text);

// Only A-Z and a-z change; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The number of characters of UTF-8 text (continuation bytes are not counted).
std::size_t count_characters(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace velkora::manager
