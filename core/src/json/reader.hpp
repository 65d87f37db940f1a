#pragma once
// Strict JSON text reading.
//
// `TextReader` is a pull reader over one text: the record framework (record.hpp) drives it key by
// key, so an error names the exact place where reading stopped. Error texts end with
// " at line L column C": lines count from 1, the column is the 1-based byte position of the last
// character consumed on that line (0 when none was), so an empty text fails with
// "EOF while parsing a value at line 1 column 0".
//
// Arrays and objects that the reader descends into nest at most 127 deep ("recursion limit
// exceeded" on the 128th); values that are only skipped (undeclared keys) have no depth limit and
// are skipped without recursion.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velkora::json {

using Value = nlohmann::json;

// A read error. Inside the reader errors travel as this exception; the public entry points turn
// them into `std::expected` values, so no exception leaves the JSON layer.
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0: no position yet
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    std::string text() const;  // message plus " at line L column C" when it has a position
};

// Syntax error kinds; each has one fixed text.
enum class Syntax {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    ExpectedDoubleQuote,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};
std::string_view syntax_text(Syntax s);

// A number as read from text: unsigned when it has no sign, fraction or exponent and fits in 64
// bits, signed when it has a minus sign and fits, floating point otherwise ("-0" is -0.0).
struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// "what was found" words of type errors.
std::string unexpected_text(const Number& n);
std::string unexpected_text(const Value& v);
std::string unexpected_string(std::string_view s);  // string "..." with backslash escapes

// Builders of the shared error texts (no position).
ReadError custom_error(std::string message);
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t n, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view name, const std::string_view* variants, std::size_t count);

class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    // Skips whitespace and returns the next byte without consuming it (none at the end).
    std::optional<char> parse_whitespace();
    std::optional<char> peek() const {
        return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt;
    }
    void eat_char() { ++i_; }

    // Errors at the current position (after the last consumed byte) or one byte further (the
    // byte that was looked at).
    ReadError error(Syntax s) const;
    ReadError peek_error(Syntax s) const;
    // Gives a position-less error the current position.
    void fix_position(ReadError& e) const;

    // Building blocks; each throws ReadError.
    void parse_ident(std::string_view rest);           // after the first letter was eaten
    void parse_string(std::string& out);               // after the opening quote was eaten
    Number parse_integer(bool positive);               // after a '-' was eaten, or at a digit
    void parse_object_colon();
    void enter();                                      // depth check before eating '[' or '{'
    void leave() { ++remaining_depth_; }
    void end_seq();
    void end_map();
    void end();                                        // only whitespace may follow
    // Array and object iteration. `first` starts true. next_element returns false at ']'
    // (not consumed); next_key returns false at '}' (not consumed), else leaves the key in `key`.
    bool next_element(bool& first);
    bool next_key(bool& first, std::string& key);

    // Skips one value of any depth without recursion.
    void ignore_value();
    // Reads one value into memory (with the depth limit); a key met twice keeps its last value.
    Value parse_value();
    // The type error for the value ahead: consumes scalars so the position follows them.
    ReadError peek_invalid_type(std::string_view expected);

private:
    // The byte that starts the next member, after its comma; none at `close` (not consumed).
    std::optional<char> next_member(bool& first, char close, Syntax eof, Syntax missing_comma);

    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    void parse_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    Number parse_number(bool positive, std::uint64_t significand);
    double parse_decimal(bool positive, std::uint64_t significand, int exponent);
    double parse_exponent(bool positive, std::uint64_t significand, int starting_exponent);
    double parse_long_integer(bool positive, std::uint64_t significand);
    double finish_float(bool positive, std::size_t start);
    void skip_string();

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t number_start_ = 0;
    int remaining_depth_ = 128;
};

// Runs `body` inside an array or object that was just entered, then its closing check (`end_seq`
// or `end_map`); the first error wins, as the nesting depth is given back either way.
template <class Body>
void inside(TextReader& r, Body&& body, void (TextReader::*close)()) {
    std::optional<ReadError> err;
    try {
        body();
    } catch (ReadError& e) {
        err = std::move(e);
    }
    try {
        (r.*close)();
    } catch (ReadError& e) {
        if (!err) err = std::move(e);
    }
    r.leave();
    if (err) throw std::move(*err);
}

// Parses a whole text into a value: WebSocket requests are read this way before their
// parameters are read as records. Errors carry their position.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace velkora::json
