/*
 * Appends log records to a file and moves the full file aside into numbered backups.
 * `open_log_file` prepares the folder, the stream and the starting length and hands them to a
 * `LogFileSink`, which owns the stream from then on. Writing enters through `write_log_line`,
 * which takes the sink's mutex and calls `write_locked`; that one rotates or reopens first when
 * needed. The methods ending in `_locked` rely on the caller holding the mutex, which is not
 * recursive.
 */
#include "logging/log_file.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/console.hpp"

namespace velkora::logging {

namespace fs = std::filesystem;

namespace {

// Stops at the maximum instead of wrapping; a wrapped sum would look small and rotation would be
// missed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Opens for appending, creating the file; unbuffered so that every write reaches the file.
std::FILE* open_append(const fs::path& path, std::error_code& ec) {
    std::FILE* f = std::fopen(path.c_str(), "abe");
    if (f == nullptr) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// `+=` extends the file name itself, giving "core.log.1"; `/=` would name an entry inside a
// folder.
fs::path backup_path(const fs::path& file, std::uint64_t n) {
    fs::path p = file;
    p += "." + std::to_string(n);
    return p;
}

}  // namespace

LogFileSink::LogFileSink(fs::path dir, fs::path path, std::FILE* file, std::uint64_t size, std::uint64_t limit,
                         std::uint64_t backups)
    : file_(file), dir_(std::move(dir)), path_(std::move(path)), size_(size), limit_(limit), backups_(backups) {}

LogFileSink::~LogFileSink() {
    if (file_ != nullptr) std::fclose(file_);
}

std::uint64_t LogFileSink::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::unique_ptr<LogFileSink> open_log_file(const fs::path& dir, std::string_view stem, std::uint64_t limit,
                                           std::uint64_t backups) {
    const std::string file_name = std::string(stem) + ".log";
    const fs::path path = dir / file_name;
    std::error_code ec;
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
    fs::create_directories(dir, ec);
    if (!ec) file = open_append(path, ec);
    if (!ec) {
        // Existing content counts towards the limit. If the length cannot be read, the stream is
        // closed here, since no sink owns it yet.
        size = fs::file_size(path, ec);
        if (ec) {
            std::fclose(file);
            file = nullptr;
        }
    }
    if (ec) {
        platform::write_stderr("velkora-core logger failed to open log file '" + file_name + "': " + ec.message() + "\n");
        return nullptr;
    }
    return std::make_unique<LogFileSink>(dir, path, file, size, limit, backups);
}

void LogFileSink::rotate_locked() {
    // The pointer is cleared so that, if reopening fails, the next write sees null and tries
    // again, and the destructor does not close twice.
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ignored;
    if (backups_ != 0) {
        fs::remove(backup_path(path_, backups_), ignored);
        // Runs from the oldest down so that no backup is overwritten before it has moved. With 3
        // backups: ".3" is removed, ".2" becomes ".3", ".1" becomes ".2", and then the live file
        // becomes ".1".
        for (std::uint64_t i = backups_; i >= 2; --i) {
            const fs::path from = backup_path(path_, i - 1);
            if (fs::exists(from, ignored)) fs::rename(from, backup_path(path_, i), ignored);
        }
        if (fs::exists(path_, ignored)) fs::rename(path_, backup_path(path_, 1), ignored);
    } else {
        fs::remove(path_, ignored);
    }
}

void LogFileSink::write_locked(std::string_view bytes, std::string_view label) {
    auto fail = [&](const std::error_code& ec) {
        platform::write_stderr("velkora-core logger failed to write " + std::string(label) + ": " + ec.message() + "\n");
    };
    std::error_code ec;
    // With a limit of 100 and a size of 90, 10 more bytes still fit and 11 rotate. An empty file
    // is not rotated, so a record larger than the limit is written whole.
    if (limit_ != 0 && size_ != 0 && saturating_add(size_, bytes.size()) > limit_) {
        rotate_locked();
        size_ = 0;
        file_ = open_append(path_, ec);
        if (ec) return fail(ec);
    } else if (file_ == nullptr) {
        file_ = open_append(path_, ec);
        if (ec) return fail(ec);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        // `errno` is saved before later calls can change it; EIO stands in when none was set.
        const int err = errno;
        std::clearerr(file_);
        return fail(std::error_code(err != 0 ? err : EIO, std::generic_category()));
    }
    size_ = saturating_add(size_, bytes.size());
}

void write_log_line(LogFileSink& sink, std::string_view bytes, std::string_view label) {
    std::lock_guard lock(sink.mutex_);
    if (sink.broken_) {
        platform::write_stderr("velkora-core logger failed to lock " + std::string(label) +
                               ": an earlier write failed while holding the lock\n");
        return;
    }
    try {
        sink.write_locked(bytes, label);
    } catch (...) {
        // The exception ends here rather than reaching the code that logs. Nothing resets the
        // mark, so later calls stop at the check above.
        sink.broken_ = true;
    }
}

}  // namespace velkora::logging
