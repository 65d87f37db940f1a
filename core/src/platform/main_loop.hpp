#pragma once
// The parts of a poll(2)-based loop on one thread: a waker that other threads raise (an
// eventfd), the sources that a back-end puts into the loop (a D-Bus connection, an X11
// connection), and one wait over all of them.
//
// A source is asked before every wait what it waits for (`prepare`), and after every wake-up it
// is given the chance to do its work (`dispatch`), whether its own descriptor fired or not; so
// `dispatch` must never block.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velkora::platform {

struct PollRequest {
    int fd = -1;        // -1: no descriptor this round
    short events = 0;   // poll(2) events
    std::optional<std::chrono::milliseconds> timeout;  // absent: no time limit of its own
};

class LoopSource {
public:
    virtual ~LoopSource() = default;
    virtual PollRequest prepare() = 0;
    virtual void dispatch() = 0;
};

// An eventfd that any thread can raise; the loop waits on it beside its sources.
class LoopWaker {
public:
    static std::expected<LoopWaker, std::string> create();
    LoopWaker(LoopWaker&& other) noexcept;
    LoopWaker& operator=(LoopWaker&& other) noexcept;
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;
    ~LoopWaker();

    // Thread-safe, never blocks; several wakes before a wait wake it once.
    void wake() const;
    // Takes back a pending wake (loop thread).
    void clear() const;
    int fd() const { return fd_; }

private:
    explicit LoopWaker(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Blocks until the waker is raised, a source's descriptor is ready or the nearest time-out of a
// source has passed, then dispatches every source. Interrupted waits count as a wake-up.
void wait_and_dispatch(const LoopWaker& waker, std::span<LoopSource* const> sources);

}  // namespace velkora::platform
