#pragma once
// Text rules shared by the whole core: decoding one UTF-8 character strictly, the Unicode
// White_Space property, trimming by it, the well-formedness check, counting characters, and
// ASCII-only case changes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::util {

struct Utf8Char {
    char32_t code_point;
    std::size_t length;  // in bytes, 1 to 4
};

// The character that starts at byte `i` (which must be inside `text`), or none when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF are not).
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t i);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Bytes that are not well-formed
// UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The number of characters of UTF-8 text (continuation bytes are not counted).
std::size_t count_characters(std::string_view text);

// Only A-Z and a-z change; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace velkora::util
