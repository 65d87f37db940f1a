/*
 * Turns JSON values into text by appending to a std::string that the caller owns, either compact
 * or indented by two spaces per level. The pretty walk lays out arrays and objects itself and
 * hands every other value to the compact walk, so scalars read the same in both forms. Both walks
 * share one string escaper, which also repairs malformed UTF-8, and doubles go through one
 * formatter that fixes the choice between plain and exponent notation. No state is kept between
 * calls, and existing text in the output string is left in place.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velkora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // Lead bytes 0xC0, 0xC1, anything above 0xF4 and stray continuation bytes match no range below
    // and end in the final return 0.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    // Reads s[i + k] without a bounds check, so each caller tests `left` first and relies on
    // short-circuit evaluation.
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // A smaller second byte would be an overlong form of a code point below U+10000.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        // A larger second byte would go past U+10FFFF, the end of Unicode.
        if (b0 == 0xF4 && b1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero magnitude:
// value = 0.d1d2d3... * 10^point, i.e. `point` is where the decimal point goes.
struct Digits {
    // A shortest round-trip double has at most 17 significant digits, so 24 slots are enough.
    std::array<char, 24> d{};
    int count = 0;
    int point = 0;
};

// Splits the scientific form from to_chars into digits and exponent. For 1234.5 the text is
// 1.2345e+03, which gives digits 12345, count 5 and point 4.
Digits shortest_digits(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') out.d[static_cast<std::size_t>(out.count++)] = *p;
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so a plus has to be stepped over.
    if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
    while (out.count > 1 && out.d[static_cast<std::size_t>(out.count - 1)] == '0') --out.count;
    // Scientific form has one digit before the decimal point while Digits has none, hence the
    // shift by one.
    out.point = exponent + 1;
    return out;
}

// Zero and non-finite values must leave before shortest_digits, which expects neither. The flag
// only affects positive exponents: 1e16 becomes 1e+16 with it and 1e16 without.
void append_float(std::string& out, double value, bool plus_in_exponent) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 keeps its
    // sign.
    if (std::signbit(value)) out += '-';
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) {
        out += "0.0";
        return;
    }
    const Digits g = shortest_digits(magnitude);
    const auto digit = [&](int i) { return g.d[static_cast<std::size_t>(i)]; };
    // Inside this range the number is written without an exponent, and always with a decimal point
    // so that it still reads as a float.
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        // 1e-5 has the single digit 1 and point -4, so four zeros follow the decimal point:
        // 0.00001.
        if (g.point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-g.point), '0');
            out.append(g.d.data(), static_cast<std::size_t>(g.count));
        } else if (g.point >= g.count) {
            // 1500 has digits 15 and point 4, so two zeros pad it before the suffix: 1500.0.
            out.append(g.d.data(), static_cast<std::size_t>(g.count));
            out.append(static_cast<std::size_t>(g.point - g.count), '0');
            out += ".0";
        } else {
            // 12.5 has digits 125 and point 2, so the decimal point falls inside the digits.
            out.append(g.d.data(), static_cast<std::size_t>(g.point));
            out += '.';
            out.append(g.d.data() + g.point, static_cast<std::size_t>(g.count - g.point));
        }
        return;
    }
    out += digit(0);
    if (g.count > 1) {
        out += '.';
        out.append(g.d.data() + 1, static_cast<std::size_t>(g.count - 1));
    }
    out += 'e';
    // Undoes the shift made in shortest_digits, because one digit now stands before the decimal
    // point. The exponent is not zero-padded: 1.5e-7, not 1.5e-07.
    const int exponent = g.point - 1;
    if (exponent < 0) out += '-';
    else if (plus_in_exponent) out += '+';
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    out.append(buf, res.ptr);
}

// Writes one- and two-digit values directly and leaves longer ones to to_chars. The text is the
// same either way.
inline void append_unsigned_fast(std::string& out, std::uint64_t u) {
    if (u < 10) {
        out += static_cast<char>('0' + u);
        return;
    }
    if (u < 100) {
        const char two[2] = {static_cast<char>('0' + u / 10), static_cast<char>('0' + u % 10)};
        out.append(two, 2);
        return;
    }
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, res.ptr);
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Object members
// come out in the iteration order of the object type.
template <class J>
void compact(std::string& out, const J& v) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; break;
        case T::boolean: out += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false"; break;
        case T::number_integer: {
            const auto i = *v.template get_ptr<const typename J::number_integer_t*>();
            // Non-negative signed values share the unsigned path, so 7 reads the same whichever
            // integer type holds it.
            if (i >= 0) append_unsigned_fast(out, static_cast<std::uint64_t>(i));
            else append_number(out, static_cast<std::int64_t>(i));
            break;
        }
        case T::number_unsigned: append_unsigned_fast(out, *v.template get_ptr<const typename J::number_unsigned_t*>()); break;
        case T::number_float: append_number(out, *v.template get_ptr<const typename J::number_float_t*>()); break;
        case T::string: append_escaped_string(out, *v.template get_ptr<const typename J::string_t*>()); break;
        // Binary data has no JSON form; an empty array takes its place and the bytes are not
        // written.
        case T::binary: out += "[]"; break;
        case T::array: {
            const auto& arr = *v.template get_ptr<const typename J::array_t*>();
            out += '[';
            bool first = true;
            for (const auto& e : arr) {
                if (!first) out += ',';
                first = false;
                compact(out, e);
            }
            out += ']';
            break;
        }
        case T::object: {
            const auto& obj = *v.template get_ptr<const typename J::object_t*>();
            out += '{';
            bool first = true;
            for (const auto& [key, value] : obj) {
                if (!first) out += ',';
                first = false;
                append_escaped_string(out, key);
                out += ':';
                compact(out, value);
            }
            out += '}';
            break;
        }
    }
}

// `indent` is the column of the closing bracket, and elements sit two further in. The caller has
// already placed the cursor, so the opening bracket is written without padding, which lets a
// nested container start right after its key.
template <class J>
void pretty(std::string& out, const J& v, std::size_t indent) {
    using T = nlohmann::detail::value_t;
    if (v.type() == T::array) {
        // Without this exit an empty array would be spread over several lines.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ",\n";
            first = false;
            out.append(indent + 2, ' ');
            pretty(out, e, indent + 2);
        }
        out += '\n';
        out.append(indent, ' ');
        out += ']';
        return;
    }
    if (v.type() == T::object) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out.append(indent + 2, ' ');
            append_escaped_string(out, it.key());
            out += ": ";
            pretty(out, it.value(), indent + 2);
        }
        out += '\n';
        out.append(indent, ' ');
        out += '}';
        return;
    }
    compact(out, v);
}

}  // namespace

// Writes s as a quoted JSON string. It must not view memory inside `out`, since growing `out` can
// move that memory. The first loop looks for a byte that needs attention; if there is none, the
// whole text is copied in one block.
void append_escaped_string(std::string& out, std::string_view s) {
    std::size_t clean = 0;
    while (clean < s.size()) {
        const auto c = static_cast<unsigned char>(s[clean]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++clean;
    }
    if (clean == s.size()) {
        const std::size_t at = out.size();
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        *p = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes that are written as they are
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(s, i);
            if (len != 0) {
                // A valid sequence stays in the pending run and is copied unescaped with its
                // neighbours.
                i += len;
                continue;
            }
            // Flushes the good bytes, writes U+FFFD, then skips just one byte so that scanning
            // resumes at the next. A cut-off E2 82 at the end therefore yields two replacement
            // characters.
            out.append(s.data() + run, i - run);
            out += "\xEF\xBF\xBD";
            run = ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        run = ++i;
    }
    // Copies what follows the last escape or replacement; without it that tail would be lost.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_number(std::string& out, double value) { append_float(out, value, true); }

void append_number(std::string& out, std::int64_t value) {
    // The longest int64 text, the minimum value with its sign, takes 20 characters, so the
    // conversion cannot run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_number(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Differs from append_number only in leaving out the plus in exponents; NaN and infinities still
// give null.
std::string float_display(double value) {
    std::string out;
    append_float(out, value, false);
    return out;
}

// Appends without clearing, so a caller can build a larger text around the value or reuse a
// buffer's capacity.
void write_compact_into(std::string& out, const Value& value) { compact(out, value); }
void write_compact_into(std::string& out, const OrderedValue& value) { compact(out, value); }

std::string write_compact(const Value& value) {
    std::string out;
    compact(out, value);
    return out;
}

std::string write_compact(const OrderedValue& value) {
    std::string out;
    compact(out, value);
    return out;
}

// Starts at column 0 and ends without a trailing newline.
std::string write_pretty(const Value& value) {
    std::string out;
    pretty(out, value, 0);
    return out;
}

std::string write_pretty(const OrderedValue& value) {
    std::string out;
    pretty(out, value, 0);
    return out;
}

}  // namespace velkora::json
