/*
 * Reads numbers from optional JSON values that may hold either a number or text, and gives nothing
 * when the value is absent, malformed or out of range. Both readers take JSON integers directly
 * and pass text, once trimmed, through one bounded digit parser. They differ in range, in the sign
 * and in when text is taken as hexadecimal.
 */
#include "plugin/core/match_numbers.hpp"

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace velkora::plugin::core {
namespace {

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Rejects digits too large for the base: `a` is 10, which is valid in base 16 but gives -1 in
    // base 10.
    return v < base ? v : -1;
}

// Digits of `base` only (no sign), at least one, value at most `max`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, int base, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after every digit, which also prevents overflow: with the limits used here, a
        // value within `max` times 16 plus 15 fits easily in 64 bits. Leading zeros do no harm.
        if (value > max) return std::nullopt;
    }
    return value;
}

// Removes a single plus sign; a second one is left and then fails as a digit.
std::string_view without_plus(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return s;
}

bool has_hex_prefix(std::string_view s) { return s.starts_with("0x") || s.starts_with("0X"); }

}  // namespace

std::optional<std::uint16_t> match_number_u16(const std::optional<nlohmann::json>& value) {
    if (!value) return std::nullopt;
    const nlohmann::json& v = *value;
    // Unsigned is tested first because `is_number_integer` is true for unsigned values as well,
    // and a very large one read as signed would turn negative.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n < 65536) return static_cast<std::uint16_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && n < 65536) return static_cast<std::uint16_t>(n);
        return std::nullopt;
    }
    // Floating-point numbers, booleans, null, arrays and objects end here without a result.
    if (!v.is_string()) return std::nullopt;
    const std::string& raw = v.get_ref<const std::string&>();
    const std::string_view text = util::trim_unicode_whitespace(raw);
    if (text.empty()) return std::nullopt;
    std::optional<std::uint64_t> n;
    // With a prefix, `0x1F` gives 31, while `0x` alone has no digits and gives nothing.
    if (has_hex_prefix(text)) {
        n = parse_digits(without_plus(text.substr(2)), 16, 0xFFFF);
    } else if (text.find_first_of("abcdefABCDEF") != std::string_view::npos) {
        // Without a prefix, one hexadecimal letter anywhere makes the whole text hexadecimal:
        // `12ab` gives 4779.
        n = parse_digits(without_plus(text), 16, 0xFFFF);
    } else {
        // Text of decimal digits alone is read as decimal, so `1234` is 1234 and not 0x1234.
        n = parse_digits(without_plus(text), 10, 0xFFFF);
    }
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

// Allows the whole signed 32-bit range. Unlike the 16-bit reader, it takes text as hexadecimal
// only with a prefix, so `1a` gives nothing.
std::optional<std::int32_t> match_interface_number(const std::optional<nlohmann::json>& value) {
    constexpr std::int64_t kMin = -2147483648LL;
    constexpr std::int64_t kMax = 2147483647LL;
    if (!value) return std::nullopt;
    const nlohmann::json& v = *value;
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= kMin && n <= kMax) return static_cast<std::int32_t>(n);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& raw = v.get_ref<const std::string&>();
    std::string_view text = util::trim_unicode_whitespace(raw);
    if (text.empty() || text == "+" || text == "-") return std::nullopt;
    // Tested before the sign is removed, so `-0x1` goes on to the decimal parser and fails at the
    // `x`.
    if (has_hex_prefix(text)) {
        const auto n = parse_digits(without_plus(text.substr(2)), 16, static_cast<std::uint64_t>(kMax));
        if (!n) return std::nullopt;
        return static_cast<std::int32_t>(*n);
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The negative side reaches one further: `-2147483648` is accepted, while `2147483648` is not.
    const auto n = parse_digits(text, 10, static_cast<std::uint64_t>(kMax) + (negative ? 1 : 0));
    if (!n) return std::nullopt;
    // Negated in 64 bits, since 2147483648 itself does not fit in 32 signed bits.
    const std::int64_t signed_value = negative ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
    return static_cast<std::int32_t>(signed_value);
}

}  // namespace velkora::plugin::core
