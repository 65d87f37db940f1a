#pragma once
// A one-way signal that ends blocking waits: set once (by whoever stops the work), never reset.
// Waits on descriptors add `fd()` to their poll set (it becomes readable when the signal is
// set); waits on a condition variable subscribe a wake-up that notifies it. A wait that sees the
// signal ends with `kInterruptedText`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>

#include "platform/loopback_tcp.hpp"

namespace velkora::platform {

inline constexpr std::string_view kInterruptedText = "interrupted because the extension is stopping";

class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Sets the signal and runs every subscribed wake-up once. Later calls do nothing.
    void request();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // Readable once the signal is set; -1 when no descriptor could be made (waits then fall back
    // to short slices that check `requested`).
    int fd() const { return fd_.get(); }

    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class StopSignal;
        void release();
        Subscription(StopSignal* owner, std::list<std::function<void()>>::iterator it) : owner_(owner), it_(it) {}
        StopSignal* owner_ = nullptr;
        std::list<std::function<void()>>::iterator it_{};
    };

    // Runs `wake` when the signal is set (at once when it already is). `wake` runs under the
    // signal's own mutex and must only notify; after the subscription is gone it never runs.
    [[nodiscard]] Subscription subscribe(std::function<void()> wake);

private:
    std::atomic<bool> requested_{false};
    OwnedFd fd_;
    std::mutex mutex_;
    std::list<std::function<void()>> wakes_;
};

}  // namespace velkora::platform
