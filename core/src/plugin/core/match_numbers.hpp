#pragma once
// The numbers of a controller manifest's match rules. Manifests write vendor, product and
// interface numbers as JSON numbers or as texts in decimal or hexadecimal; a value that cannot be
// read leaves the field out (the rule is kept).

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace velkora::plugin::core {

// A vendor or product id: a non-negative integer below 65536, or a text: "0x"/"0X" and
// hexadecimal digits, hexadecimal digits when any of a-f appears, else decimal digits; an
// optional leading "+" and white space around it.
std::optional<std::uint16_t> match_number_u16(const std::optional<nlohmann::json>& value);

// An interface number: an integer in the signed 32-bit range, or a text: "0x"/"0X" and
// hexadecimal digits (up to 2147483647), else a decimal number with an optional sign.
std::optional<std::int32_t> match_interface_number(const std::optional<nlohmann::json>& value);

}  // namespace velkora::plugin::core
