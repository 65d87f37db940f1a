/*
 * Maps C++ types to JSON and back by choosing a Codec at compile time. Container codecs call the
 * codec of their element, and a record's codec walks the tuple in its schema with fold
 * expressions, so calls recurse down to the scalars. Text reads share one TextReader, whose
 * position and nesting depth move along with them: enter, eat the bracket, read the body, run the
 * closing check, leave. Failures travel as ReadError, gain a position in at_value, and become
 * strings in the entry points. Writing first builds a whole Value or OrderedValue tree.
 */
#pragma once
// Record mapping: each record declares its JSON keys once, next to its fields, and gets from that
// one declaration its text reader (files, control lines), its value reader (WebSocket
// parameters), its pretty writer (files) and its value writer (WebSocket results and events).
//
// Declaring a record (in namespace velkora::json, after the struct):
//
//   struct ScreenCaptureConfigDto {
//       std::uint32_t max_pixels = 2304;
//       std::uint8_t fps = 30;
//       std::string method = "dxgi";
//   };
//   template <>
//   inline constexpr auto schema<ScreenCaptureConfigDto> = record(
//       "ScreenCaptureConfigDto",
//       required("maxPixels", &ScreenCaptureConfigDto::max_pixels),
//       required("fps", &ScreenCaptureConfigDto::fps),
//       defaulted("method", &ScreenCaptureConfigDto::method).alias("captureMethod"));
//
// Keys:
//   required("k", &T::m)   absent fails with "missing field `k`"
//   defaulted("k", &T::m)  absent keeps the value of a default-constructed T (the member's
//                          initialiser), also when a short array form ends before it
//   optional("k", &T::m)   m is a std::optional; absent or null mean no value. By default it is
//                          left out when written without a value; .write_null() writes null
//                          instead. In the array form it has no fallback unless
//                          .default_in_array() is given.
// Modifiers (chain them): .alias("other") (up to three), .omit_if(fn) (leave the key out when
// fn(member) is true), .expecting("usize") (the width name in error texts, for std::size_t).
// The width of an integer comes from its C++ type (std::uint8_t is "u8" ...).
//
// Unit enumerations (written as their name):
//   template <>
//   inline constexpr auto variants<SegmentType> = enumeration<SegmentType>(
//       {{"Single", SegmentType::Single}, {"Linear", SegmentType::Linear}});
//
// Supported member types: bool, unsigned and signed integers, double, std::string,
// std::optional<X>, std::vector<X>, std::map<std::string, X> (written in key order), Value (kept
// as given), records and enumerations declared as above, and any type with a Codec
// specialisation of its own (see Codec below; read_text_via_value helps to write one).
//
// Entry points: read<T>(text), read_value<T>(value), to_pretty(x), to_value(x).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velkora::json {

// ---- declarations --------------------------------------------------------------------------------

struct NotARecord {};
// Fallback for undeclared types. A specialisation must be declared before anything uses Record<T>
// or Codec<T>, because using the fallback first and specialising afterwards makes the program
// ill-formed.
template <class T>
inline constexpr auto schema = NotARecord{};
// The type of a constexpr variable is const, so without remove_cvref_t the comparison with
// NotARecord would never match and each type would count as a record.
template <class T>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(schema<T>)>, NotARecord>;

struct NotAnEnum {};
template <class E>
inline constexpr auto variants = NotAnEnum{};
// Same test as Record. An enumeration that has neither names declared here nor a Codec of its own
// fails to compile when used as a member.
template <class E>
concept UnitEnum = !std::is_same_v<std::remove_cvref_t<decltype(variants<E>)>, NotAnEnum>;

// Decides what an absent key means. Required fails in both the object and the array form,
// Defaulted fails in neither, and Optional passes in an object but fails in a short array unless
// array_default is set.
enum class Presence : std::uint8_t { Required, Defaulted, Optional };

// Ties one JSON key to one member, with the rules for reading and writing it. Each modifier
// returns a changed copy, so calls can be chained inside a constexpr declaration.
template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;

    // The view does not own its text, so pass a string literal. This is the name that gets written
    // and that errors report; aliases are only accepted when reading.
    std::string_view name;
    M T::*member;
    Presence presence;
    // Unused slots hold empty views. Loops must stop at alias_count, or the JSON key "" would
    // match a field that has fewer than three aliases.
    std::array<std::string_view, 3> aliases{};
    std::size_t alias_count = 0;
    // Consulted only for std::optional members, when the record is written.
    bool null_when_absent = false;
    bool array_default = false;
    // A plain function pointer keeps Field usable in constant expressions; a lambda without
    // captures converts to it.
    bool (*omit_when)(const M&) = nullptr;
    // Empty means that the name follows from the integer type. The optional, vector and map codecs
    // hand it down to their elements.
    std::string_view width{};

    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        // A fourth alias would index past the array, which a constexpr schema rejects at compile
        // time.
        f.aliases[f.alias_count++] = other;
        return f;
    }
    constexpr Field write_null() const {
        Field f = *this;
        f.null_when_absent = true;
        return f;
    }
    constexpr Field default_in_array() const {
        Field f = *this;
        f.array_default = true;
        return f;
    }
    // For a std::optional member the predicate receives the optional itself, and only when it
    // holds a value, since write deals with the empty case first.
    constexpr Field omit_if(bool (*predicate)(const M&)) const {
        Field f = *this;
        f.omit_when = predicate;
        return f;
    }
    constexpr Field expecting(std::string_view width_name) const {
        Field f = *this;
        f.width = width_name;
        return f;
    }
    // Comparison is exact, including letter case.
    constexpr bool matches(std::string_view key) const {
        if (key == name) return true;
        for (std::size_t i = 0; i < alias_count; ++i)
            if (key == aliases[i]) return true;
        return false;
    }
    constexpr bool has_array_default() const { return presence == Presence::Defaulted || array_default; }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
    return Field<T, M>{name, member, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
    return Field<T, M>{name, member, Presence::Defaulted};
}
// The parameter type makes the compiler refuse a member that is not a std::optional.
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view name, std::optional<M> T::*member) {
    return Field<T, std::optional<M>>{name, member, Presence::Optional};
}

// Field order carries meaning: it is the element order of the array form, the order of keys in
// pretty output, and the order in which missing keys are checked. Reordering the fields therefore
// changes how existing arrays are read.
template <class T, class... F>
struct RecordSchema {
    std::string_view name;
    std::tuple<F...> fields;
    static constexpr std::size_t size = sizeof...(F);
};

// The record type comes from the first field, so a record needs at least one.
template <class F0, class... F>
constexpr auto record(std::string_view name, F0 first, F... rest) {
    return RecordSchema<typename F0::record_type, F0, F...>{name, {first, rest...}};
}

// Parallel arrays: names[i] belongs to values[i]. The names lie contiguously so that lookup can
// pass them to unknown_variant as pointer and count.
template <class E, std::size_t N>
struct EnumSchema {
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};

// Taking the array by reference lets the compiler deduce N from the braced list.
template <class E, std::size_t N>
constexpr EnumSchema<E, N> enumeration(const std::pair<std::string_view, E> (&items)[N]) {
    EnumSchema<E, N> s{};
    for (std::size_t i = 0; i < N; ++i) {
        s.names[i] = items[i].first;
        s.values[i] = items[i].second;
    }
    return s;
}

// The first match wins. If two names share a value, both can be read but only the one listed first
// is written. A value that is not listed yields an empty view.
template <UnitEnum E>
constexpr std::string_view enum_name(E value) {
    const auto& s = variants<E>;
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (s.values[i] == value) return s.names[i];
    return {};
}

// Reads and writes one C++ type. Specialise it for a type that the forms above do not cover:
//   static void read_text(TextReader&, X&, std::string_view width);
//   static void read_value(const Value&, X&, std::string_view width);
//   template <class J> static J write(const X&);   // J is Value or OrderedValue
// Readers throw ReadError (reader.hpp); the entry points turn it into an error value.
template <class X, class Enable = void>
struct Codec;

// ---- helpers for codecs -------------------------------------------------------------------------

namespace detail {

using json::inside;

// A scalar or container read: the value must start here, and a position-less error gets the
// position where reading stopped.
template <class Body>
void at_value(TextReader& r, Body&& body) {
    // The character is only looked at, so the body still has to eat it.
    const auto c = r.parse_whitespace();
    // Thrown outside the try block because peek_error already supplies a position.
    if (!c) throw r.peek_error(Syntax::EofWhileParsingValue);
    try {
        body(*c);
    } catch (ReadError& e) {
        // With nested reads the innermost at_value sets the position. Outer ones then leave it
        // alone, so the error keeps pointing at the inner value.
        r.fix_position(e);
        throw;
    }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The final two branches serve 64-bit types that are distinct from the fixed-width aliases, such
// as long long on platforms where std::int64_t is long.
template <class X>
constexpr std::string_view width_name() {
    if constexpr (std::is_same_v<X, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<X, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<X, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<X, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<X, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<X, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<X, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<X, std::int64_t>) return "i64";
    else if constexpr (sizeof(X) == 8 && std::is_unsigned_v<X>) return "u64";
    else return "i64";
}

// Narrows a parsed number to X without wrapping. A whole number outside the range is an invalid
// value, while a floating-point number is an invalid type.
template <class X>
X integer_from(const Number& n, std::string_view expected) {
    constexpr auto lo = std::numeric_limits<X>::min();
    constexpr auto hi = std::numeric_limits<X>::max();
    switch (n.kind) {
        case Number::Kind::U64:
            // For std::uint8_t the limit is 255, so 255 passes and 300 throws.
            if (n.u > static_cast<std::uint64_t>(hi)) throw invalid_value(unexpected_text(n), expected);
            return static_cast<X>(n.u);
        case Number::Kind::I64:
            // number_of and the text reader use this kind for negative numbers, so an unsigned
            // target can reject it without looking at the value.
            if constexpr (std::is_unsigned_v<X>) {
                throw invalid_value(unexpected_text(n), expected);
            } else {
                // For std::int8_t, -128 passes and -129 throws.
                if (n.i < static_cast<std::int64_t>(lo) || n.i > static_cast<std::int64_t>(hi))
                    throw invalid_value(unexpected_text(n), expected);
                return static_cast<X>(n.i);
            }
        case Number::Kind::F64: break;
    }
    // Reached for floating-point input even when it is whole: 1.0 is refused, and so is "-0",
    // which the reader delivers as -0.0.
    throw invalid_type(unexpected_text(n), expected);
}

// Gives in-memory numbers the same kinds as numbers read from text, so that integer_from treats
// both alike. The unsigned test comes first because is_number_integer is also true for unsigned
// values.
inline Number number_of(const Value& v) {
    Number n;
    if (v.is_number_unsigned()) {
        n.kind = Number::Kind::U64;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // A Value built from the int 5 is stored as signed. Without this step it would arrive as
        // I64, and integer_from would refuse it for each unsigned type.
        if (i >= 0) {
            n.kind = Number::Kind::U64;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::I64;
            n.i = i;
        }
    } else {
        n.kind = Number::Kind::F64;
        n.f = v.get<double>();
    }
    return n;
}

OrderedValue to_ordered(const Value& v);

// Lets codecs that hold a raw Value write to either output type; only the ordered form needs a
// conversion.
template <class J>
J from_value(const Value& v) {
    if constexpr (std::is_same_v<J, Value>) return v;
    else return to_ordered(v);
}

std::string struct_expected(std::string_view name, std::size_t size);

// Lets the record writer test for an empty optional at compile time, since members such as
// std::string have no operator! to ask.
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

}  // namespace detail

// Reads a value whole (with the depth limit) and hands it to `from_value`; errors of the latter
// get the position after the value. For codecs that must see a whole object before they can
// choose how to read it (records told apart by a tag key).
template <class F>
void read_text_via_value(TextReader& r, F&& from_value) {
    // A syntax error is thrown here, before from_value runs. An exactly repeated key has already
    // collapsed to its last value, so a record read from v can report a duplicate only when a
    // field's name and alias, or two of its aliases, both occur.
    Value v = r.parse_value();
    try {
        from_value(v);
    } catch (ReadError& e) {
        r.fix_position(e);
        throw;
    }
}

// ---- codecs of the basic types ------------------------------------------------------------------

template <>
struct Codec<bool> {
    static void read_text(TextReader& r, bool& out, std::string_view) {
        detail::at_value(r, [&](char c) {
            // The first letter commits the reader: a word such as "trye" fails in parse_ident and
            // not as a type error.
            if (c == 't') {
                r.eat_char();
                r.parse_ident("rue");
                out = true;
            } else if (c == 'f') {
                r.eat_char();
                r.parse_ident("alse");
                out = false;
            } else {
                throw r.peek_invalid_type("a boolean");
            }
        });
    }
    static void read_value(const Value& v, bool& out, std::string_view) {
        // Nothing is converted: the number 1 and the string "true" are both refused.
        if (!v.is_boolean()) throw invalid_type(unexpected_text(v), "a boolean");
        out = v.get<bool>();
    }
    template <class J>
    static J write(const bool& x) {
        return J(x);
    }
};

template <class X>
struct Codec<X, std::enable_if_t<std::is_integral_v<X> && !std::is_same_v<X, bool>>> {
    static void read_text(TextReader& r, X& out, std::string_view width) {
        const std::string_view expected = width.empty() ? detail::width_name<X>() : width;
        detail::at_value(r, [&](char c) {
            // The sign is eaten here and passed on as the false argument. In the other branch the
            // digit stays unread, because parse_integer starts at it.
            if (c == '-') {
                r.eat_char();
                out = detail::integer_from<X>(r.parse_integer(false), expected);
            } else if (detail::is_digit(c)) {
                out = detail::integer_from<X>(r.parse_integer(true), expected);
            } else {
                throw r.peek_invalid_type(expected);
            }
        });
    }
    static void read_value(const Value& v, X& out, std::string_view width) {
        const std::string_view expected = width.empty() ? detail::width_name<X>() : width;
        // Only the general kind is checked here; sign, range and fractions are left to
        // integer_from.
        if (!v.is_number()) throw invalid_type(unexpected_text(v), expected);
        out = detail::integer_from<X>(detail::number_of(v), expected);
    }
    template <class J>
    static J write(const X& x) {
        // Widening to 64 bits gives small types the same stored number kind as large ones:
        // unsigned for unsigned types, signed for the rest.
        if constexpr (std::is_unsigned_v<X>) return J(static_cast<std::uint64_t>(x));
        else return J(static_cast<std::int64_t>(x));
    }
};

template <>
struct Codec<double> {
    // Accepts whole numbers too, so 3 reads as 3.0. Above 2^53 not every integer has a double:
    // 9007199254740993 becomes 9007199254740992.
    static double from_number(const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64: return static_cast<double>(n.u);
            case Number::Kind::I64: return static_cast<double>(n.i);
            case Number::Kind::F64: return n.f;
        }
        return 0.0;
    }
    static void read_text(TextReader& r, double& out, std::string_view) {
        detail::at_value(r, [&](char c) {
            if (c == '-') {
                r.eat_char();
                out = from_number(r.parse_integer(false));
            } else if (detail::is_digit(c)) {
                out = from_number(r.parse_integer(true));
            } else {
                throw r.peek_invalid_type("f64");
            }
        });
    }
    static void read_value(const Value& v, double& out, std::string_view) {
        if (!v.is_number()) throw invalid_type(unexpected_text(v), "f64");
        out = v.get<double>();
    }
    template <class J>
    static J write(const double& x) {
        return J(x);
    }
};

template <>
struct Codec<std::string> {
    static void read_text(TextReader& r, std::string& out, std::string_view) {
        detail::at_value(r, [&](char c) {
            if (c != '"') throw r.peek_invalid_type("a string");
            r.eat_char();
            r.parse_string(out);
        });
    }
    static void read_value(const Value& v, std::string& out, std::string_view) {
        if (!v.is_string()) throw invalid_type(unexpected_text(v), "a string");
        // get_ref reads the stored string in place, so the assignment makes the only copy.
        out = v.get_ref<const std::string&>();
    }
    template <class J>
    static J write(const std::string& x) {
        return J(x);
    }
};

// Null is kept as a real value here. In a std::optional<Value>, by contrast, null is caught by the
// optional codec and means no value.
template <>
struct Codec<Value> {
    static void read_text(TextReader& r, Value& out, std::string_view) { out = r.parse_value(); }
    static void read_value(const Value& v, Value& out, std::string_view) { out = v; }
    template <class J>
    static J write(const Value& x) {
        return detail::from_value<J>(x);
    }
};

template <class X>
struct Codec<std::optional<X>> {
    static void read_text(TextReader& r, std::optional<X>& out, std::string_view width) {
        const auto c = r.parse_whitespace();
        // An 'n' can only begin null, so the choice is made on one character. At the end of the
        // text c is empty, and the inner codec raises the end-of-text error.
        if (c && *c == 'n') {
            r.eat_char();
            r.parse_ident("ull");
            out.reset();
            return;
        }
        // Reading into a local means out is assigned only once the inner read has succeeded.
        X x{};
        Codec<X>::read_text(r, x, width);
        out = std::move(x);
    }
    static void read_value(const Value& v, std::optional<X>& out, std::string_view width) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        X x{};
        Codec<X>::read_value(v, x, width);
        out = std::move(x);
    }
    template <class J>
    static J write(const std::optional<X>& x) {
        if (!x) return J(nullptr);
        return Codec<X>::template write<J>(*x);
    }
};

template <class X>
struct Codec<std::vector<X>> {
    static void read_text(TextReader& r, std::vector<X>& out, std::string_view width) {
        detail::at_value(r, [&](char c) {
            if (c != '[') throw r.peek_invalid_type("a sequence");
            // inside() gives the level back through leave(), so each enter() must be followed by
            // exactly one inside() call.
            r.enter();
            r.eat_char();
            out.clear();
            detail::inside(
                r,
                [&] {
                    // next_element uses this flag to know whether a comma is due, so it has to
                    // outlive the whole loop.
                    bool first = true;
                    while (r.next_element(first)) {
                        X x{};
                        Codec<X>::read_text(r, x, width);
                        out.push_back(std::move(x));
                    }
                },
                &TextReader::end_seq);
        });
    }
    static void read_value(const Value& v, std::vector<X>& out, std::string_view width) {
        // Null is refused as well; it does not count as an empty list.
        if (!v.is_array()) throw invalid_type(unexpected_text(v), "a sequence");
        out.clear();
        out.reserve(v.size());
        for (const auto& e : v) {
            X x{};
            Codec<X>::read_value(e, x, width);
            out.push_back(std::move(x));
        }
    }
    template <class J>
    static J write(const std::vector<X>& xs) {
        J arr = J::array();
        for (const auto& x : xs) arr.push_back(Codec<X>::template write<J>(x));
        return arr;
    }
};

template <class X>
struct Codec<std::map<std::string, X>> {
    static void read_text(TextReader& r, std::map<std::string, X>& out, std::string_view width) {
        detail::at_value(r, [&](char c) {
            if (c != '{') throw r.peek_invalid_type("a map");
            r.enter();
            r.eat_char();
            out.clear();
            detail::inside(
                r,
                [&] {
                    bool first = true;
                    std::string key;
                    while (r.next_key(first, key)) {
                        r.parse_object_colon();
                        X x{};
                        Codec<X>::read_text(r, x, width);
                        // The last occurrence wins: {"a":1,"a":2} yields 2. Records differ here
                        // and treat a repeated declared key as an error.
                        out.insert_or_assign(key, std::move(x));
                    }
                },
                &TextReader::end_map);
        });
    }
    static void read_value(const Value& v, std::map<std::string, X>& out, std::string_view width) {
        if (!v.is_object()) throw invalid_type(unexpected_text(v), "a map");
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            X x{};
            Codec<X>::read_value(it.value(), x, width);
            // Keys in a Value object are unique, so a plain emplace cannot drop an entry.
            out.emplace(it.key(), std::move(x));
        }
    }
    template <class J>
    static J write(const std::map<std::string, X>& xs) {
        J obj = J::object();
        for (const auto& [k, x] : xs) obj[k] = Codec<X>::template write<J>(x);
        return obj;
    }
};

// ---- unit enumerations --------------------------------------------------------------------------

template <UnitEnum E>
struct Codec<E> {
    // Names must match exactly. On failure the error receives the full list of declared names.
    static E lookup(std::string_view name) {
        const auto& s = variants<E>;
        for (std::size_t i = 0; i < s.names.size(); ++i)
            if (s.names[i] == name) return s.values[i];
        throw unknown_variant(name, s.names.data(), s.names.size());
    }
    // The variant name, read like a string key whose type errors expect "variant identifier".
    static E read_identifier(TextReader& r) {
        E value{};
        detail::at_value(r, [&](char c) {
            if (c != '"') throw r.peek_invalid_type("variant identifier");
            r.eat_char();
            std::string name;
            r.parse_string(name);
            // Runs after the closing quote has been read, so an unknown name is reported at the
            // position just behind it.
            value = lookup(name);
        });
        return value;
    }
    // Accepts two spellings, "Linear" and {"Linear": null}. Writing uses only the first.
    static void read_text(TextReader& r, E& out, std::string_view) {
        const auto c = r.parse_whitespace();
        if (!c) throw r.peek_error(Syntax::EofWhileParsingValue);
        if (*c == '"') {
            out = read_identifier(r);
            return;
        }
        // Numbers, arrays and bare words give a syntax error here, whereas read_value reports a
        // type error for them.
        if (*c != '{') throw r.peek_error(Syntax::ExpectedSomeValue);
        r.enter();
        r.eat_char();
        // The depth is restored by hand because inside() would also run end_map, while this form
        // has its own closing check. Both the failing and the normal path call leave() once.
        try {
            out = read_identifier(r);
            r.parse_object_colon();
            detail::at_value(r, [&](char v) {
                if (v != 'n') throw r.peek_invalid_type("unit");
                r.eat_char();
                r.parse_ident("ull");
            });
        } catch (...) {
            r.leave();
            throw;
        }
        r.leave();
        // Only '}' may follow the null, so a second key is refused at its comma. The level has
        // already been given back, so these throws need no cleanup.
        const auto close = r.parse_whitespace();
        if (!close) throw r.error(Syntax::EofWhileParsingObject);
        if (*close != '}') throw r.error(Syntax::ExpectedSomeValue);
        r.eat_char();
    }
    static void read_value(const Value& v, E& out, std::string_view) {
        if (v.is_string()) {
            out = lookup(v.get_ref<const std::string&>());
            return;
        }
        if (!v.is_object()) throw invalid_type(unexpected_text(v), "string or map");
        // Refuses {} as well as an object with two keys, which also makes v.begin() below valid to
        // dereference.
        if (v.size() != 1) throw invalid_value("map", "map with a single key");
        const auto it = v.begin();
        // The name is checked before the content, so an unknown name is reported even when its
        // value is not null either.
        out = lookup(it.key());
        if (!it.value().is_null()) throw invalid_type(unexpected_text(it.value()), "unit");
    }
    template <class J>
    static J write(const E& x) {
        return J(std::string(enum_name(x)));
    }
};

// ---- records ------------------------------------------------------------------------------------

template <Record T>
struct Codec<T> {
    // Refers to the one schema object instead of copying it. N counts its fields and also serves
    // as the "no such key" result of find.
    static constexpr const auto& s = schema<T>;
    static constexpr std::size_t N = std::remove_cvref_t<decltype(s)>::size;

    // The fold over || stops at the first matching field, so if two fields claimed the same key
    // the one declared first would take it.
    static std::size_t find(std::string_view key) {
        std::size_t found = N;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((std::get<I>(s.fields).matches(key) ? (found = I, true) : false) || ...);
        }(std::make_index_sequence<N>{});
        return found;
    }

    // Returns the declared name, so a duplicate error names the main key even when the text used
    // an alias.
    static std::string_view name_of(std::size_t index) {
        std::string_view name;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((index == I ? (name = std::get<I>(s.fields).name, true) : false) || ...);
        }(std::make_index_sequence<N>{});
        return name;
    }

    // Fields have different types, so the index must be a template argument. The member is
    // assigned only after its codec has succeeded.
    template <std::size_t I>
    static void read_field_text(TextReader& r, T& out) {
        const auto& f = std::get<I>(s.fields);
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        // A value that is given is read from scratch: a nested record's own defaults apply, not
        // the values the enclosing record starts with.
        M value{};
        Codec<M>::read_text(r, value, f.width);
        out.*(f.member) = std::move(value);
    }

    template <std::size_t I>
    static void read_field_value(const Value& v, T& out) {
        const auto& f = std::get<I>(s.fields);
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        // Starts from a fresh value for the same reason as in read_field_text.
        M value{};
        Codec<M>::read_value(v, value, f.width);
        out.*(f.member) = std::move(value);
    }

    // The comma fold runs in declared order, so the first missing required key is the one
    // reported. Defaulted and optional fields pass and keep what the record started with.
    static void check_missing(const std::array<bool, N>& seen) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (..., (!seen[I] && std::get<I>(s.fields).presence == Presence::Required
                       ? throw missing_field(std::get<I>(s.fields).name)
                       : void()));
        }(std::make_index_sequence<N>{});
    }

    // Keys may come in any order. The seen flags detect repeats and, once the object ends, tell
    // check_missing which fields were given.
    static void read_map_text(TextReader& r, T& out) {
        std::array<bool, N> seen{};
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
            const std::size_t index = find(key);
            // Undeclared keys are skipped, and they may repeat without an error.
            if (index == N) {
                r.parse_object_colon();
                r.ignore_value();
                continue;
            }
            // A name and its alias count as the same field: an object with both "method" and
            // "captureMethod" fails if one is the alias of the other.
            if (seen[index]) throw duplicate_field(name_of(index));
            r.parse_object_colon();
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((index == I ? (read_field_text<I>(r, out), true) : false) || ...);
            }(std::make_index_sequence<N>{});
            seen[index] = true;
        }
        // inside() still runs end_map after a throw from here, so a missing-key error takes its
        // position from where that closing check stopped.
        check_missing(seen);
    }

    // Elements are assigned to fields by position. Anything beyond the last field is left to
    // end_seq in the caller.
    static void read_seq_text(TextReader& r, T& out) {
        bool first = true;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (..., [&] {
                // next_element does not consume ']', so once the array has ended each later field
                // gets false as well. With the header's example record, [2304] fails at fps with
                // length 1, while [2304, 30] passes and method stays "dxgi".
                if (r.next_element(first)) {
                    read_field_text<I>(r, out);
                } else if (!std::get<I>(s.fields).has_array_default()) {
                    throw invalid_length(I, detail::struct_expected(s.name, N));
                }
            }());
        }(std::make_index_sequence<N>{});
    }

    // An object is read by key and an array by position; other input is a type error that names
    // the record.
    static void read_text(TextReader& r, T& out, std::string_view) {
        detail::at_value(r, [&](char c) {
            if (c == '{') {
                r.enter();
                r.eat_char();
                detail::inside(r, [&] { read_map_text(r, out); }, &TextReader::end_map);
            } else if (c == '[') {
                r.enter();
                r.eat_char();
                detail::inside(r, [&] { read_seq_text(r, out); }, &TextReader::end_seq);
            } else {
                throw r.peek_invalid_type("struct " + std::string(s.name));
            }
        });
    }

    static void read_value(const Value& v, T& out, std::string_view) {
        if (v.is_object()) {
            std::array<bool, N> seen{};
            // A Value iterates in sorted key order, so with several bad members the first by key
            // name is reported, not the first in the original text.
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::size_t index = find(it.key());
                if (index == N) continue;
                // Keys are unique in a Value, so this fires only when two accepted names of one
                // field are both present.
                if (seen[index]) throw duplicate_field(name_of(index));
                [&]<std::size_t... I>(std::index_sequence<I...>) {
                    (void)((index == I ? (read_field_value<I>(it.value(), out), true) : false) || ...);
                }(std::make_index_sequence<N>{});
                seen[index] = true;
            }
            check_missing(seen);
            return;
        }
        if (v.is_array()) {
            const std::size_t len = v.size();
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (..., [&] {
                    // The bound must be tested first, because operator[] on a const Value does not
                    // check the index.
                    if (I < len) {
                        read_field_value<I>(v[I], out);
                    } else if (!std::get<I>(s.fields).has_array_default()) {
                        throw invalid_length(I, detail::struct_expected(s.name, N));
                    }
                }());
            }(std::make_index_sequence<N>{});
            // Checked after the fields, so a bad element is reported before a surplus one. Four
            // elements for a record of three fields give length 4.
            if (len > N) throw invalid_length(len, "fewer elements in array");
            return;
        }
        throw invalid_type(unexpected_text(v), "struct " + std::string(s.name));
    }

    // Visits the fields in declared order. An OrderedValue keeps that order, while a Value sorts
    // its keys.
    template <class J>
    static J write(const T& x) {
        J obj = J::object();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (..., [&] {
                const auto& f = std::get<I>(s.fields);
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                const M& m = x.*(f.member);
                // An empty optional is settled here: it becomes null or is left out. The return
                // leaves only the lambda of this field, so the next fields are still written.
                if constexpr (detail::IsOptional<M>::value) {
                    if (!m) {
                        if (f.null_when_absent) obj[std::string(f.name)] = nullptr;
                        return;
                    }
                }
                if (f.omit_when && f.omit_when(m)) return;
                obj[std::string(f.name)] = Codec<M>::template write<J>(m);
            }());
        }(std::make_index_sequence<N>{});
        return obj;
    }
};

// ---- entry points -------------------------------------------------------------------------------

// Reads a whole text (only whitespace may surround the value). Errors end with their position.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
    TextReader r(text);
    // Value-initialisation supplies the defaults that absent keys keep.
    T out{};
    try {
        Codec<T>::read_text(r, out, {});
        // Has to follow the read: it makes text after a complete value an error instead of
        // ignoring it.
        r.end();
    } catch (ReadError& e) {
        // Only ReadError becomes an error value; other exceptions, such as a failed allocation,
        // pass through to the caller.
        return std::unexpected(e.text());
    }
    return out;
}

// Reads from an in-memory value. Errors carry no position.
template <class T>
std::expected<T, std::string> read_value(const Value& v) {
    T out{};
    try {
        Codec<T>::read_value(v, out, {});
    } catch (ReadError& e) {
        // No reader is involved, so the error's line stays 0 and text() leaves the position out.
        return std::unexpected(e.text());
    }
    return out;
}

// The value form (keys sorted, for WebSocket replies and events).
template <class T>
Value to_value(const T& x) {
    return Codec<T>::template write<Value>(x);
}

// The pretty file form (keys in declared order, no final line feed).
template <class T>
std::string to_pretty(const T& x) {
    // Goes through OrderedValue because a plain Value would sort the keys and lose the declared
    // order.
    return write_pretty(Codec<T>::template write<OrderedValue>(x));
}

}  // namespace velkora::json
