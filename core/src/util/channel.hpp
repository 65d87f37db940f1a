#pragma once
// Queues between threads and tasks.
//
//   unbounded<T>()        first-in first-out, any number of senders, one receiver
//   bounded<T>(capacity)  the same with a limit: `try_send` reports a full queue
//   lossy<T>(capacity)    the same with a limit: a send to a full queue drops the oldest value
//   reply_channel<T>()    a bounded queue of capacity one, for an answer to a request
//   oneshot<T>()          one value sent once and received once
//
// A receiver works from a plain thread (`receive`, `receive_for`, `receive_until`, `try_receive`)
// and from a Boost.Asio coroutine (`co_await rx.async_receive()`); it must be used by one thread
// or task at a time and must not be moved while an `async_receive` is suspended. The first
// `async_receive` binds the receiver to the executor of the awaiting task; the receiver must not
// outlive that executor's execution context.
//
// When every sender is gone, the receiver gets the values still queued and then `closed`. When
// the receiver is gone or closed, sending fails with `closed`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/clock.hpp"
#include "util/notifier.hpp"

namespace velkora::util {

enum class RecvError { empty, timeout, closed };
enum class SendError { full, closed };

constexpr std::string_view to_text(RecvError e) {
    switch (e) {
    case RecvError::empty: return "channel empty";
    case RecvError::timeout: return "timed out waiting on channel";
    case RecvError::closed: return "channel closed";
    }
    return "channel closed";
}

constexpr std::string_view to_text(SendError e) {
    return e == SendError::full ? "channel full" : "channel closed";
}

namespace detail {

// Now plus the time-out, without overflowing for very long time-outs.
template <class Rep, class Period>
SteadyTime deadline_after(std::chrono::duration<Rep, Period> timeout) {
    const SteadyTime now = SteadyClock::now();
    if (timeout <= std::chrono::duration<Rep, Period>::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::duration<double>>(SteadyTime::max() - now);
    if (std::chrono::duration<double>(timeout) >= room) return SteadyTime::max();
    return now + std::chrono::ceil<SteadyClock::duration>(timeout);
}

// How a task-side receiver is woken; guarded by the mutex of the queue it waits on.
struct AsyncWaiter {
    explicit AsyncWaiter(boost::asio::any_io_executor ex) : notifier(std::move(ex)) {}
    Notifier notifier;
    bool armed = false;
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_gone = false;
    std::size_t blocked = 0;
    AsyncWaiter* waiter = nullptr;

    void wake_locked() {
        if (blocked != 0) ready.notify_one();
        if (waiter != nullptr && waiter->armed) {
            waiter->armed = false;
            waiter->notifier.notify();
        }
    }

    // Called with the lock held when the last sender leaves.
    void sender_left_locked() {
        if (--senders == 0) wake_locked();
    }

    enum class WhenFull { grow, refuse, drop_oldest };

    std::expected<void, SendError> push(T&& value, WhenFull when_full) {
        std::lock_guard lock(mutex);
        if (receiver_gone) return std::unexpected(SendError::closed);
        if (when_full != WhenFull::grow && items.size() >= capacity) {
            if (when_full == WhenFull::refuse) return std::unexpected(SendError::full);
            items.pop_front();
        }
        items.push_back(std::move(value));
        wake_locked();
        return {};
    }

    std::expected<T, RecvError> take_locked() {
        if (!items.empty()) {
            T value = std::move(items.front());
            items.pop_front();
            return value;
        }
        return std::unexpected(senders == 0 ? RecvError::closed : RecvError::empty);
    }
};

// A shared sending end: copies count themselves in the state's `senders` (under its mutex), and
// each one that goes calls the state's `sender_left_locked`.
template <class State>
class CountedSender {
public:
    explicit CountedSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    CountedSender(const CountedSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    CountedSender(CountedSender&&) noexcept = default;
    CountedSender& operator=(const CountedSender& other) {
        if (this != &other) *this = CountedSender(other);
        return *this;
    }
    CountedSender& operator=(CountedSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~CountedSender() { release(); }

protected:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_left_locked();
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <class T>
class SenderHandle : public CountedSender<ChannelState<T>> {
public:
    using CountedSender<ChannelState<T>>::CountedSender;

    // True when the receiver is gone or closed: sending would fail.
    bool is_closed() const {
        if (!this->state_) return true;
        std::lock_guard lock(this->state_->mutex);
        return this->state_->receiver_gone;
    }
};

}  // namespace detail

template <class T>
class Receiver {
public:
    using Result = std::expected<T, RecvError>;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            waiter_ = std::move(other.waiter_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // `empty` when nothing is queued, `closed` when nothing is queued and no sender is left.
    Result try_receive() {
        std::lock_guard lock(state_->mutex);
        return state_->take_locked();
    }

    // Waits for a value or for the last sender to go.
    Result receive() { return wait_locked(nullptr); }

    // As `receive`, but gives up with `timeout` at the deadline.
    Result receive_until(SteadyTime deadline) { return wait_locked(&deadline); }

    template <class Rep, class Period>
    Result receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receive_until(detail::deadline_after(timeout));
    }

    // The coroutine form of `receive`. Cancelling the awaiting task loses no value.
    boost::asio::awaitable<Result> async_receive() {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                Result r = state_->take_locked();
                if (r || r.error() == RecvError::closed) co_return r;
                if (!waiter_) {
                    waiter_ = std::make_unique<detail::AsyncWaiter>(executor);
                    state_->waiter = waiter_.get();
                }
                waiter_->armed = true;
            }
            co_await waiter_->notifier.wait();
        }
    }

    // Refuses further values; those already queued can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

private:
    Result wait_locked(const SteadyTime* deadline) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            Result r = state_->take_locked();
            if (r || r.error() == RecvError::closed) return r;
            if (deadline != nullptr && SteadyClock::now() >= *deadline) return std::unexpected(RecvError::timeout);
            ++state_->blocked;
            if (deadline != nullptr)
                state_->ready.wait_until(lock, *deadline);
            else
                state_->ready.wait(lock);
            --state_->blocked;
        }
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->waiter = nullptr;
            dropped.swap(state_->items);
        }
        waiter_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::unique_ptr<detail::AsyncWaiter> waiter_;
};

// The sending side of an unbounded queue; copy it for more producers.
template <class T>
class Sender : public detail::SenderHandle<T> {
public:
    using detail::SenderHandle<T>::SenderHandle;
    std::expected<void, SendError> send(T value) {
        return this->state_->push(std::move(value), detail::ChannelState<T>::WhenFull::grow);
    }
};

// The sending side of a bounded queue; copy it for more producers.
template <class T>
class BoundedSender : public detail::SenderHandle<T> {
public:
    using detail::SenderHandle<T>::SenderHandle;
    // Never waits: `full` when the queue holds its capacity, `closed` when the receiver is gone.
    std::expected<void, SendError> try_send(T value) {
        return this->state_->push(std::move(value), detail::ChannelState<T>::WhenFull::refuse);
    }
};

// The sending side of a lossy queue; copy it for more producers.
template <class T>
class LossySender : public detail::SenderHandle<T> {
public:
    using detail::SenderHandle<T>::SenderHandle;
    // Never waits and never reports a full queue: the oldest value queued makes room. `closed`
    // when the receiver is gone.
    std::expected<void, SendError> send(T value) {
        return this->state_->push(std::move(value), detail::ChannelState<T>::WhenFull::drop_oldest);
    }
};

// The sending side of a one-shot queue: one value, once.
template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::ChannelState<T>> state) : handle_(std::move(state)) {}
    // Fails with `closed` when the receiver is gone. The sender is used up either way.
    std::expected<void, SendError> send(T value) && {
        Sender<T> sender = std::move(handle_);
        return sender.send(std::move(value));
    }
    bool is_closed() const { return handle_.is_closed(); }

private:
    Sender<T> handle_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

// `capacity` of 0 is taken as 1.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

// `capacity` of 0 is taken as 1.
template <class T>
std::pair<LossySender<T>, Receiver<T>> lossy(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {LossySender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> reply_channel() {
    return bounded<T>(1);
}

// The receiver gets the value, or `closed` when the sender went without sending.
template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
    auto state = std::make_shared<detail::ChannelState<T>>(1);
    return {OneshotSender<T>(state), Receiver<T>(state)};
}

}  // namespace velkora::util
