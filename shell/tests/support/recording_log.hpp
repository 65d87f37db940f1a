#pragma once
// A log sink that keeps the records for the test to look at; `CapturedShellLog` also takes the
// shell's own records (shell_log) while it lives.

#include <mutex>
#include <string_view>
#include <vector>

#include "api/shell_log.hpp"

namespace velkora::shell::testing {

class RecordingLog : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Whether a record of that message was written.
    bool has(std::string_view message) const {
        std::lock_guard lock(mutex_);
        for (const auto& record : records_)
            if (record.message == message) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

class CapturedShellLog final : public RecordingLog {
public:
    CapturedShellLog() { set_shell_log_sink(this); }
    ~CapturedShellLog() override { set_shell_log_sink(nullptr); }
    CapturedShellLog(const CapturedShellLog&) = delete;
    CapturedShellLog& operator=(const CapturedShellLog&) = delete;
};

}  // namespace velkora::shell::testing
