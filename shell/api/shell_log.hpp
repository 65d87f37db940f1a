#pragma once
// The shell's log files: one compact JSON object per line (keys in byte order: app, file, kv,
// level, line, message, module, pid, target, thread, ts, version), records of level information
// and above, in two files of the application log folder: "webview.log" for the page's records
// (target beginning with "webview") and "velkora.log" for all others. A file that would grow past
// 5 MiB is set aside first ("<name>.1.log", the older ones moving up to ".10.log"; older than that
// are removed).
//
// The shell's own records go through `shell_log` (target "velkora_lib"); until start-up opens the
// files they go to standard error. The simple shell sets its own identity first (app
// "velkora-simple", target "velkora_simple_lib", file "velkora-simple.log").

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/log_sink.hpp"

namespace velkora::shell {

inline constexpr std::string_view shell_log_target = "velkora_lib";
inline constexpr std::string_view shell_log_app = "velkora";
inline constexpr std::string_view shell_log_version = "3.0.1";

// Which program writes the records: the `app` of each line, the target of `shell_log` and the
// file of the shell's own records.
struct ShellLogIdentity {
    std::string app = std::string(shell_log_app);
    std::string target = std::string(shell_log_target);
    std::string native_file = "velkora.log";
};
const ShellLogIdentity& shell_log_identity();
// Call once at start, before any other thread logs.
void set_shell_log_identity(ShellLogIdentity identity);

// "2024-05-01 9:03:07.25 +00:00:00": UTC, hours without a leading zero, the fraction of the second
// without its trailing zeros (at least one digit).
std::string log_timestamp(std::chrono::system_clock::time_point time);

struct LogLineContext {
    std::string ts;
    std::uint32_t pid = 0;
    std::optional<std::string> thread;
};

// One line without its line end. A record that cannot be written as JSON (text that is not
// UTF-8) gives "[LEVEL][target] message".
std::string format_log_record(const LogRecord& record, const LogLineContext& context);

struct LogFileLimits {
    std::uint64_t max_bytes = 5 * 1024 * 1024;
    unsigned keep = 10;
};

// One log file with its set-aside copies. Not thread-safe on its own.
class RotatingLogFile {
public:
    RotatingLogFile(std::filesystem::path path, LogFileLimits limits);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Appends the line and a line feed; a failing write is dropped.
    void append(std::string_view line);
    // "<stem>.<n>.log": the n-th most recent set-aside copy.
    std::filesystem::path rotated_path(unsigned n) const;

private:
    void open();
    void rotate();
    std::filesystem::path path_;
    LogFileLimits limits_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

class ShellLogFiles final : public LogSink {
public:
    // Creates the folder when missing.
    static std::expected<std::unique_ptr<ShellLogFiles>, std::string> open(const std::filesystem::path& dir,
                                                                           LogFileLimits limits = {});
    void write(const LogRecord& record) override;

private:
    ShellLogFiles(const std::filesystem::path& dir, LogFileLimits limits);
    std::mutex mutex_;
    RotatingLogFile page_;
    RotatingLogFile shell_;
};

// The sink the shell's records go to (standard error until `set_shell_log_sink`).
LogSink& shell_log_sink();
// `sink` must live until the process ends (or until replaced).
void set_shell_log_sink(LogSink* sink);

using LogFields = std::vector<std::pair<std::string, nlohmann::json>>;

// A record of the shell's own code at the caller's source position.
void shell_log(LogLevel level, std::string message, LogFields fields = {},
               std::source_location where = std::source_location::current());
// The same with a target of its own (a module path under the shell's target).
void shell_log_for(std::string_view target, LogLevel level, std::string message, LogFields fields = {},
                   std::source_location where = std::source_location::current());

}  // namespace velkora::shell
