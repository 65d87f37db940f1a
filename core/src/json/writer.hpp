#pragma once
// JSON text writers.
//
// Two layouts exist: the compact form of WebSocket replies and events (no whitespace at all; an
// nlohmann::json object lists its keys in ascending byte order) and the pretty form of files
// (two spaces per level, ": " between key and value, "{}" and "[]" when empty, no final line
// feed). Both write numbers and strings the same way:
//   - integers in plain decimal;
//   - floats with the fewest digits that read back as the same double: plain decimal with at
//     least one fractional digit when 1e-5 <= |x| < 1e16 (2.0, 0.00001), otherwise d.ddde±X
//     (1e+16, 1.5e-7); NaN and infinities become null;
//   - strings escape \" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx, and write
//     everything else (the slash, U+007F, non-ASCII) as itself; bytes that are not valid UTF-8
//     are written as U+FFFD, so the output is always valid JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkora::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Appends `s` as a quoted, escaped JSON string.
void append_escaped_string(std::string& out, std::string_view s);

// Appends a number in the layout described above.
void append_number(std::string& out, double value);
void append_number(std::string& out, std::int64_t value);
void append_number(std::string& out, std::uint64_t value);
inline void append_number(std::string& out, int value) { append_number(out, static_cast<std::int64_t>(value)); }
inline void append_number(std::string& out, unsigned value) { append_number(out, static_cast<std::uint64_t>(value)); }

// The shortest round-trip text of a double as error texts show it: like append_number, but the
// exponent carries no "+" (1e16 is "1e16"); used for "floating point `...`".
std::string float_display(double value);

// Compact text of a value. The `_into` forms append to `out`, so a caller that keeps one buffer
// writes without allocating once it has grown.
void write_compact_into(std::string& out, const Value& value);
void write_compact_into(std::string& out, const OrderedValue& value);
std::string write_compact(const Value& value);
std::string write_compact(const OrderedValue& value);

// Pretty text of a value (files). An OrderedValue keeps the order its keys were inserted in.
std::string write_pretty(const Value& value);
std::string write_pretty(const OrderedValue& value);

}  // namespace velkora::json
