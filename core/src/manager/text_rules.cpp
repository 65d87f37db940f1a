/*
 * Text helpers that work on UTF-8 bytes without decoding them to code points. Trimming compares
 * whole byte sequences from two tables at either end of the text, and the case functions change
 * ASCII letters only. Counting and validation are separate passes: the count does not check its
 * input, so it equals the number of code points only for text that is_valid_utf8 accepts.
 */
#include "manager/text_rules.hpp"

#include <array>

namespace velkora::manager {
namespace {

// The UTF-8 forms of the White_Space characters that take more than one byte.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_narrow_space(char c) {
    // The range takes in tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename Match>
bool any_wide(Match&& match) {
    // The search ends as soon as `match` returns true, which the callers use to stop at their
    // first hit.
    for (auto s : kWideSpaces)
        if (match(s)) return true;
    for (auto s : kMoreWideSpaces)
        if (match(s)) return true;
    return false;
}

// Length in bytes of the white-space character at the front (0 when there is none).
std::size_t space_at_front(std::string_view text) {
    if (text.empty()) return 0;
    if (is_narrow_space(text.front())) return 1;
    std::size_t found = 0;
    any_wide([&](std::string_view s) {
        if (text.starts_with(s)) found = s.size();
        return found != 0;
    });
    return found;
}

// Looking backwards cannot split a character of valid text, since a lead byte never occurs inside
// another sequence.
std::size_t space_at_back(std::string_view text) {
    if (text.empty()) return 0;
    if (is_narrow_space(text.back())) return 1;
    std::size_t found = 0;
    any_wide([&](std::string_view s) {
        if (text.ends_with(s)) found = s.size();
        return found != 0;
    });
    return found;
}

}  // namespace

// The result is a view into the caller's text, empty when that is all white space.
std::string_view trim_unicode(std::string_view text) {
    while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 could only start overlong forms, so they fall through to the rejection.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after
            // ED, and values above U+10FFFF after F4: F4 90 80 80 would be U+110000 and fails.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the reads below, which would otherwise run past a sequence cut off at
        // the end.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace velkora::manager
