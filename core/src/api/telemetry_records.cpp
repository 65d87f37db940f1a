/*
 * Reads and writes the telemetry records through the generic JSON code and builds the crash report
 * from the details of a failure. The report's texts pass through the truncation, which steps over
 * whole UTF-8 sequences.
 */
#include "api/telemetry_records.hpp"

namespace velkora::api {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the character that starts at `i`: a whole valid-looking sequence, else one byte.
std::size_t char_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    // A sequence cut off by the end of the text counts byte by byte.
    if (n == 1 || i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 1;
    return n;
}

}  // namespace

std::expected<TelemetryConfig, std::string> parse_telemetry_config_json(std::string_view text) {
    return json::read<TelemetryConfig>(text);
}

std::string write_telemetry_config_json(const TelemetryConfig& config) { return json::to_pretty(config); }

std::expected<PendingExceptionReport, std::string> parse_exception_report_json(std::string_view text) {
    return json::read<PendingExceptionReport>(text);
}

std::string write_exception_report_json(const PendingExceptionReport& report) { return json::to_pretty(report); }

std::string truncate_report_text(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size(); ++count) {
        // Tested before each step, so a text of exactly the limit is kept: with a limit of 3,
        // "abc" stays and "abcd" becomes "abc...(truncated)". The suffix adds 14 characters beyond
        // the limit.
        if (count == max_chars) return std::string(text.substr(0, i)) + "...(truncated)";
        i += char_length(text, i);
    }
    return std::string(text);
}

PendingExceptionReport crash_exception_report(const CrashDetails& details,
                                              std::chrono::system_clock::time_point captured_at) {
    PendingExceptionReport report;
    report.kind = "panic";
    report.component = "core";
    report.message = details.message ? truncate_report_text(*details.message, max_report_message_chars)
                                     : std::string("Unknown panic");
    report.location = details.file + ":" + std::to_string(details.line) + ":" + std::to_string(details.column);
    report.stack_trace = truncate_report_text(details.stack_trace, max_report_stack_trace_chars);
    report.thread_name = details.thread_name;
    report.handled = false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captured_at.time_since_epoch()).count();
    // A negative count would wrap to a huge number in the unsigned field.
    report.captured_at_unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    return report;
}

}  // namespace velkora::api
