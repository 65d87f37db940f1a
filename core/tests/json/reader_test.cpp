/*
 * Tests the strict JSON reader: exact error texts with their positions, number kinds, rounding of
 * floats, escapes, the nesting limit and a public conformance suite. Cases go through parse, which
 * gives either a value or an error string, and error_of reduces failures to plain strings for the
 * tables. The float checks sit in a shared helper because they run twice, once under the locale
 * the process has and once under one with a decimal comma. That second test changes the locale of
 * the whole process and has to put it back.
 */
#include "json/reader.hpp"

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/test_paths.hpp"

namespace velkora::json {
namespace {

// A text that parses gives a marker instead of an error, so a table case that wrongly succeeds
// fails with a readable difference.
std::string error_of(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("<parsed>") : v.error();
}

TEST(JsonReader, ReportsEverySyntaxErrorWithItsPosition) {
    // Columns count from 1 and start again after a newline; empty input gives column 0. At the end
    // of input the column is that of the last byte read, 2 for "[1". Invalid UTF-8 is reported at
    // the closing quote of its string, which is why the stray byte in column 2 gives column 3.
    const std::pair<std::string, std::string_view> cases[] = {
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {"{\n  \"a\": [1,\n  x]}", "expected value at line 3 column 3"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(JsonReader, KeepsNumberKindsApartAndTheLastDuplicateKey) {
    // The numbers sit at the edges of the 64-bit kinds: the largest unsigned value and the
    // smallest signed one stay integers, and one more than the largest unsigned value becomes a
    // float.
    auto v = parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":30.0,"e":1e2,"z":-0,"big":18446744073709551616,"k":1,"k":2})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE((*v)["i"].is_number_integer());
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_TRUE((*v)["e"].is_number_float());
    // An integer has no negative zero, so -0 is kept as a float and is written back as -0.0.
    EXPECT_TRUE((*v)["z"].is_number_float());
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["k"], 2);
    EXPECT_EQ(write_compact(*v), R"({"big":1.8446744073709552e+19,"e":100.0,"f":30.0,"i":-9223372036854775808,"k":2,"u":18446744073709551615,"z":-0.0})");
}

// Floats read to the nearest double (halves to even), below the smallest denormal to a zero of
// their sign, and beyond the largest double to an error at the number's end.
void expect_floats_read_exactly() {
    // This is 1e-401 in plain digits, which underflows without an exponent to give it away.
    const std::string tiny_without_exponent = "0." + std::string(400, '0') + "1";
    // 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to 2^53. The pair at
    // 2.47e-324 lies just above and just below half the smallest denormal, so one rounds up to it
    // and the other to zero. The exponents of twenty or more digits overflow a 64-bit integer
    // themselves, so they test the exponent reader as well.
    const std::pair<std::string, double> values[] = {
        {"0.1", 0.1},
        {"1.5", 1.5},
        {"-2.5e-3", -0.0025},
        {"1E2", 100.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"9007199254740993.0", 9007199254740992.0},  // halfway: to the even neighbour
        {"2.2250738585072011e-308", 2.2250738585072009e-308},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9406564584124654e-324},
        {"2.4703282292062328e-324", 4.9406564584124654e-324},
        {"2.4703282292062327e-324", 0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1e-99999999999999999999", 0.0},
        {"0e999999999999999999999", 0.0},
        {tiny_without_exponent, 0.0},
        {"-0.0", -0.0},
    };
    for (const auto& [text, expected] : values) {
        const auto v = parse(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        ASSERT_TRUE(v->is_number_float()) << text;
        // Comparing bits tells -0.0 from 0.0, which == treats as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get<double>()), std::bit_cast<std::uint64_t>(expected))
            << text << " read as " << v->get<double>();
    }
    // The size of the whole number decides, not its digits or exponent alone: 1 with 400 zeros and
    // e-50 is still 1e350, beyond the largest double. The column is that of the number's last
    // character, also inside an array, as in "[1.8e308]" with column 8.
    const std::pair<std::string, std::string_view> errors[] = {
        {"[1.8e308]", "number out of range at line 1 column 8"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
        {"1" + std::string(400, '0') + "e-50", "number out of range at line 1 column 405"},
        {"[0.001e99999999999999999999]", "number out of range at line 1 column 27"},
    };
    for (const auto& [text, error] : errors) EXPECT_EQ(error_of(text), error) << text;
}

TEST(JsonReader, ReadsFloatsToTheNearestDouble) { expect_floats_read_exactly(); }

// A process whose C locale has a decimal comma (any code in it may set one, a plugin's native
// module in the core for one) reads the same floats. The build makes de_DE.UTF-8 and names its
// folder in LOCPATH (ctest sets it); without it the test skips where no such locale is installed.
TEST(JsonReader, ReadsFloatsTheSameUnderALocaleWithADecimalComma) {
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                                      "de_DE",       "fr_FR",      "ru_RU.UTF-8", "es_ES.UTF-8"};
    // A later setlocale call may overwrite the returned text, so it is copied into a string before
    // the loop changes the locale.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char* chosen = nullptr;
    // A locale that can be set may still use a point, so the decimal character is checked too.
    for (const char* name : candidates)
        if (std::setlocale(LC_NUMERIC, name) != nullptr && std::string_view(std::localeconv()->decimal_point) == ",") {
            chosen = name;
            break;
        }
    if (chosen == nullptr) {
        // The loop may have left a candidate without a comma in force, and both ways out of this
        // block return from the test, so the old locale is restored first.
        std::setlocale(LC_NUMERIC, before.c_str());
        if (const char* folder = std::getenv("LOCPATH"); folder != nullptr && *folder != '\0')
            FAIL() << "LOCPATH names " << folder << ", which holds no locale with a decimal comma";
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    expect_floats_read_exactly();
    // A failed ASSERT in the helper returns from the helper alone, so this line still runs and
    // later tests get their locale back.
    std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(JsonReader, NestsUpTo127Levels) {
    EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
    // The brackets are balanced here, so depth is the sole reason for failing.
    EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonReader, DecodesEscapesAndSurrogatePairs) {
    // The raw string hands the escapes to the reader undecoded. The pair d83d, de00 gives 0x10000
    // + (0x3d << 10) + 0x200 = 0x1f600, one character of four UTF-8 bytes rather than two of
    // three.
    auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
    // The expected string is built with a length, since a literal would end at the zero byte and
    // compare as empty.
    EXPECT_EQ((*v)[2].get<std::string>(), std::string(1, '\0'));
}

// The public JSONTestSuite (kept in the fixtures with its licence): every y_ case parses, every
// n_ case fails. Of the implementation-defined i_ cases, the numbers that a double can still hold
// (as a float, rounded, or going to zero) parse; everything else fails: out-of-range numbers,
// lone or broken surrogates, invalid UTF-8, UTF-16 text, a byte-order mark and nesting past 127.
TEST(JsonReader, PassesTheJsonTestSuite) {
    // These have to parse; other i_ files have to fail, so a reader that grows more lenient is
    // caught as well.
    const std::set<std::string> accepted_i = {
        "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",
        "i_number_too_big_neg_int.json",     "i_number_too_big_pos_int.json",
        "i_number_very_big_negative_int.json",
    };
    const std::filesystem::path dir = velkora::test::fixtures_dir() + "/json-test-suite/test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Binary mode keeps the bytes as they are on platforms that translate line ends in text
        // mode.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        const auto result = parse(buf.str());
        if (name.starts_with("y_")) {
            // The streamed text is evaluated just when the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(result) << name << ": " << result.error();
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(result) << name;
        } else if (name.starts_with("i_")) {
            EXPECT_EQ(result.has_value(), accepted_i.contains(name)) << name;
        }
        ++seen;
    }
    // The total guards against an incomplete fixture folder, with which the loop would pass while
    // checking less.
    EXPECT_EQ(seen, 318);
}

}  // namespace
}  // namespace velkora::json
