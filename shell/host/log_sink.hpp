#pragma once
// Where the shells' log records go: the shell's log files (shell/api/shell_log.hpp) once start-up
// has opened them, standard error before. Page records (the page's log service) carry targets
// that begin with "webview".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

enum class LogLevel { error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string target;
    std::string message;
    std::optional<std::string> module;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::vector<std::pair<std::string, nlohmann::json>> fields;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread.
    virtual void write(const LogRecord& record) = 0;
};

// One line per record on standard error: "[LEVEL target] message key=value ...".
LogSink& stderr_log_sink();

// The line `stderr_log_sink` writes for `record`, without the line end.
std::string format_console_line(const LogRecord& record);

}  // namespace velkora::shell
