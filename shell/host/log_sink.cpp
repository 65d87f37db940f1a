/*
 * Formats log records as single console lines and writes them to standard error through one
 * process-wide sink, whose mutex keeps lines from different threads apart.
 */
#include "host/log_sink.hpp"

#include <cstdio>
#include <mutex>

namespace velkora::shell {

std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    }
    // Reached only by a value outside the enumeration.
    return "INFO";
}

std::string format_console_line(const LogRecord& record) {
    std::string line = "[";
    line += log_level_name(record.level);
    line += ' ';
    line += record.target;
    line += "] ";
    line += record.message;
    for (const auto& [key, value] : record.fields) {
        line += ' ';
        line += key;
        line += '=';
        // Strings appear without quotes and other values as compact JSON, so a number 3 under "n"
        // gives "n=3". The replace handler stops dump from throwing on invalid UTF-8 inside nested
        // values.
        line += value.is_string() ? value.get<std::string>()
                                  : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return line;
}

namespace {

class StderrLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override {
        // Formatting happens before the lock is taken, so threads wait only for the write itself.
        const std::string line = format_console_line(record) + '\n';
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

}  // namespace

LogSink& stderr_log_sink() {
    static StderrLogSink sink;
    return sink;
}

}  // namespace velkora::shell
