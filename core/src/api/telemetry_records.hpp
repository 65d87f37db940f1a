#pragma once
// The telemetry files of the configuration directory: `telemetry.json` (the analytics identity
// and whether telemetry is sent) and the pending crash report (`telemetry_exception.json`, or
// `telemetry_crash.json`), which the crash hook writes and telemetry sends at the next start.
// Creating, saving and deleting the files is telemetry's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace velkora::api {

struct TelemetryConfig {
    std::string distinct_id;  // a random version-4 UUID in lowercase
    bool enabled = true;

    bool operator==(const TelemetryConfig&) const = default;
};

// A crash report. `error_code` is read from a file and passed on, but never written.
struct PendingExceptionReport {
    std::string kind;       // "panic" in the crash hook's reports
    std::string component;  // "core" in the crash hook's reports
    std::string message;
    std::optional<std::string> error_code;
    std::optional<std::string> location;  // file:line:column
    std::optional<std::string> stack_trace;
    std::optional<std::string> thread_name;
    bool handled = false;
    std::uint64_t captured_at_unix_ms = 0;

    bool operator==(const PendingExceptionReport&) const = default;
};

std::expected<TelemetryConfig, std::string> parse_telemetry_config_json(std::string_view text);
std::string write_telemetry_config_json(const TelemetryConfig& config);
std::expected<PendingExceptionReport, std::string> parse_exception_report_json(std::string_view text);
std::string write_exception_report_json(const PendingExceptionReport& report);

// What the crash hook knows of a failure.
struct CrashDetails {
    std::optional<std::string> message;  // none: the failure carried no text
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string stack_trace;
    std::optional<std::string> thread_name;  // none: the thread has no name
};

inline constexpr std::size_t max_report_message_chars = 1024;
inline constexpr std::size_t max_report_stack_trace_chars = 8192;

// The report that the crash hook writes: kind "panic", component "core", not handled, the
// message ("Unknown panic" without text) and the stack trace cut to their limits, the time in
// milliseconds since the Unix epoch (0 for a clock before it).
PendingExceptionReport crash_exception_report(const CrashDetails& details,
                                              std::chrono::system_clock::time_point captured_at);

// `text` unchanged when it holds at most `max_chars` Unicode characters, else its first
// `max_chars` characters followed by "...(truncated)". A UTF-8 sequence is never split; a byte
// that starts no valid sequence counts as one character.
std::string truncate_report_text(std::string_view text, std::size_t max_chars);

namespace telemetry_detail {
inline bool never_written(const std::optional<std::string>&) { return true; }
}  // namespace telemetry_detail

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::TelemetryConfig> = record(
    "TelemetryConfig",
    required("distinctId", &api::TelemetryConfig::distinct_id),
    required("enabled", &api::TelemetryConfig::enabled));

template <>
inline constexpr auto schema<api::PendingExceptionReport> = record(
    "PendingExceptionReport",
    required("kind", &api::PendingExceptionReport::kind),
    required("component", &api::PendingExceptionReport::component),
    required("message", &api::PendingExceptionReport::message),
    optional("errorCode", &api::PendingExceptionReport::error_code).omit_if(&api::telemetry_detail::never_written),
    optional("location", &api::PendingExceptionReport::location),
    optional("stackTrace", &api::PendingExceptionReport::stack_trace),
    optional("threadName", &api::PendingExceptionReport::thread_name),
    defaulted("handled", &api::PendingExceptionReport::handled),
    required("capturedAtUnixMs", &api::PendingExceptionReport::captured_at_unix_ms));

}  // namespace velkora::json
