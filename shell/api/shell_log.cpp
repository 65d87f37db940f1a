/*
 * Turns log records into JSON lines and appends them to size-limited files. A call to shell_log
 * builds a record at the caller's source position and gives it to the current sink, which is
 * standard error until another is set. ShellLogFiles stamps the record with time, process and
 * thread, formats it, and then under its mutex picks one of two rotating files by the target. The
 * identity is shared by the whole process without a lock, so it has to be set before the files are
 * created and before other threads log.
 */
#include "api/shell_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <system_error>

#include "platform/loopback_tcp.hpp"
#include "platform/thread_name.hpp"
#include "util/source_path.hpp"

namespace velkora::shell {

// duration_cast cuts towards zero, so a time before 1970 leaves a negative remainder, which
// borrows one second. For -0.25 s the parts are 0 and -250000000 ns, which become -1 and
// 750000000, printed as 23:59:59.75 of the day before.
std::string log_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char head[64];
    std::snprintf(head, sizeof head, "%04d-%02d-%02d %d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    char fraction[32];
    // Nine digits with leading zeros keep the place value: 70 ms is "070000000", trimmed to "07".
    // A whole second is trimmed down to "0", never to nothing.
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits = fraction;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return std::string(head) + digits + " +00:00:00";
}

namespace {

// Keeps scalars as they are and turns null, arrays and objects into their JSON text, so [1,2]
// becomes the string "[1,2]" and `kv` stays one level deep.
nlohmann::json field_value(const nlohmann::json& value) {
    if (value.is_boolean() || value.is_number_integer()) return value;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // JSON has no infinities or NaN and the library would write them as null, so they are
        // named in a string.
        if (std::isfinite(number)) return value;
        return std::isnan(number) ? "NaN" : (number > 0 ? "inf" : "-inf");
    }
    if (value.is_string()) return value;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A message that is itself valid JSON is nested as a value, not as quoted text: `{"a":1}` becomes
// an object and `42` a number. Parsing runs without exceptions, so ordinary text comes back as
// discarded and is kept as a string.
nlohmann::json message_value(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    return text;
}

}  // namespace

std::string format_log_record(const LogRecord& record, const LogLineContext& context) {
    // The library's default object sorts its keys, so the order of the assignments below does not
    // affect the line.
    nlohmann::json line = nlohmann::json::object();
    line["app"] = shell_log_identity().app;
    if (record.file) line["file"] = *record.file;
    if (!record.fields.empty()) {
        nlohmann::json kv = nlohmann::json::object();
        for (const auto& [key, value] : record.fields) kv[key] = field_value(value);
        line["kv"] = std::move(kv);
    }
    line["level"] = log_level_name(record.level);
    if (record.line) line["line"] = *record.line;
    line["message"] = message_value(record.message);
    if (record.module) line["module"] = *record.module;
    line["pid"] = context.pid;
    line["target"] = record.target;
    if (context.thread) line["thread"] = *context.thread;
    line["ts"] = context.ts;
    line["version"] = shell_log_version;
    try {
        // Throws when a string is not valid UTF-8; the fallback keeps level, target and message
        // but loses the time and the fields.
        return line.dump();
    } catch (const nlohmann::json::exception&) {
        return "[" + std::string(log_level_name(record.level)) + "][" + record.target + "] " + record.message;
    }
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, LogFileLimits limits)
    : path_(std::move(path)), limits_(limits) {
    open();
}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingLogFile::rotated_path(unsigned n) const {
    std::filesystem::path rotated = path_;
    // For "velkora.log" and 3 this gives "velkora.3.log" in the same folder.
    rotated.replace_filename(path_.stem().string() + "." + std::to_string(n) + path_.extension().string());
    return rotated;
}

// Takes the size from the existing file, so that what earlier runs wrote counts towards the limit.
// On failure fd_ stays negative and `append` tries again with the next line.
void RotatingLogFile::open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    size_ = 0;
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
}

void RotatingLogFile::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    if (limits_.keep == 0) {
        std::filesystem::remove(path_, ignored);
    } else {
        std::filesystem::remove(rotated_path(limits_.keep), ignored);
        // Works from the oldest copy down, so that no rename overwrites a file still to be moved.
        // With `keep` 3: .3 is removed, .2 becomes .3, .1 becomes .2, and then the live file
        // becomes .1. Gaps in the series just give errors that are ignored.
        for (unsigned n = limits_.keep; n > 1; --n) std::filesystem::rename(rotated_path(n - 1), rotated_path(n), ignored);
        std::filesystem::rename(path_, rotated_path(1), ignored);
    }
    open();
}

void RotatingLogFile::append(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    // The line feed counts too: at a limit of 100 with 90 bytes written, 9 characters still fit
    // and 10 cause a rotation. An empty file is not rotated, so a line longer than the limit gets
    // a file to itself instead of pushing out older copies for nothing.
    if (size_ > 0 && size_ + bytes.size() > limits_.max_bytes) rotate();
    if (fd_ < 0) open();
    if (fd_ < 0) return;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // A write may take just part of the bytes; the loop sends the rest and counts what really
        // arrived.
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
}

// The file name is read from the identity here, once; a later change of identity does not move the
// file.
ShellLogFiles::ShellLogFiles(const std::filesystem::path& dir, LogFileLimits limits)
    : page_(dir / "webview.log", limits), shell_(dir / shell_log_identity().native_file, limits) {}

std::expected<std::unique_ptr<ShellLogFiles>, std::string> ShellLogFiles::open(const std::filesystem::path& dir,
                                                                              LogFileLimits limits) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected("Failed to create log dir: " + platform::os_error_text(error.value()));
    // The constructor is private, so std::make_unique cannot be used. Success means that the
    // folder exists, not that both files could be opened.
    return std::unique_ptr<ShellLogFiles>(new ShellLogFiles(dir, limits));
}

void ShellLogFiles::write(const LogRecord& record) {
    if (record.level == LogLevel::debug || record.level == LogLevel::trace) return;
    LogLineContext context;
    context.ts = log_timestamp(std::chrono::system_clock::now());
    context.pid = static_cast<std::uint32_t>(::getpid());
    if (auto name = platform::current_thread_name()) context.thread = std::string(*name);
    const std::string line = format_log_record(record, context);
    // Formatting is done before the lock, which covers just rotation and writing. Two threads may
    // therefore write lines whose times are slightly out of order.
    std::lock_guard lock(mutex_);
    (record.target.starts_with("webview") ? page_ : shell_).append(line);
}

namespace {

// Not owned: whoever sets a sink keeps it alive.
std::atomic<LogSink*> current_sink{nullptr};

// A local static is built on first use, so logging works even during static initialisation.
ShellLogIdentity& identity_slot() {
    static ShellLogIdentity identity;
    return identity;
}

}  // namespace

const ShellLogIdentity& shell_log_identity() { return identity_slot(); }

void set_shell_log_identity(ShellLogIdentity identity) { identity_slot() = std::move(identity); }

LogSink& shell_log_sink() {
    // Loaded once, so that the test and the use see the same pointer even if another thread
    // replaces it.
    LogSink* sink = current_sink.load();
    return sink ? *sink : stderr_log_sink();
}

void set_shell_log_sink(LogSink* sink) { current_sink.store(sink); }

void shell_log(LogLevel level, std::string message, LogFields fields, std::source_location where) {
    // `where` is passed on explicitly; left to its default, it would name this line instead of the
    // caller's.
    shell_log_for(shell_log_identity().target, level, std::move(message), std::move(fields), where);
}

void shell_log_for(std::string_view target, LogLevel level, std::string message, LogFields fields,
                   std::source_location where) {
    LogRecord record;
    record.level = level;
    record.target = std::string(target);
    record.module = std::string(target);
    record.message = std::move(message);
    record.file = std::string(util::display_source_path(where.file_name()));
    record.line = where.line();
    record.fields = std::move(fields);
    shell_log_sink().write(record);
}

}  // namespace velkora::shell
