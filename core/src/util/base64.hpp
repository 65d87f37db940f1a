#pragma once
// Strict base64 decoding: the standard alphabet ("+" and "/"), "=" padding required, and only the
// canonical form of each byte string, so every input that decodes has exactly one spelling.
// Nothing else is accepted: no white space, no line breaks, no URL-safe letters.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::util {

// The bytes, or why the text is not canonical padded base64, for example
// "invalid character '-' at offset 4", "invalid length 5 (not a multiple of 4)",
// "invalid padding at offset 6" or "non-zero trailing bits at offset 2".
std::expected<std::vector<std::byte>, std::string> base64_decode_strict(std::string_view text);

}  // namespace velkora::util
