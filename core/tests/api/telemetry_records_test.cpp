/*
 * Pins down the JSON forms of the telemetry config and of pending exception reports, and how a
 * crash becomes such a report. The parsing tests go from text to struct and compare whole error
 * strings, positions included; the writing tests compare the text byte for byte, so key order and
 * indentation are part of what is checked. The crash tests fill a CrashDetails, pass it with a
 * time to crash_exception_report, and look at defaults, the time stamp and the cutting of long
 * texts.
 */
#include "api/telemetry_records.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


// The count is in units, not bytes: 1024 units of a two-byte character make 2048 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(TelemetryConfigFile, ReadsAndWritesBothKeys) {
    const auto config = parse_telemetry_config_json(
        R"({"enabled":false,"distinctId":"0f8fad5b-d9cb-469f-a165-70867728950e","extra":1})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, (TelemetryConfig{"0f8fad5b-d9cb-469f-a165-70867728950e", false}));
    EXPECT_EQ(write_telemetry_config_json(*config),
              "{\n  \"distinctId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"enabled\": false\n}");
    // The array form has no keys, so position decides: distinctId comes first, then enabled.
    EXPECT_EQ(parse_telemetry_config_json(R"(["any text", true])"), (TelemetryConfig{"any text", true}));

    // A wrong type is reported at the last byte of the value, here the closing quote in column 35.
    // A missing field shows only once the object ends, so its column is that of the closing brace,
    // 18 in the second case.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"distinctId":"x","enabled":"false"})", "invalid type: string \"false\", expected a boolean at line 1 column 35"},
        {R"({"distinctId":"x"})", "missing field `enabled` at line 1 column 18"},
        {R"({"enabled":true})", "missing field `distinctId` at line 1 column 16"},
        {R"(["x"])", "invalid length 1, expected struct TelemetryConfig with 2 elements at line 1 column 5"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(parse_telemetry_config_json(text).error(), error) << text;
}

TEST(ExceptionReportFile, CrashReportRoundTrips) {
    const std::string golden = test::read_fixture("api/telemetry_crash_report.json");
    const auto report = parse_exception_report_json(golden);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->location, "core/src/manager/store.cpp:120:7");
    EXPECT_EQ(report->stack_trace, "0: velkora::manager::save\n1: main");
    EXPECT_EQ(report->captured_at_unix_ms, 1735689600123u);
    // Comparing with the fixture's own text means that a change in key order, spacing or null
    // handling fails here.
    EXPECT_EQ(write_exception_report_json(*report), golden);
}

TEST(ExceptionReportFile, ReadsOptionalKeysAndNeverWritesTheErrorCode) {
    const auto report = parse_exception_report_json(
        R"({"kind":"runtime_error","component":"shell","message":"m","errorCode":"E42",
            "location":null,"stackTrace":null,"threadName":null,"capturedAtUnixMs":0})");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->error_code, "E42");
    // An explicit null reads the same as an absent key for these three.
    EXPECT_FALSE(report->location || report->stack_trace || report->thread_name);
    // The input has no handled key, so this is the default, while a missing capturedAtUnixMs is an
    // error below.
    EXPECT_FALSE(report->handled);
    // The code E42 was read above but has no key here, so a report loses it once it is written and
    // read again. Empty optionals are left out instead of being written as null.
    EXPECT_EQ(write_exception_report_json(*report), R"({
  "kind": "runtime_error",
  "component": "shell",
  "message": "m",
  "handled": false,
  "capturedAtUnixMs": 0
})");

    // Position four is the error code, which can thus be read from an array as well. The array
    // must hold nine elements; the last case below ends after eight and fails.
    const auto array_form = parse_exception_report_json(R"(["panic","core","m","E1",null,null,"t",true,5])");
    ASSERT_TRUE(array_form) << array_form.error();
    EXPECT_EQ(*array_form, (PendingExceptionReport{"panic", "core", "m", "E1", std::nullopt, std::nullopt, "t", true, 5}));

    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"kind":"panic","component":"core","message":"m"})", "missing field `capturedAtUnixMs` at line 1 column 49"},
        {R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 70"},
        {R"({"kind":"panic","kind":"panic"})", "duplicate field `kind` at line 1 column 22"},
        {R"(["panic","core","m",null,null,null,null,false])",
         "invalid length 8, expected struct PendingExceptionReport with 9 elements at line 1 column 46"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(parse_exception_report_json(text).error(), error) << text;
}

TEST(CrashReport, CarriesTheCrashHookDefaults) {
    CrashDetails details;
    details.file = "core/src/main.cpp";
    details.line = 12;
    details.column = 5;
    details.stack_trace = "0: main";
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735689600123));
    const auto report = crash_exception_report(details, at);
    // The message was left unset, which gives the "Unknown panic" text. File, line and column are
    // joined with colons into one location, and the missing thread name stays empty.
    EXPECT_EQ(report, (PendingExceptionReport{"panic", "core", "Unknown panic", std::nullopt, "core/src/main.cpp:12:5",
                                              "0: main", std::nullopt, false, 1735689600123u}));
    EXPECT_EQ(write_exception_report_json(report), R"({
  "kind": "panic",
  "component": "core",
  "message": "Unknown panic",
  "location": "core/src/main.cpp:12:5",
  "stackTrace": "0: main",
  "handled": false,
  "capturedAtUnixMs": 1735689600123
})");

    details.message = "boom";
    details.thread_name = "device-discovery-mdns";
    // The time is stored as an unsigned count of milliseconds, so -5 is raised to 0; a plain
    // conversion would wrap it to a huge number.
    const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
    const auto named = crash_exception_report(details, before_epoch);
    EXPECT_EQ(named.message, "boom");
    EXPECT_EQ(named.thread_name, "device-discovery-mdns");
    EXPECT_EQ(named.captured_at_unix_ms, 0u);
}

TEST(CrashReport, CutsLongTextsAtWholeCharacters) {
    const std::string suffix = "...(truncated)";
    // The limit counts characters, and the suffix comes on top of it: 1025 letters become 1024
    // letters plus 14 characters of suffix. In the mixed case the leading "a" takes one place, so
    // 1023 three-byte characters remain.
    const std::pair<std::string, std::string> cases[] = {
        {repeat("a", 1024), repeat("a", 1024)},
        {repeat("a", 1025), repeat("a", 1024) + suffix},
        {repeat("\xC3\xA9", 1024), repeat("\xC3\xA9", 1024)},            // two bytes each
        {repeat("\xC3\xA9", 1025), repeat("\xC3\xA9", 1024) + suffix},
        {"a" + repeat("\xE2\x82\xAC", 1024), "a" + repeat("\xE2\x82\xAC", 1023) + suffix},  // three bytes
        {repeat("\xF0\x9F\x92\xA1", 1025), repeat("\xF0\x9F\x92\xA1", 1024) + suffix},      // four bytes
        {repeat("\xFF", 1025), repeat("\xFF", 1024) + suffix},  // stray bytes count one each
        {"", ""},
    };
    CrashDetails details;
    for (const auto& [message, written] : cases) {
        EXPECT_EQ(truncate_report_text(message, 1024), written) << message.size();
        // The last case sets an empty message, which stays empty: the default text is for an unset
        // message.
        details.message = message;
        const auto report = crash_exception_report(details, {});
        EXPECT_EQ(report.message, written) << message.size();
    }

    // The file stays valid JSON: the cut never splits a sequence.
    details.message = repeat("\xE2\x82\xAC", 1100);
    const auto text = write_exception_report_json(crash_exception_report(details, {}));
    // The reader rejects invalid UTF-8 in strings, so a cut inside a three-byte sequence would
    // fail this parse.
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->at("message"), repeat("\xE2\x82\xAC", 1024) + suffix);

    // Stack traces have a larger limit, 8192 characters. The text below has 8193 characters, and
    // its last one is dropped whole although it takes two bytes.
    details.stack_trace = repeat("x", 8192);
    EXPECT_EQ(crash_exception_report(details, {}).stack_trace, repeat("x", 8192));
    details.stack_trace = repeat("x", 8192) + "\xC3\xA9";
    EXPECT_EQ(crash_exception_report(details, {}).stack_trace, repeat("x", 8192) + suffix);
}

}  // namespace
}  // namespace velkora::api
