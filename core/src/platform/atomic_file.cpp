/*
 * Writes a sibling temporary file, flushes and closes it, then renames it over the target. A mutex
 * looked up per target is held throughout, because two saves of one path would share the same
 * temporary name. A failure after the temporary file is open removes it and reports the step and
 * errno.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace velkora::platform {
namespace {

// Different spellings of one path should give one mutex, so the key is the canonical path, which
// need not exist yet. Entries stay in the table, so the returned reference remains valid after the
// table lock is released.
std::mutex& lock_for(const std::filesystem::path& target) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(target, ec);
    if (ec) key = std::filesystem::absolute(target, ec);
    std::lock_guard guard(table_lock);
    auto& slot = table[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

AtomicWriteError fail(AtomicWriteError::Step step, const std::filesystem::path& path, int err) {
    return AtomicWriteError{step, path, std::strerror(err), err};
}

}  // namespace

std::string_view AtomicWriteError::step_name() const {
    switch (step) {
        case Step::Create: return "create";
        case Step::Write: return "write";
        case Step::Sync: return "sync";
        case Step::Rename: return "rename";
    }
    return "";
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    using Step = AtomicWriteError::Step;
    std::lock_guard guard(lock_for(target));
    std::filesystem::path tmp = target;
    tmp += ".tmp";

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fail(Step::Create, tmp, errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(fail(Step::Write, tmp, err));
        }
        // A write may be short: if 4096 of 10000 bytes are taken, the next pass writes 5904 from
        // offset 4096.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(fail(Step::Sync, tmp, err));
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fail(Step::Write, tmp, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fail(Step::Rename, target, err));
    }
    // Make the rename itself durable.
    auto dir = target.parent_path();
    // A bare name such as "a.json" has an empty parent path, which open would reject. Failures
    // from here on are ignored, since the new content is already in place.
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace velkora::platform
