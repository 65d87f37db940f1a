/*
 * Checks the exact text the JSON writer produces for numbers, strings and whole documents. The
 * number and string tests run tables of input and expected text through the append functions, with
 * a fresh output string per case because those functions add to what is already there. The last
 * test compares complete documents, so key order, indentation and the form of empty containers are
 * part of the expectation.
 */
#include "json/writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velkora::json {
namespace {

TEST(JsonWriter, FloatsUseShortestDigitsAndThePlainRange) {
    // Plain notation reaches from 0.00001 up to just below 1e16; 1e-6 and 1e16 already switch to
    // an exponent, which carries a plus sign when positive. NaN and infinity have no JSON form and
    // become null.
    const std::pair<double, std::string_view> cases[] = {
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e20, "1.2345e+20"},
        {0.1, "0.1"},
        {-12.5, "-12.5"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (auto [value, text] : cases) {
        std::string out;
        append_number(out, value);
        EXPECT_EQ(out, text) << value;
    }
    // The display form differs in the exponent: 1e16 here, but 1e+16 from append_number.
    EXPECT_EQ(float_display(1e16), "1e16");
    EXPECT_EQ(float_display(30.0), "30.0");
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
    // The control character case passes its length of 3, because a view built from the bare
    // literal would end at the leading NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8 (a lone continuation byte, a cut sequence, a surrogate) become U+FFFD.
        {"a\x80z", "\"a\xef\xbf\xbdz\""},
        {"\xe2\x9c", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (auto [value, text] : cases) {
        std::string out;
        append_escaped_string(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonWriter, CompactSortsKeysAndPrettyKeepsItsLayout) {
    const Value v = Value::parse(R"({"b":[1,-2,{"z":true,"a":null}],"a":"x","e":{},"f":[]})");
    EXPECT_EQ(write_compact(v), R"({"a":"x","b":[1,-2,{"a":null,"z":true}],"e":{},"f":[]})");
    EXPECT_EQ(write_pretty(v),
              "{\n"
              "  \"a\": \"x\",\n"
              "  \"b\": [\n"
              "    1,\n"
              "    -2,\n"
              "    {\n"
              "      \"a\": null,\n"
              "      \"z\": true\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"f\": []\n"
              "}");
    // OrderedValue keeps insertion order, so z stays ahead of a, where Value sorts its keys.
    OrderedValue ordered = OrderedValue::object();
    ordered["z"] = 1.0;
    ordered["a"] = 2;
    EXPECT_EQ(write_compact(ordered), R"({"z":1.0,"a":2})");
}

}  // namespace
}  // namespace velkora::json
