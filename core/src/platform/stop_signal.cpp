/*
 * Carries a one-way stop to two kinds of waiters: an eventfd for poll sets, and a list of
 * callbacks for condition variables. One mutex covers setting the flag, running the callbacks, and
 * adding or removing them, so a subscriber learns of the stop either while subscribing or through
 * the list.
 */
#include "platform/stop_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace velkora::platform {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::request() {
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
    }
    for (auto& wake : wakes_) wake();
}

StopSignal::Subscription StopSignal::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (requested()) wake();
    wakes_.push_front(std::move(wake));
    return Subscription(this, wakes_.begin());
}

StopSignal::Subscription::Subscription(Subscription&& other) noexcept : owner_(other.owner_), it_(other.it_) {
    other.owner_ = nullptr;
}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        it_ = other.it_;
    }
    return *this;
}

StopSignal::Subscription::~Subscription() { release(); }

// Blocks while request() is running the callbacks, so once this returns the callback can't be
// running. The signal must outlive its subscriptions.
void StopSignal::Subscription::release() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->wakes_.erase(it_);
    owner_ = nullptr;
}

}  // namespace velkora::platform
