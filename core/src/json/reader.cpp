/*
 * Turns JSON text into values by recursive descent, with one cursor moving over one string view,
 * and words the errors of reading. A full parse reads one value and then accepts nothing but
 * whitespace. Arrays and objects check the depth, loop over their members and then take the
 * closing bracket; strings and numbers have helpers that start behind a first byte the caller has
 * consumed. Failures travel as thrown errors whose position comes from the cursor at that moment,
 * so the order of advancing and throwing matters.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "json/writer.hpp"

namespace velkora::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text of a number that no double holds is too large rather than too small: its first
// significant digit stands at a positive power of ten. The text is a JSON number.
bool too_large(std::string_view text) {
    // Finds the power of ten of the first nonzero digit and adds the exponent. For "12e400" that
    // is 1 + 400 = 401, too large; for "0.001e-400" it is -3 - 400 = -403, too small.
    std::size_t i = text.front() == '-' ? 1 : 0;
    std::int64_t power = 0;
    bool significant = false;
    const std::size_t whole = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    for (std::size_t k = whole; k < i && !significant; ++k)
        if (text[k] != '0') {
            power = static_cast<std::int64_t>(i - k) - 1;
            significant = true;
        }
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        for (std::size_t k = fraction; k < i && !significant; ++k)
            if (text[k] != '0') {
                // In "0.05" the 5 stands one place behind the first fraction digit, which gives
                // -2.
                power = -static_cast<std::int64_t>(k - fraction) - 1;
                significant = true;
            }
    }
    if (!significant) return false;  // a zero fits whatever its exponent
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // A JSON number has a digit behind the exponent letter and its sign, so these reads stay
        // inside the text.
        const bool negative = text[++i] == '-';
        if (text[i] == '-' || text[i] == '+') ++i;
        constexpr std::int64_t kFar = std::int64_t{1} << 40;  // far beyond any double, and any text length
        // Capping after each digit keeps the product from overflowing, however many digits the
        // exponent has.
        for (; i < text.size() && is_digit(text[i]); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kFar);
        if (negative) exponent = -exponent;
    }
    // The sign is enough, because the caller asks only about numbers already known to be outside
    // the range of a double.
    return power + exponent > 0;
}

// The result -1 marks a character that is no hexadecimal digit, since 0 is a digit's value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one code point as one to four bytes: U+20AC becomes E2 82 AC. It checks nothing, so the
// caller must pass no surrogate and nothing above U+10FFFF.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        // Each lead byte sets the sequence length, its own payload bits and the smallest code
        // point that needs this length. C0 and C1 are no leads, as they could only encode values
        // below 0x80.
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above the Unicode range: E0 80 80 decodes
        // to 0, below 0x800, and ED A0 80 decodes to D800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string ReadError::text() const {
    // An error built from a message alone has no position until fix_position gives it one.
    if (!has_position()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view syntax_text(Syntax s) {
    switch (s) {
        case Syntax::EofWhileParsingList: return "EOF while parsing a list";
        case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
        case Syntax::EofWhileParsingString: return "EOF while parsing a string";
        case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
        case Syntax::ExpectedColon: return "expected `:`";
        case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Syntax::ExpectedSomeIdent: return "expected ident";
        case Syntax::ExpectedSomeValue: return "expected value";
        case Syntax::ExpectedDoubleQuote: return "expected `\"`";
        case Syntax::InvalidEscape: return "invalid escape";
        case Syntax::InvalidNumber: return "invalid number";
        case Syntax::NumberOutOfRange: return "number out of range";
        case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Syntax::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::KeyMustBeAString: return "key must be a string";
        case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Syntax::TrailingComma: return "trailing comma";
        case Syntax::TrailingCharacters: return "trailing characters";
        case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "";
}

std::string unexpected_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: return "floating point `" + float_display(n.f) + "`";
    }
    return "";
}

// Quotes a string for an error text, escaping control characters so that they stay visible and the
// message keeps to one line. Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
std::string unexpected_string(std::string_view s) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    // The high digit is left out when it is zero: 0x1F is written with the digits
                    // 1f, 0x07 with 7 alone.
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string unexpected_text(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        // parse_value produces no discarded value, and no binary one below; the labels keep the
        // switch complete over the library's kinds.
        case Value::value_t::discarded: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + float_display(v.get<double>()) + "`";
        case Value::value_t::string: return unexpected_string(v.get_ref<const std::string&>());
        case Value::value_t::array:
        case Value::value_t::binary: return "sequence";
        case Value::value_t::object: return "map";
    }
    return "";
}

ReadError custom_error(std::string message) { return ReadError{std::move(message)}; }

// Takes finished phrases: "map" and "a string" give "invalid type: map, expected a string". The
// found part usually comes from unexpected_text or unexpected_string.
ReadError invalid_type(std::string_view found, std::string_view expected) {
    return custom_error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return custom_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
    return custom_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

ReadError missing_field(std::string_view key) { return custom_error("missing field `" + std::string(key) + "`"); }

ReadError duplicate_field(std::string_view key) {
    return custom_error("duplicate field `" + std::string(key) + "`");
}

// The wording follows the count: two variants are joined by "or", three or more are listed after
// "one of" with commas. The pointer must reach at least count names.
ReadError unknown_variant(std::string_view name, const std::string_view* variants, std::size_t count) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (count == 0) return custom_error(out + "there are no variants");
    out += "expected ";
    auto quoted = [](std::string_view v) { return "`" + std::string(v) + "`"; };
    if (count == 1) {
        out += quoted(variants[0]);
    } else if (count == 2) {
        out += quoted(variants[0]) + " or " + quoted(variants[1]);
    } else {
        out += "one of ";
        for (std::size_t k = 0; k < count; ++k) {
            if (k != 0) out += ", ";
            out += quoted(variants[k]);
        }
    }
    return custom_error(std::move(out));
}

// ---- TextReader -------------------------------------------------------------------------------

std::optional<char> TextReader::parse_whitespace() {
    // Returns the first byte that is not JSON whitespace and leaves it unconsumed, so callers can
    // decide on it before they advance; no value means the end of the text.
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++i_;
    }
    return std::nullopt;
}

void TextReader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    // Counts from the start of the text each time, a cost paid only when an error is built. Lines
    // start at 1, and the column is the number of bytes since the last newline, so an index right
    // behind a newline has column 0. A character of three bytes adds three columns.
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    column = index - line_start;
}

ReadError TextReader::error(Syntax s) const {
    // The position is the cursor itself. To make the column name the offending byte, the caller
    // consumes that byte before it throws.
    ReadError e{std::string(syntax_text(s))};
    position_of(i_, e.line, e.column);
    return e;
}

ReadError TextReader::peek_error(Syntax s) const {
    // For a byte that was looked at but not consumed, the position counts it as consumed. At the
    // end of the text there is no such byte, so the index stops at the text's length.
    ReadError e{std::string(syntax_text(s))};
    position_of(std::min(s_.size(), i_ + 1), e.line, e.column);
    return e;
}

void TextReader::fix_position(ReadError& e) const {
    // A position already set is kept, so the innermost reader's position survives while the error
    // passes outwards through the enclosing values.
    if (!e.has_position()) position_of(i_, e.line, e.column);
}

void TextReader::parse_ident(std::string_view rest) {
    // The caller has consumed the first letter and passes the rest, "ull" for null. "nul" fails as
    // an unexpected end and "nulx" as a wrong identifier; in "nullx" the x is left for the next
    // step to refuse.
    for (char expected : rest) {
        if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingValue);
        const char c = s_[i_++];
        if (c != expected) throw error(Syntax::ExpectedSomeIdent);
    }
}

std::uint16_t TextReader::decode_hex_escape() {
    // The cursor stands behind the u. It never passes the end of the text, so the subtraction
    // cannot wrap.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        throw error(Syntax::EofWhileParsingString);
    }
    int value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        value = value * 16 + (h < 0 ? 0 : h);
    }
    // All four bytes are consumed before the check, so an invalid digit is reported behind the
    // whole escape, whichever of the four it is.
    i_ += 4;
    if (!ok) throw error(Syntax::InvalidEscape);
    return static_cast<std::uint16_t>(value);
}

void TextReader::parse_escape(std::string& out) {
    // The cursor stands behind the backslash, and the decoded character is appended to what the
    // string already holds.
    if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
    const char c = s_[i_++];
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: throw error(Syntax::InvalidEscape);
    }
    const std::uint16_t n1 = decode_hex_escape();
    // DC00 to DFFF is the second half of a surrogate pair and means nothing without a first half
    // before it.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(Syntax::LoneLeadingSurrogateInHexEscape);
    // Outside the surrogate range the four digits are the whole code point. Otherwise a second
    // escape must follow directly to complete the pair.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(out, n1);
        return;
    }
    if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
    if (s_[i_] != '\\') {
        // Consumed so that the error's position includes the byte found in place of the backslash.
        ++i_;
        throw error(Syntax::UnexpectedEndOfHexEscape);
    }
    ++i_;
    if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
    if (s_[i_] != 'u') {
        ++i_;
        throw error(Syntax::UnexpectedEndOfHexEscape);
    }
    ++i_;
    const std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Syntax::LoneLeadingSurrogateInHexEscape);
    // Each half carries ten bits above the base 0x10000: D83D and DE00 give 0x3D shifted by ten,
    // plus 0x200, plus 0x10000, which is U+1F600.
    const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
    push_utf8(out, cp);
}

void TextReader::parse_string(std::string& out) {
    // The caller has consumed the opening quote. Clearing first lets next_key fill the same string
    // for one key after another.
    out.clear();
    // Start of the bytes not yet copied. Plain stretches are appended in one piece, and after an
    // escape the run restarts behind it, so the escape's own bytes never reach the result.
    std::size_t run = i_;
    while (true) {
        while (i_ < s_.size()) {
            // As a signed char, a byte from 0x80 up would be negative and pass for a control
            // character.
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
        const char c = s_[i_];
        out.append(s_.data() + run, i_ - run);
        if (c == '"') {
            ++i_;
            // One check over the finished text is enough: escapes append whole characters, so a
            // failure comes from raw bytes of the input.
            if (!valid_utf8(out)) throw error(Syntax::InvalidUnicodeCodePoint);
            return;
        }
        if (c == '\\') {
            ++i_;
            parse_escape(out);
            run = i_;
            continue;
        }
        ++i_;
        throw error(Syntax::ControlCharacterWhileParsingString);
    }
}

void TextReader::skip_string() {
    // Walks to the closing quote with the same stops as parse_string but stores nothing. Escapes
    // are stepped over so that an escaped quote does not end the string.
    while (true) {
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            return;
        }
        if (c != '\\') throw error(Syntax::ControlCharacterWhileParsingString);
        ++i_;
        if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingString);
        const char e = s_[i_++];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': decode_hex_escape(); break;
            default: throw error(Syntax::InvalidEscape);
        }
    }
}

double TextReader::finish_float(bool positive, std::size_t start) {
    // from_chars reads the text the same in every locale (strtod takes the decimal point of the C
    // locale, which a program may have set to a comma), and rounds as correctly.
    const std::string_view text = s_.substr(start, i_ - start);
    double v = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), v);
    // This result covers both ends of the range: 1e400 is an error, while 1e-400 becomes 0.0 and
    // -1e-400 becomes -0.0.
    if (read.ec == std::errc::result_out_of_range) {
        if (too_large(text)) throw error(Syntax::NumberOutOfRange);
        return positive ? 0.0 : -0.0;  // below the smallest denormal: the nearest double is a zero
    }
    // The conversion must use up the whole text, so a partly read number is not returned as a
    // value.
    if (read.ec != std::errc{} || read.ptr != text.data() + text.size()) throw error(Syntax::InvalidNumber);
    return v;
}

double TextReader::parse_exponent(bool positive, std::uint64_t, int) {
    // Checks the form and moves the cursor; finish_float then computes the value from the text at
    // number_start_, so no digits are carried along.
    ++i_;  // 'e' or 'E'
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingValue);
    const char c = s_[i_++];
    // At least one digit must follow: "1e" fails as an unexpected end, "1ex" as an invalid number.
    if (!is_digit(c)) throw error(Syntax::InvalidNumber);
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return finish_float(positive, number_start_);
}

double TextReader::parse_decimal(bool positive, std::uint64_t significand, int exponent) {
    ++i_;  // '.'
    const std::size_t digits_start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    // JSON wants a digit behind the point, so "1." fails even though many number readers accept
    // it.
    if (i_ == digits_start) {
        if (i_ < s_.size()) throw peek_error(Syntax::InvalidNumber);
        throw peek_error(Syntax::EofWhileParsingValue);
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return parse_exponent(positive, significand, exponent);
    return finish_float(positive, number_start_);
}

double TextReader::parse_long_integer(bool positive, std::uint64_t significand) {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') return parse_decimal(positive, significand, 0);
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return parse_exponent(positive, significand, 0);
    return finish_float(positive, number_start_);
}

Number TextReader::parse_number(bool positive, std::uint64_t significand) {
    // Chooses the kind from the next byte and the sign: a point or an exponent makes a double, a
    // plain number an unsigned integer, a negative one a signed integer where that can hold it.
    Number n;
    if (i_ < s_.size() && s_[i_] == '.') {
        n.kind = Number::Kind::F64;
        n.f = parse_decimal(positive, significand, 0);
    } else if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        n.kind = Number::Kind::F64;
        n.f = parse_exponent(positive, significand, 0);
    } else if (positive) {
        n.kind = Number::Kind::U64;
        n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // Minus zero stays a double because an integer has no negative zero. Magnitudes above 2^63
        // do not fit a signed integer; exactly 2^63 does, as its smallest value.
        n.kind = Number::Kind::F64;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Kind::I64;
        // The unsigned subtraction wraps by definition: for 5 it gives 2^64 - 5, which converts to
        // -5. It also works for 2^63, where negating a signed value would overflow.
        n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
}

Number TextReader::parse_integer(bool positive) {
    // The minus sign is already consumed but belongs to the text that finish_float converts, so
    // the start steps back onto it.
    number_start_ = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) throw error(Syntax::EofWhileParsingValue);
    const char c = s_[i_++];
    if (c == '0') {
        // JSON allows no leading zeros: "01" fails here, while "0", "0.5" and "0e1" go on.
        if (i_ < s_.size() && is_digit(s_[i_])) throw peek_error(Syntax::InvalidNumber);
        return parse_number(positive, 0);
    }
    if (c < '1' || c > '9') throw error(Syntax::InvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    while (i_ < s_.size() && is_digit(s_[i_])) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, because the product itself could overflow. With
        // 1844674407370955161 so far, a 5 still fits and gives the largest 64-bit value, while a 6
        // does not.
        if (significand > (UINT64_MAX - digit) / 10) {
            Number n;
            n.kind = Number::Kind::F64;
            // The digit that did not fit is still unconsumed, and parse_long_integer goes on from
            // it.
            n.f = parse_long_integer(positive, significand);
            return n;
        }
        significand = significand * 10 + digit;
        ++i_;
    }
    return parse_number(positive, significand);
}

void TextReader::parse_object_colon() {
    // Whitespace may stand before the colon. What follows it is left to the value's reader, which
    // skips whitespace itself.
    const auto c = parse_whitespace();
    if (!c) throw peek_error(Syntax::EofWhileParsingObject);
    if (*c != ':') throw peek_error(Syntax::ExpectedColon);
    ++i_;
}

void TextReader::enter() {
    // A level is refused when the count would reach zero, so a count of n leaves room for n - 1
    // more levels. The decrement is undone before the throw because the level was not entered.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        throw peek_error(Syntax::RecursionLimitExceeded);
    }
}

void TextReader::end_seq() {
    // next_element leaves the closing bracket in place, so after a full loop this just takes it.
    // The other branches word the error for a reader that stopped while the array still had text.
    const auto c = parse_whitespace();
    if (!c) throw peek_error(Syntax::EofWhileParsingList);
    if (*c == ']') {
        ++i_;
        return;
    }
    if (*c == ',') {
        ++i_;
        const auto next = parse_whitespace();
        // After one element was taken, "[1,]" is a trailing comma and "[1,2]" is trailing
        // characters.
        if (next && *next == ']') throw peek_error(Syntax::TrailingComma);
        throw peek_error(Syntax::TrailingCharacters);
    }
    throw peek_error(Syntax::TrailingCharacters);
}

void TextReader::end_map() {
    // The counterpart of end_seq for objects. A comma is reported as trailing at once, without
    // looking at what follows.
    const auto c = parse_whitespace();
    if (!c) throw peek_error(Syntax::EofWhileParsingObject);
    if (*c == '}') {
        ++i_;
        return;
    }
    if (*c == ',') throw peek_error(Syntax::TrailingComma);
    throw peek_error(Syntax::TrailingCharacters);
}

void TextReader::end() {
    // Whitespace behind the value is accepted; in "1 2" the 2 is an error.
    if (parse_whitespace()) throw peek_error(Syntax::TrailingCharacters);
}

std::optional<char> TextReader::next_member(bool& first, char close, Syntax eof, Syntax missing_comma) {
    // The shared step of arrays and objects. It takes the comma between members and returns the
    // first byte of the next one, or nothing at the closing bracket; both stay unconsumed. The
    // caller keeps the flag, true before the first call, for the whole loop.
    auto c = parse_whitespace();
    if (!c) throw peek_error(eof);
    if (*c == close) return std::nullopt;
    // A comma counts as a separator only after a first member. In "[,1]" it is returned as the
    // start of an element, and the value reader refuses it.
    if (*c == ',' && !first) {
        ++i_;
        c = parse_whitespace();
    } else if (first) {
        first = false;
    } else {
        throw peek_error(missing_comma);
    }
    if (!c) throw peek_error(Syntax::EofWhileParsingValue);
    // Reached only behind a comma, since a closing bracket without one has already ended the loop:
    // "[1,]" fails here and "[]" does not.
    if (*c == close) throw peek_error(Syntax::TrailingComma);
    return c;
}

bool TextReader::next_element(bool& first) {
    // True means that an element starts at the cursor. The caller must read exactly that element
    // before asking again, or the next byte will not be the comma or bracket expected.
    return next_member(first, ']', Syntax::EofWhileParsingList, Syntax::ExpectedListCommaOrEnd).has_value();
}

bool TextReader::next_key(bool& first, std::string& key) {
    // After true the key is read and the cursor stands behind its closing quote; the colon and the
    // value are the caller's to read, in that order.
    const auto c = next_member(first, '}', Syntax::EofWhileParsingObject, Syntax::ExpectedObjectCommaOrEnd);
    if (!c) return false;
    if (*c == '"') {
        ++i_;
        parse_string(key);
        return true;
    }
    throw peek_error(Syntax::KeyMustBeAString);
}

void TextReader::ignore_value() {
    // Steps over one whole value without recursion, so nesting grows this vector and not the call
    // stack. Each turn of the outer loop reads a scalar or an opening bracket, then settles
    // commas, closings and keys until the next value starts.
    std::vector<char> frames;  // enclosing '[' and '{' below the current one
    // The innermost open container. Those around it wait in the vector, outermost first.
    std::optional<char> enclosing;
    while (true) {
        const auto c = parse_whitespace();
        if (!c) throw peek_error(Syntax::EofWhileParsingValue);
        // Set only when this turn opened a container.
        std::optional<char> frame;
        switch (*c) {
            case 'n': ++i_; parse_ident("ull"); break;
            case 't': ++i_; parse_ident("rue"); break;
            case 'f': ++i_; parse_ident("alse"); break;
            case '-': ++i_; parse_integer(false); break;
            case '"': ++i_; skip_string(); break;
            case '[':
            case '{':
                // A container opened inside another sends the outer one to the stack, to be taken
                // up again when the inner one closes.
                if (enclosing) frames.push_back(*enclosing);
                enclosing.reset();
                ++i_;
                frame = *c;
                break;
            default:
                if (is_digit(*c)) {
                    parse_integer(true);
                    break;
                }
                throw peek_error(Syntax::ExpectedSomeValue);
        }
        bool accept_comma;
        char current;
        if (frame) {
            // A container just opened has no member yet, so a comma may not come next; after a
            // complete value it may.
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!frames.empty()) {
            accept_comma = true;
            current = frames.back();
            frames.pop_back();
        } else {
            // A scalar with no container open is the whole value.
            return;
        }
        // Closes as many containers as end here. For the end of "[1,[2]]" the first bracket closes
        // the inner array and makes the outer one current, and the second finds the stack empty
        // and returns.
        while (true) {
            const auto p = parse_whitespace();
            if (!p) throw peek_error(current == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
            if (*p == ',' && accept_comma) {
                ++i_;
                break;
            }
            const bool closes = (*p == ']' && current == '[') || (*p == '}' && current == '{');
            if (!closes) {
                if (accept_comma)
                    throw peek_error(current == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
                // The byte is neither a comma nor a closing bracket, and in a fresh container it
                // starts the first member, so it is left for the code below.
                break;
            }
            ++i_;
            if (frames.empty()) return;
            current = frames.back();
            frames.pop_back();
            // The container that just closed was a complete member of this one, so a comma may
            // follow.
            accept_comma = true;
        }
        // In an object the key and colon are taken here, so the outer loop starts at a value in
        // both kinds of container.
        if (current == '{') {
            const auto k = parse_whitespace();
            if (!k) throw peek_error(Syntax::EofWhileParsingObject);
            if (*k != '"') throw peek_error(Syntax::KeyMustBeAString);
            ++i_;
            skip_string();
            const auto colon = parse_whitespace();
            if (!colon) throw peek_error(Syntax::EofWhileParsingObject);
            if (*colon != ':') throw peek_error(Syntax::ExpectedColon);
            ++i_;
        }
        enclosing = current;
    }
}

Value TextReader::parse_value() {
    // Reads one value and calls itself for elements and members. The first byte decides the kind,
    // and the cursor ends right behind the value.
    const auto c = parse_whitespace();
    if (!c) throw peek_error(Syntax::EofWhileParsingValue);
    try {
        switch (*c) {
            case 'n': ++i_; parse_ident("ull"); return Value(nullptr);
            case 't': ++i_; parse_ident("rue"); return Value(true);
            case 'f': ++i_; parse_ident("alse"); return Value(false);
            case '-': {
                ++i_;
                const Number n = parse_integer(false);
                // With a minus sign parse_integer gives a signed integer or a double, so one test
                // separates the cases; "-0" becomes the double -0.0.
                return n.kind == Number::Kind::I64 ? Value(n.i) : Value(n.f);
            }
            case '"': {
                ++i_;
                std::string s;
                parse_string(s);
                return Value(std::move(s));
            }
            case '[': {
                // Called before the bracket is consumed, so a depth error points at the bracket
                // itself.
                enter();
                ++i_;
                Value arr = Value::array();
                inside(
                    *this,
                    [&] {
                        bool first = true;
                        while (next_element(first)) arr.push_back(parse_value());
                    },
                    &TextReader::end_seq);
                return arr;
            }
            case '{': {
                enter();
                ++i_;
                Value obj = Value::object();
                inside(
                    *this,
                    [&] {
                        bool first = true;
                        std::string key;
                        while (next_key(first, key)) {
                            parse_object_colon();
                            // A repeated key replaces the earlier value: reading "a" as 1 and then
                            // as 2 leaves 2.
                            obj[key] = parse_value();
                        }
                    },
                    &TextReader::end_map);
                return obj;
            }
            default:
                if (is_digit(*c)) {
                    const Number n = parse_integer(true);
                    // Without a minus sign the number is unsigned or, with a fraction, an exponent
                    // or too many digits, a double.
                    return n.kind == Number::Kind::U64 ? Value(n.u) : Value(n.f);
                }
                throw peek_error(Syntax::ExpectedSomeValue);
        }
    } catch (ReadError& e) {
        // Fills in the cursor's position for an error that has none; errors from nested values
        // already carry theirs.
        fix_position(e);
        throw;
    }
}

ReadError TextReader::peek_invalid_type(std::string_view expected) {
    // Builds the error for a value of the wrong kind and returns it instead of throwing. A scalar
    // is read in full so that the message can quote it; for an array or object the opening bracket
    // is enough and stays unconsumed.
    const auto c = peek();
    ReadError err;
    try {
        // The end of the text is mapped to a zero character, which matches no case and ends in the
        // default branch.
        switch (c.value_or('\0')) {
            case 'n': ++i_; parse_ident("ull"); err = invalid_type("null", expected); break;
            case 't': ++i_; parse_ident("rue"); err = invalid_type("boolean `true`", expected); break;
            case 'f': ++i_; parse_ident("alse"); err = invalid_type("boolean `false`", expected); break;
            case '-': ++i_; err = invalid_type(unexpected_text(parse_integer(false)), expected); break;
            case '"': {
                ++i_;
                std::string s;
                parse_string(s);
                err = invalid_type(unexpected_string(s), expected);
                break;
            }
            case '[': err = invalid_type("sequence", expected); break;
            case '{': err = invalid_type("map", expected); break;
            default:
                if (c && is_digit(*c)) {
                    err = invalid_type(unexpected_text(parse_integer(true)), expected);
                    break;
                }
                return peek_error(Syntax::ExpectedSomeValue);
        }
    } catch (ReadError& e) {
        // A scalar that is itself malformed is reported as that syntax error, in place of the type
        // error.
        return e;
    }
    fix_position(err);
    return err;
}

std::expected<Value, std::string> parse(std::string_view text) {
    // Reading errors thrown at any depth end here and become text with their position. Exceptions
    // of other types, such as a failed allocation, pass on to the caller.
    TextReader r(text);
    try {
        Value v = r.parse_value();
        // Without this step a text such as "1 2" would be accepted as 1.
        r.end();
        return v;
    } catch (ReadError& e) {
        return std::unexpected(e.text());
    }
}

}  // namespace velkora::json
