/*
 * Turns failures into "$exception" events. A fatal error is written to a file by the crash hook
 * and picked up at a later start, while runtime errors and extension faults are built on the
 * failing thread and queued directly. Both routes meet in PendingExceptionReport, which
 * exception_event_properties converts to JSON after parsing the stack-trace text into frames.
 * Queueing needs a running telemetry worker, so start it before calling
 * queue_pending_exception_report: the file is deleted as it is read, and without a worker the
 * report is dropped.
 */
#include "telemetry/crash_reports.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/fatal.hpp"
#include "platform/text_file.hpp"
#include "platform/thread_name.hpp"
#include "telemetry/client.hpp"
#include "telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace velkora::telemetry {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPendingFile = "telemetry_exception.json";
// Read as a second choice but never written here.
constexpr std::string_view kLegacyPendingFile = "telemetry_crash.json";

// The folders a source path is shortened to, in order of preference: the core's and the shells'
// sources, any source folder, the standard library's headers, the packaged libraries' headers.
constexpr std::string_view kPathMarkers[] = {"core", "shell", "src", "c++", "include"};
// This and the next name must also stand in kPathMarkers, because frame_in_app looks for them in
// paths that parse_frame_location has shortened.
constexpr std::string_view kStandardLibraryFolder = "c++";
constexpr std::string_view kPackageFolder = "include";
constexpr std::string_view kLibraryNamespaces[] = {"std::", "__gnu_cxx::", "boost::asio::"};

void persist_exception_report(const fs::path& config_dir, const platform::FatalReport& fatal) {
    // Tested before the flag below, so a fatal error while telemetry is off does not use up the
    // one report of the process.
    if (!telemetry_enabled()) return;
    // Only the first fatal error of the process keeps a report; others ending at the same time
    // leave it whole.
    static std::atomic<bool> written{false};
    // The exchange lets exactly one thread through, even when several fail at the same moment.
    if (written.exchange(true)) return;
    api::CrashDetails details;
    if (!fatal.message.empty()) details.message = std::string(fatal.message);
    details.file = std::string(fatal.file);
    if (fatal.location) {
        details.line = fatal.location->line();
        details.column = fatal.location->column();
    }
    details.stack_trace = std::string(fatal.stack_trace);
    if (fatal.thread_name) details.thread_name = std::string(*fatal.thread_name);
    auto report = api::crash_exception_report(details, std::chrono::system_clock::now());
    if (!fatal.location) report.location.reset();  // an escaped exception has no source position
    (void)platform::write_file_atomic(config_dir / kPendingFile, api::write_exception_report_json(report));
}

// Accepts one leading plus sign and otherwise digits only, over the whole text: "+7" gives 7,
// while "", "+", "-1", "12a" and "4294967296" (one above the 32-bit range) give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t now_unix_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0; converting the negative count to unsigned would give a huge
    // value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Stands in when the stack trace yields no frame, so the event still has one: named after the
// component, or the exception type when that is empty, and placed at the report's location if it
// parses. Without a file name the frame counts as the core's own.
ExceptionFrame fallback_frame(const api::PendingExceptionReport& report) {
    ExceptionFrame frame;
    frame.function = report.component.empty() ? exception_type(report) : report.component;
    if (report.location)
        if (auto location = parse_frame_location(*report.location)) {
            frame.filename = location->filename;
            frame.lineno = location->line;
            frame.colno = location->column;
        }
    frame.in_app = !frame.filename || frame_in_app(report.component, *frame.filename);
    frame.resolved = frame.filename.has_value();
    return frame;
}

// The flush flag makes the worker send the batch at once instead of waiting for a tick. This path
// does not test the telemetry switch; it relies on there being no current worker when nothing may
// be sent.
void queue_report(const api::PendingExceptionReport& report) {
    enqueue_telemetry_event(
        TelemetryEvent{"$exception", merge_common_properties(exception_event_properties(report)), true});
}

// Has to run on the thread that failed, since the stack and the thread name are taken from the
// caller. The message and stack are cut to the report limits here; the error code and the handled
// flag are left to the callers.
api::PendingExceptionReport report_of_this_thread(std::string_view kind, std::string_view component,
                                                  std::string_view message) {
    api::PendingExceptionReport report;
    report.kind = kind;
    report.component = component;
    report.message = truncate_text(message, api::max_report_message_chars);
    report.stack_trace = truncate_text(platform::capture_stack_trace(), api::max_report_stack_trace_chars);
    if (auto name = platform::current_thread_name()) report.thread_name = std::string(*name);
    report.captured_at_unix_ms = now_unix_ms();
    return report;
}

}  // namespace

void install_crash_hook(const fs::path& config_dir) {
    static std::once_flag installed;
    std::call_once(installed, [&config_dir] {
        // The new hook needs the old one, which set_crash_hook returns only after taking the new
        // one. The shared holder is captured first and filled afterwards, and stays empty if no
        // hook was installed before.
        auto previous = std::make_shared<platform::CrashHook>();
        *previous = platform::set_crash_hook([dir = config_dir, previous](const platform::FatalReport& fatal) {
            if (*previous) (*previous)(fatal);
            persist_exception_report(dir, fatal);
        });
    });
}

std::optional<api::PendingExceptionReport> read_pending_report_file(const fs::path& path) {
    const auto text = platform::read_file_bytes(path);
    if (!text) return std::nullopt;
    auto report = api::parse_exception_report_json(*text);
    if (!report) return std::nullopt;
    std::error_code ignored;
    // Deleted only once parsed, and before anything is sent, so a report is lost rather than
    // repeated if sending fails. If the deletion itself fails, the error is ignored and the next
    // start reads the same file again.
    fs::remove(path, ignored);
    return std::move(*report);
}

// When both files hold a report, only the first is taken; the older name stays on disk for a later
// call.
std::optional<api::PendingExceptionReport> take_pending_exception_report(const fs::path& config_dir) {
    if (auto report = read_pending_report_file(config_dir / kPendingFile)) return report;
    return read_pending_report_file(config_dir / kLegacyPendingFile);
}

std::string truncate_text(std::string_view text, std::size_t max_chars) {
    return api::truncate_report_text(text, max_chars);
}

std::optional<FrameLocation> parse_frame_location(std::string_view text) {
    const std::size_t last = text.rfind(':');
    // A colon at position 0 leaves no room for a second one, and last - 1 would wrap around in the
    // next search.
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t middle = text.rfind(':', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;
    FrameLocation location;
    location.column = parse_u32(text.substr(last + 1));
    location.line = parse_u32(text.substr(middle + 1, last - middle - 1));

    std::string path(text.substr(0, middle));
    std::replace(path.begin(), path.end(), '\\', '/');
    // The segments are views into path, which must not change from here on.
    std::vector<std::string_view> segments;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = std::string_view(path).substr(at, end - at);
        // Drops the empty pieces that a leading or doubled slash leaves, and "." steps.
        if (!segment.empty() && segment != ".") segments.push_back(segment);
        at = end + 1;
    }
    // Used when no marker matches: "/opt/a/b/c/d.cpp" has five segments, so it starts at index 2
    // and becomes "b/c/d.cpp".
    std::size_t from = segments.size() > 3 ? segments.size() - 3 : 0;
    // The marker's rank counts, not its place in the path: "src/core/a.cpp" becomes "core/a.cpp",
    // and "/usr/include/c++/12/vector" becomes "c++/12/vector" because "c++" comes before
    // "include". Of several equal folders the outermost wins.
    for (const auto marker : kPathMarkers) {
        const auto found = std::find(segments.begin(), segments.end(), marker);
        if (found != segments.end()) {
            from = static_cast<std::size_t>(found - segments.begin());
            break;
        }
    }
    if (segments.empty()) {
        location.filename = path;
    } else {
        for (std::size_t i = from; i < segments.size(); ++i) {
            if (i != from) location.filename += '/';
            location.filename += segments[i];
        }
    }
    // Reached with an empty name when nothing stands before the two colons, as in ":1:2".
    if (location.filename.empty()) return std::nullopt;
    return location;
}

// Expects a file name already shortened by parse_frame_location; a full path such as
// "/usr/lib/c++/x" would not begin with the standard library's folder.
bool frame_in_app(std::string_view function, std::string_view filename) {
    if (filename.starts_with(std::string(kStandardLibraryFolder) + "/")) return false;
    if (filename.find(std::string(kPackageFolder) + "/") != std::string_view::npos) return false;
    return std::none_of(std::begin(kLibraryNamespaces), std::end(kLibraryNamespaces),
                        [function](std::string_view prefix) { return function.starts_with(prefix); });
}

std::vector<ExceptionFrame> parse_stack_frames(std::string_view stack_trace) {
    std::vector<ExceptionFrame> frames;
    for (std::size_t at = 0; at < stack_trace.size();) {
        const std::size_t end = std::min(stack_trace.find('\n', at), stack_trace.size());
        std::string_view line = stack_trace.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim_unicode_whitespace(line);
        if (line.empty()) continue;
        // The first colon ends the frame number, so the colons of a name like "velkora::run" stay
        // in the function. In an "at path:line:column" line the text before the first colon is not
        // a number, so it falls through to the location test.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view index = util::trim_unicode_whitespace(line.substr(0, colon));
            const std::string_view function = util::trim_unicode_whitespace(line.substr(colon + 1));
            if (std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                !function.empty()) {
                // The frame starts unresolved and not in_app; both change only if a location line
                // follows. The number itself is not kept, as the order of the lines gives the
                // order of the frames.
                frames.push_back(ExceptionFrame{std::string(function), std::nullopt, std::nullopt, std::nullopt, false, false});
                continue;
            }
        }
        // A location belongs to the frame read last, so one that comes before any frame is
        // skipped.
        if (!line.starts_with("at ") || frames.empty()) continue;
        if (auto location = parse_frame_location(line.substr(3))) {
            auto& frame = frames.back();
            frame.in_app = frame_in_app(frame.function, location->filename);
            frame.filename = std::move(location->filename);
            frame.lineno = location->line;
            frame.colno = location->column;
            frame.resolved = true;
        }
    }
    // The trace lists the innermost call first, and the event wants it last: "0: inner", "1:
    // outer" becomes outer, inner.
    std::reverse(frames.begin(), frames.end());
    return frames;
}

std::string exception_type(const api::PendingExceptionReport& report) {
    if (report.error_code && !report.error_code->empty()) return *report.error_code;
    std::string type;
    for (std::size_t at = 0; at <= report.kind.size();) {
        const std::size_t end = std::min(report.kind.find('_', at), report.kind.size());
        std::string piece = report.kind.substr(at, end - at);
        at = end + 1;
        // Doubled, leading or trailing underscores add nothing, and the access to piece[0] below
        // needs at least one character.
        if (piece.empty()) continue;
        piece[0] = util::ascii_upper(piece.substr(0, 1))[0];
        type += piece;
    }
    return type;
}

json exception_frames_json(const std::vector<ExceptionFrame>& frames) {
    json list = json::array();
    // Unknown values are written as null, so each frame has the same keys.
    auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    for (const auto& frame : frames)
        list.push_back({{"platform", "custom"},
                        {"lang", "cpp"},
                        {"function", frame.function},
                        {"filename", or_null(frame.filename)},
                        {"lineno", or_null(frame.lineno)},
                        {"colno", or_null(frame.colno)},
                        {"resolved", frame.resolved},
                        {"in_app", frame.in_app}});
    return list;
}

json exception_event_properties(const api::PendingExceptionReport& report) {
    std::vector<ExceptionFrame> frames;
    if (report.stack_trace) frames = parse_stack_frames(*report.stack_trace);
    if (frames.empty()) frames.push_back(fallback_frame(report));
    // True when no frame has a file, line or column, meaning that the stack names no source
    // position at all. The fallback frame counts too, so a report with a usable location is not
    // synthetic.
    const bool synthetic = std::none_of(frames.begin(), frames.end(), [](const ExceptionFrame& f) {
        return f.filename || f.lineno || f.colno;
    });
    auto or_null = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
    json exception = {{"type", exception_type(report)},
                      {"value", report.message},
                      {"mechanism", {{"handled", report.handled}, {"synthetic", synthetic}}},
                      {"stacktrace", {{"type", "raw"}, {"frames", exception_frames_json(frames)}}}};
    return {{"$exception_list", json::array({std::move(exception)})},
            {"$exception_level", report.kind == "panic" ? "fatal" : "error"},
            {"exception_kind", report.kind},
            {"component", report.component},
            {"message", report.message},
            {"error_code", or_null(report.error_code)},
            {"location", or_null(report.location)},
            {"thread_name", or_null(report.thread_name)},
            {"captured_at_unix_ms", report.captured_at_unix_ms}};
}

void report_runtime_error(std::string_view component, std::string_view message,
                          std::optional<std::string_view> error_code) {
    // The stack is captured inside this call, so call it where the error is noticed, not later
    // from another thread.
    auto report = report_of_this_thread("runtime_error", component, message);
    if (error_code) report.error_code = std::string(*error_code);
    report.handled = true;
    queue_report(report);
}

void report_extension_panic(std::string_view component, std::string_view message) {
    // The kind "panic" makes the event's level "fatal", and unlike report_runtime_error this
    // leaves the handled flag as the report was created.
    queue_report(report_of_this_thread("panic", component, message));
}

// The pending report goes out with the next start of the client.
void queue_pending_exception_report(const fs::path& config_dir) {
    if (auto report = take_pending_exception_report(config_dir)) queue_report(*report);
}

}  // namespace velkora::telemetry
