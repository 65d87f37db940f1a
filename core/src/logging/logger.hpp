#pragma once
// Installing the log facility. Each record goes three ways: its JSON text to standard error
// (when the console copy is on), one line to "<stem>.log" and its JSON text in base64 followed
// by "," to "all.log", both files in the log directory with their own rotation.
//
// The JSON record: "timestamp" (UTC, 2026-01-31T23:59:58.123456Z), "level", "message" (when the
// record has one), the record's fields, "target", "filename", "line_number", "span" and "spans"
// (inside a span), "threadName" (the thread's name, or "ThreadId(<n>)").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::logging {

class LogFileSink;

// The environment variable whose filter directives (see filter.hpp) replace the default filter.
inline constexpr std::string_view kLogFilterEnv = "VELKORA_LOG";

struct LogConfig {
    std::optional<std::filesystem::path> log_dir;  // none: console copy only
    std::string default_filter = "info";
    std::string file_stem = "core";
    std::uint64_t max_file_size = 5 * 1024 * 1024;  // 0: never rotate
    std::uint64_t max_backups = 10;                 // 0: delete a full file
    bool console = true;
};

// The local application-data folder joined with "com.velkora.desktop", "logs" and "core"; none
// when there is no such folder.
std::optional<std::filesystem::path> default_log_dir();

// Opens the files, builds the filter and installs the facility for the whole process. The only
// error is a facility that is already installed. A file that cannot be opened is reported on
// standard error and left out.
std::expected<void, std::string> init_logging(const LogConfig& config);

// The directory of the first successful `init_logging` in which at least one file could be
// opened; none before that.
std::optional<std::filesystem::path> current_log_dir();

// Uninstalls the facility and forgets the log directory, so that a test can install it afresh.
// No other thread may log while this runs.
void reset_logging_for_tests();

// Writes one record text (its JSON and a line break) the three ways. Trailing CR and LF are
// stripped first; a text that is then empty is not written anywhere.
void format_log_line(std::string_view record_text, LogFileSink* core_log, LogFileSink* all_log, bool console);

}  // namespace velkora::logging
