#pragma once
// A wake-up signal that an asynchronous task can await on its executor and that any thread can
// raise. Notifications coalesce: several `notify` calls before a wait wake it once, and a
// notification raised while nobody waits is kept for the next wait. The queues use it to wake
// coroutine receivers; it carries no data, so a waiter always re-checks what it waits for.
//
// The waiter resumes through its own executor, never inside `notify` (which may be called under
// a lock). Raised on a thread that runs the waiter's execution context, the wake-up is queued
// behind the current handler on that same thread, so no other thread is woken for it; raised
// elsewhere, it is posted like any completion.
//
// One wait at a time, by a task that runs on the notifier's executor. A Notifier belongs to the execution context of its executor and must not
// outlive it (like a timer or a socket).

#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

namespace velkora::util {

class Notifier {
public:
    struct Impl;

    explicit Notifier(boost::asio::any_io_executor executor);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Thread-safe; never blocks and never runs the waiter.
    void notify();

    // Completes once a notification is there. A cancelled wait throws
    // boost::system::system_error like every awaited operation; the pending notification is kept.
    boost::asio::awaitable<void> wait();

    // The same as an asynchronous operation, for a hot loop: no coroutine of its own per wait.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [impl = impl_.get()](auto handler) { start_wait(impl, WaitHandler(std::move(handler))); }, token);
    }

    const boost::asio::any_io_executor& executor() const;

    // The notifier's state, shared: a wake-up job can raise it after it has released the lock
    // under which it found it, even if the notifier goes meanwhile (the raise then does nothing).
    std::shared_ptr<Impl> share() const { return impl_; }

    // For a wake-up job on a thread of the waiter's context, holding no lock: the waiter resumes
    // within the call when its executor lets it run here (a strand that is free), instead of
    // being queued for another thread.
    static void notify_here(const std::shared_ptr<Impl>& impl);

private:
    using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    static void start_wait(Impl* impl, WaitHandler handler);

    std::shared_ptr<Impl> impl_;
};

}  // namespace velkora::util
