#pragma once
// Failure reports, all sent as the event "$exception": a fatal error of the core, kept by the
// crash hook in telemetry_exception.json (the process may not live to send it) and sent at the
// next start of the client; the core runtime ending with an error; a fault of an extension,
// caught on its thread. Every failure here is silent: a report that cannot be written, read or
// sent is dropped without a log record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/telemetry_records.hpp"

namespace velkora::telemetry {

// Installs the crash hook once per process (later calls do nothing). On a fatal error the hook
// runs the hook installed before, then, while telemetry is enabled, writes the report (kind
// "panic", component "core") into `config_dir`. Only the first fatal error writes.
void install_crash_hook(const std::filesystem::path& config_dir);

// The pending report of `config_dir`: telemetry_exception.json, else telemetry_crash.json, read,
// parsed and then deleted. A file that cannot be read or parsed stays and yields nothing.
std::optional<api::PendingExceptionReport> take_pending_exception_report(const std::filesystem::path& config_dir);
std::optional<api::PendingExceptionReport> read_pending_report_file(const std::filesystem::path& path);

// Queues the pending report of `config_dir` (see above) as "$exception", to be sent at once.
void queue_pending_exception_report(const std::filesystem::path& config_dir);

// At most `max_chars` characters, else the first `max_chars` followed by "...(truncated)".
std::string truncate_text(std::string_view text, std::size_t max_chars);

struct FrameLocation {
    std::string filename;  // shortened
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    bool operator==(const FrameLocation&) const = default;
};

// "path:line:column" with the path shortened to start at the first of the folders "core",
// "shell", "src", "c++" (the standard library's headers) or "include" (packaged libraries' headers),
// else its last three segments. Fewer than three pieces give nothing; a line or column that is not
// a number is absent.
std::optional<FrameLocation> parse_frame_location(std::string_view text);

struct ExceptionFrame {
    std::string function;
    std::optional<std::string> filename;
    std::optional<std::uint32_t> lineno;
    std::optional<std::uint32_t> colno;
    bool in_app = false;
    bool resolved = false;
    bool operator==(const ExceptionFrame&) const = default;
};

// Whether a frame is the core's own: not the standard library, packaged libraries, __gnu_cxx or
// Boost.Asio.
bool frame_in_app(std::string_view function, std::string_view filename);

// The frames of a stack-trace text (lines "N: function", each optionally followed by
// "at path:line:column"), outermost first.
std::vector<ExceptionFrame> parse_stack_frames(std::string_view stack_trace);

// The errorCode when it is given and not empty, else the kind in CamelCase ("runtime_error" gives
// "RuntimeError").
std::string exception_type(const api::PendingExceptionReport& report);

nlohmann::json exception_frames_json(const std::vector<ExceptionFrame>& frames);
// The properties of "$exception": "$exception_list", "$exception_level" and the report's fields.
nlohmann::json exception_event_properties(const api::PendingExceptionReport& report);

// Build the report from the calling thread (its stack and name) and queue it at once; dropped when
// no client runs. The runtime error is handled (kind "runtime_error"); an extension's fault is not
// (kind "panic", component "extension.<id>").
void report_runtime_error(std::string_view component, std::string_view message,
                          std::optional<std::string_view> error_code);
void report_extension_panic(std::string_view component, std::string_view message);

}  // namespace velkora::telemetry
