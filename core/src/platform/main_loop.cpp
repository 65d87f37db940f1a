/*
 * Runs one round of a single-threaded loop over poll and supplies the eventfd that wakes it. A
 * round asks the sources what to wait for, polls them together with the waker, then dispatches
 * them in the given order.
 */
#include "platform/main_loop.hpp"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velkora::platform {

std::expected<LoopWaker, std::string> LoopWaker::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return LoopWaker(fd);
}

LoopWaker::LoopWaker(LoopWaker&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LoopWaker& LoopWaker::operator=(LoopWaker&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LoopWaker::~LoopWaker() {
    if (fd_ >= 0) ::close(fd_);
}

void LoopWaker::wake() const {
    std::uint64_t one = 1;
    // A full counter (EAGAIN) already means "wake up".
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void LoopWaker::clear() const {
    std::uint64_t value = 0;
    // One read resets the counter to 0 however many wakes it holds; the descriptor is
    // non-blocking, so an empty counter returns at once.
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

void wait_and_dispatch(const LoopWaker& waker, std::span<LoopSource* const> sources) {
    std::vector<pollfd> fds;
    fds.reserve(sources.size() + 1);
    fds.push_back({waker.fd(), POLLIN, 0});
    std::optional<std::chrono::milliseconds> nearest;
    for (LoopSource* source : sources) {
        PollRequest request = source->prepare();
        if (request.fd >= 0) fds.push_back({request.fd, request.events, 0});
        if (request.timeout && (!nearest || *request.timeout < *nearest)) nearest = request.timeout;
    }
    int timeout_ms = -1;
    // A time-out already passed, say -5 ms, becomes 0, since poll takes a negative value as no
    // limit.
    if (nearest) timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, nearest->count()));
    ::poll(fds.data(), fds.size(), timeout_ms);
    // Cleared before dispatch, so a wake raised while the sources work stays pending and ends the
    // next wait.
    if (fds[0].revents != 0) waker.clear();
    for (LoopSource* source : sources) source->dispatch();
}

}  // namespace velkora::platform
