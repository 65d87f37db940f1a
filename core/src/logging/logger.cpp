/*
 * Renders each log record as one line of JSON and sends it to standard error and the two log
 * files. init_logging assembles an Installed object on its own and publishes it through one atomic
 * pointer, which write_record and target_enabled read without a lock. write_record fills a
 * per-thread buffer, adds the spans open on that thread and passes the text to format_log_line.
 * Installing, resetting and reading the log directory share one mutex. Records written before
 * init_logging or after a reset are dropped.
 */
#include "logging/logger.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "json/writer.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/log_file.hpp"
#include "logging/log_line.hpp"
#include "platform/console.hpp"
#include "platform/known_folders.hpp"
#include "platform/thread_name.hpp"
#include "util/source_path.hpp"

namespace velkora::logging {

namespace fs = std::filesystem;

namespace {

// A null sink stands for a file that was not configured or could not be opened; format_log_line
// then passes over it.
struct Installed {
    LogFilter filter;
    std::unique_ptr<LogFileSink> core_log;
    std::unique_ptr<LogFileSink> all_log;
    bool console = true;
};

// The installed facility is immutable and never freed while the process runs, so loggers read it
// without taking a reference. A reset (tests only) keeps the old one alive for late readers.
std::atomic<const Installed*> g_installed{nullptr};
// Taken by init_logging, reset_logging_for_tests and current_log_dir but not while a record is
// written, so logging threads do not wait on it.
std::mutex g_init_mutex;
std::optional<fs::path> g_log_dir;                          // guarded by g_init_mutex
std::vector<std::unique_ptr<const Installed>> g_retired;   // guarded by g_init_mutex

// ---- JSON text: the JSON layer's escaping (invalid UTF-8 becomes U+FFFD) and number layout --

void append_text(std::string& out, std::string_view s) {
    json::append_escaped_string(out, s);
}

void append_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // bool has to be tested before the arithmetic branch, because std::is_arithmetic holds
            // for it too and would send it to append_number. What is neither null, bool nor number
            // is written as an escaped string.
            if constexpr (std::is_same_v<V, std::monostate>)
                out += "null";
            else if constexpr (std::is_same_v<V, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_arithmetic_v<V>)
                json::append_number(out, v);
            else
                append_text(out, v);
        },
        value.storage());
}

// A comma goes before each field, so the caller must already have written a first member into the
// open object. An empty list adds nothing.
void append_fields(std::string& out, std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        out += ',';
        append_text(out, f.key);
        out += ':';
        append_value(out, f.value);
    }
}

// 2026-01-31T23:59:58.123456Z
void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto us = time_point_cast<microseconds>(now);
    // Midnight UTC of the same day. Since floor rounds down, the rest, us - day, is a time of day
    // that is not negative.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{us - day};
    char buf[40];
    // Keeps the leading zero, so 7 becomes "07"; v must be below 100.
    auto two = [](char* p, unsigned v) {
        p[0] = char('0' + v / 10);
        p[1] = char('0' + v % 10);
    };
    const int y = int(ymd.year());
    buf[0] = char('0' + (y / 1000) % 10);
    buf[1] = char('0' + (y / 100) % 10);
    buf[2] = char('0' + (y / 10) % 10);
    buf[3] = char('0' + y % 10);
    buf[4] = '-';
    two(buf + 5, unsigned(ymd.month()));
    buf[7] = '-';
    two(buf + 8, unsigned(ymd.day()));
    buf[10] = 'T';
    two(buf + 11, unsigned(tod.hours().count()));
    buf[13] = ':';
    two(buf + 14, unsigned(tod.minutes().count()));
    buf[16] = ':';
    two(buf + 17, unsigned(tod.seconds().count()));
    buf[19] = '.';
    // Filled from the right, so that small fractions keep their leading zeros: 42 microseconds
    // come out as "000042".
    auto frac = static_cast<unsigned>(tod.subseconds().count());
    for (int i = 25; i >= 20; --i) {
        buf[i] = char('0' + frac % 10);
        frac /= 10;
    }
    buf[26] = 'Z';
    // 10 characters of date, 8 of time, 6 of fraction and the marks 'T', '.' and 'Z' make 27. The
    // buffer has no terminating null, hence the explicit length.
    out.append(buf, 27);
}

// ---- spans -----------------------------------------------------------------------------------

thread_local std::vector<std::string> t_spans;  // JSON objects, outermost first

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    }
    // Reached by a value outside the enumeration, such as one made by a cast.
    return "INFO";
}

// The span is rendered once, here, and records copy that text, so its field values stay as they
// were when the span began.
Span::Span(std::string_view name, std::initializer_list<Field> fields) {
    std::string text = "{\"name\":";
    append_text(text, name);
    append_fields(text, fields);
    text += '}';
    t_spans.push_back(std::move(text));
}

// Takes off the newest entry, whichever span pushed it, so spans have to end on the thread that
// began them and in reverse order, as local variables do.
Span::~Span() {
    if (!t_spans.empty()) t_spans.pop_back();
}

namespace detail {

bool target_enabled(Level level, std::string_view target) {
    // The acquire load pairs with the release store in init_logging: a thread that sees the
    // pointer also sees the finished filter and sinks.
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr && installed->filter.enabled(level, target);
}

}  // namespace detail

void format_log_line(std::string_view record_text, LogFileSink* core_log, LogFileSink* all_log, bool console) {
    std::string_view stripped = record_text;
    while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.remove_suffix(1);
    if (stripped.empty()) return;
    // The console gets the text with its own line break, while both files start from the stripped
    // text.
    if (console) platform::write_stderr(record_text);
    if (core_log != nullptr) write_log_line(*core_log, core_log_line(stripped), "core.log");
    if (all_log != nullptr) {
        // The base64 alphabet has no comma, so the "," marks the end of a block without ambiguity.
        std::string block = base64_encode(stripped);
        block += ',';
        write_log_line(*all_log, block, "all.log");
    }
}

void write_record(Level level, std::string_view target, std::string_view message, std::source_location location,
                  std::initializer_list<Field> fields) {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    if (installed == nullptr) return;

    // One buffer per thread, reused from record to record. It stays in use until the end of this
    // function, so nothing called from here may write a record on the same thread.
    thread_local std::string buffer;
    std::string& out = buffer;
    out.clear();
    out += "{\"timestamp\":\"";
    append_timestamp(out, std::chrono::system_clock::now());
    out += "\",\"level\":\"";
    out += level_name(level);
    out += '"';
    if (!message.empty()) {
        out += ",\"message\":";
        append_text(out, message);
    }
    append_fields(out, fields);
    out += ",\"target\":";
    append_text(out, target);
    out += ",\"filename\":";
    append_text(out, util::display_source_path(location.file_name()));
    out += ",\"line_number\":";
    json::append_number(out, static_cast<std::uint64_t>(location.line()));
    // "span" is the innermost open span and "spans" lists all of them, so the innermost one
    // appears twice.
    if (!t_spans.empty()) {
        out += ",\"span\":";
        out += t_spans.back();
        out += ",\"spans\":[";
        for (std::size_t i = 0; i < t_spans.size(); ++i) {
            if (i != 0) out += ',';
            out += t_spans[i];
        }
        out += ']';
    }
    out += ",\"threadName\":";
    append_text(out, platform::current_thread_label());
    out += "}\n";

    format_log_line(out, installed->core_log.get(), installed->all_log.get(), installed->console);
    // clear() would keep the capacity; the swap hands the memory to a temporary string, which
    // frees it.
    if (out.capacity() > 64 * 1024) std::string().swap(out);  // keep no huge buffer per thread
}

std::optional<fs::path> default_log_dir() {
    auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "com.velkora.desktop" / "logs" / "core";
}

std::expected<void, std::string> init_logging(const LogConfig& config) {
    std::lock_guard lock(g_init_mutex);
    auto installed = std::make_unique<Installed>();
    installed->console = config.console;
    if (config.log_dir) {
        installed->core_log = open_log_file(*config.log_dir, config.file_stem, config.max_file_size, config.max_backups);
        installed->all_log = open_log_file(*config.log_dir, "all", config.max_file_size, config.max_backups);
        if ((installed->core_log || installed->all_log) && !g_log_dir) g_log_dir = *config.log_dir;
    }

    std::string filter_text = config.default_filter;
    if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) {
        const std::string_view value(env);
        // A blank value, or one that utf8_lossy would change because it is not valid UTF-8, leaves
        // the default filter in force.
        if (utf8_lossy(value) == value && !trim_log_text(value).empty()) filter_text = value;
    }
    // Warnings go straight to standard error, since this logger is not installed yet.
    installed->filter = LogFilter::parse(filter_text, [](std::string_view warning) {
        platform::write_stderr(std::string(warning) + "\n");
    });

    // With the mutex held, no other call can install between this check and the store. On the
    // error return the new object is destroyed together with its sinks.
    if (g_installed.load() != nullptr) return std::unexpected(std::string("a global logger has already been installed"));
    // Read before release(), which leaves `installed` empty.
    const std::uint8_t max_level = installed->filter.max_level();
    g_installed.store(installed.release(), std::memory_order_release);
    // Relaxed order is enough: a thread that sees the new level but not yet the pointer finds no
    // facility in target_enabled or write_record and drops the record.
    detail::g_max_level.store(max_level, std::memory_order_relaxed);
    return {};
}

std::optional<fs::path> current_log_dir() {
    std::lock_guard lock(g_init_mutex);
    return g_log_dir;
}

void reset_logging_for_tests() {
    std::lock_guard lock(g_init_mutex);
    detail::g_max_level.store(0, std::memory_order_relaxed);
    if (const Installed* old = g_installed.exchange(nullptr, std::memory_order_acq_rel)) g_retired.emplace_back(old);
    g_log_dir.reset();
}

}  // namespace velkora::logging
