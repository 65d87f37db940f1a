#pragma once
// One log file with size-based rotation. Before a write would take the file past its size limit
// the file is rotated: "<name>.log.1" is the newest backup, "<name>.log.<backups>" the oldest,
// and with 0 backups the full file is deleted instead. A limit of 0 never rotates. The size is
// tracked in memory from the file's length at opening. A sink may be shared by every thread;
// each write, rotation included, happens whole under the sink's lock.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velkora::logging {

class LogFileSink {
public:
    LogFileSink(std::filesystem::path dir, std::filesystem::path path, std::FILE* file, std::uint64_t size,
                std::uint64_t limit, std::uint64_t backups);
    ~LogFileSink();
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const;

private:
    friend void write_log_line(LogFileSink& sink, std::string_view bytes, std::string_view label);
    void write_locked(std::string_view bytes, std::string_view label);
    void rotate_locked();

    mutable std::mutex mutex_;
    bool broken_ = false;  // a write failed abnormally while holding the lock
    std::FILE* file_;
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::uint64_t size_;
    std::uint64_t limit_;
    std::uint64_t backups_;
};

// Creates the folder and opens "<stem>.log" in it for appending. On failure prints
// "velkora-core logger failed to open log file '<stem>.log': <error>" on standard error and
// gives null.
std::unique_ptr<LogFileSink> open_log_file(const std::filesystem::path& dir, std::string_view stem,
                                           std::uint64_t limit, std::uint64_t backups);

// Appends the bytes, rotating first when due. Failures are printed on standard error with the
// label ("core.log" or "all.log"); the record is then lost and never retried.
void write_log_line(LogFileSink& sink, std::string_view bytes, std::string_view label);

}  // namespace velkora::logging
