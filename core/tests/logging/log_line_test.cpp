/*
 * Checks the text functions that turn a JSON log record into one readable line, plus the UTF-8
 * repair and base64 helpers. A finished line consists of time, level, target and text, separated
 * by spaces and ended by a newline, with a dash for a part that is missing or not a string. Input
 * that is not JSON still gives a line, marked RAW. The tests are mostly tables of input and exact
 * expected output.
 */
#include "logging/log_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

using velkora::logging::base64_encode;
using velkora::logging::core_log_line;
using velkora::logging::one_line_log_text;
using velkora::logging::utf8_lossy;

TEST(OneLineLogText, TrimsUnicodeSpaceAndFlattensLineBreaks) {
    // Each carriage return and each line feed becomes its own space, so a CRLF inside the text
    // leaves two. Unicode spaces are trimmed at the ends but kept inside, and text with nothing
    // left becomes a dash.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"  padded\t", "padded"},
        {"a\r\nb", "a  b"},
        {"a\nb\rc", "a b c"},
        {"\xC2\xA0\xE3\x80\x80wide\xE2\x80\x83", "wide"},  // no-break space, ideographic space, em space
        {"", "-"},
        {" \r\n\t", "-"},
        {"\xE2\x80\x83", "-"},
        {"inner \xC2\xA0 kept", "inner \xC2\xA0 kept"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(one_line_log_text(text), expected) << text;
}

TEST(CoreLogLine, TimeOfDayFromTheTimestamp) {
    // The part after the T is shown, with the fraction cut or padded to three digits: .123456
    // gives .123 and .5 gives .500. An empty fraction is dropped together with its dot. A UTC
    // offset is removed without shifting the time, and text in which no time is found is shown as
    // it stands, apart from trimming.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2026-01-31T23:59:58.123456Z", "23:59:58.123"},
        {"2026-01-31T23:59:58.5Z", "23:59:58.500"},
        {"2026-01-31T23:59:58Z", "23:59:58"},
        {"2026-01-31T23:59:58.12+01:00", "23:59:58.120"},
        {"2026-01-31T23:59:58.-05:00", "23:59:58"},
        {"  2026-01-31T01:02:03.999Z  ", "01:02:03.999"},
        {"no time here", "no time here"},
        {"2026-01-31T.123Z", "2026-01-31T.123Z"},
        {"   ", "-"},
    };
    for (auto [ts, time] : cases) {
        const std::string record = R"({"timestamp":")" + std::string(ts) + R"(","level":"INFO","target":"t","message":"m"})";
        EXPECT_EQ(core_log_line(record), std::string(time) + " INFO t m\n") << ts;
    }
    // A timestamp that is not a string counts as missing.
    EXPECT_EQ(core_log_line(R"({"timestamp":12,"level":"INFO","target":"t","message":"m"})"), "- INFO t m\n");
}

TEST(CoreLogLine, MessageOrFieldList) {
    // Without a usable message the line lists up to four fields, sorted by key in byte order, so
    // Upper precedes multi. Nulls, empty strings, arrays and objects are left out and do not use
    // up a place: with a to h given, d and e drop out and f is still shown. Text made of spaces is
    // not empty and appears as a dash.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"level":"WARN","target":"core_lib::server","message":"handshake\r\nfailed"})",
         "- WARN core_lib::server handshake  failed\n"},
        // The message wins and the fields are not shown.
        {R"({"level":"info","target":"x","message":"ready","port":1})", "- INFO x ready\n"},
        // A blank message falls back to the field list, where it is one more text field.
        {R"({"level":"INFO","target":"x","message":"  ","b":1,"a":"x"})", "- INFO x a=x, b=1, message=-\n"},
        // "filename" is not among the skipped keys ("file" is).
        {R"({"filename":"core/src/main.cpp","file":"f","line_number":7,"a":1})", "- INFO - a=1, filename=core/src/main.cpp\n"},
        {R"({"b":1,"a":"x","c":true,"d":null,"e":"","f":2.5})", "- INFO - a=x, b=1, c=true, f=2.5\n"},
        {R"({"b":1,"a":"x","c":true,"d":null,"e":"","f":2.5,"g":3,"h":4})", "- INFO - a=x, b=1, c=true, f=2.5\n"},
        {R"({"arr":[1],"obj":{},"z":false})", "- INFO - z=false\n"},
        {R"({"file":"f","span":"s","level":"DEBUG","spans":1,"target":"t","threadId":2,"timestamp":"x",)"
         R"("threadName":"n","line_number":3})",
         "x DEBUG t <no message>\n"},
        {R"({"multi":"line\nvalue","Upper":-1.5e3})", "- INFO - Upper=-1500.0, multi=line value\n"},
        {R"([1,2,3])", "- INFO - <invalid log payload>\n"},
        {R"("just text")", "- INFO - <invalid log payload>\n"},
        {R"({"level":3,"target":["t"]})", "- INFO - <no message>\n"},
    };
    for (auto [record, line] : cases) EXPECT_EQ(core_log_line(record), line) << record;
}

TEST(CoreLogLine, TextThatIsNotJsonIsWrittenRaw) {
    // RAW takes the place of the level, and both the time and the target are dashes.
    EXPECT_EQ(core_log_line("plain text\r\nsecond"), "- RAW - plain text  second\n");
    EXPECT_EQ(core_log_line("{\"open\":"), "- RAW - {\"open\":\n");
    EXPECT_EQ(core_log_line("bad \xFF byte"), "- RAW - bad \xEF\xBF\xBD byte\n");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
    // A cut-off character gives one replacement for all its bytes, unlike append_escaped_string,
    // which gives one per byte. Bytes that cannot begin or continue a valid character are replaced
    // one by one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // cut-off character
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: every byte on its own
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(Base64, StandardAlphabetWithPadding) {
    // The lengths cover all three remainders modulo 3, and so no, one and two padding signs. The
    // last input splits into the six-bit values 62, 63, 62, 63, which reaches the two symbols of
    // the alphabet.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}
