#include "util/notifier.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkora::util {

namespace asio = boost::asio;

namespace {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Hands the waiter its result on the notifier's executor, which is the waiter's own. `defer`
// marks the wake-up as the continuation of the running handler: on a thread of the waiter's
// context it is queued on that thread alone; anywhere else it is posted as usual.
void resume(WaitHandler handler, boost::system::error_code ec, const asio::any_io_executor& executor) {
    asio::defer(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace

struct Notifier::Impl : std::enable_shared_from_this<Notifier::Impl> {
    explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::mutex mutex;
    bool pending = false;
    bool shut_down = false;   // the execution context is going: waits are dropped
    std::uint64_t waits = 0;  // numbers the waits, so a late cancellation finds no other one
    std::optional<WaitHandler> waiter;
    // While a task waits, its context counts outstanding work, as for any pending operation.
    std::optional<asio::any_io_executor> work;

    // The waiter and its work, taken out; the work goes after the wake-up is queued, so that the
    // context never sees a moment without work between the two.
    struct Taken {
        std::optional<WaitHandler> handler;
        std::optional<asio::any_io_executor> work;
        explicit operator bool() const { return handler.has_value(); }
    };
    Taken take_locked() { return {std::exchange(waiter, std::nullopt), std::exchange(work, std::nullopt)}; }

    void start(WaitHandler handler) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (!shut_down) id = ++waits;
        }
        if (id == 0) {
            // The context is shutting down: the handler waits in its queue, which destroys it
            // (and the task it would resume) when the context goes.
            resume(std::move(handler), asio::error::operation_aborted, executor);
            return;
        }
        // The slot belongs to the waiter's executor, which runs this call; a cancellation that
        // comes after the wait completed (or after the notifier went) finds nothing to do.
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(id);
            });
        }
        std::optional<WaitHandler> now;
        Taken earlier;
        {
            std::lock_guard lock(mutex);
            if (pending) {
                pending = false;
                now = std::move(handler);
            } else {
                earlier = take_locked();
                waiter = std::move(handler);
                work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            }
        }
        if (now) resume(std::move(*now), {}, executor);
        // A second waiter takes the place of the first, which re-checks what it waits for.
        if (earlier) resume(std::move(*earlier.handler), {}, executor);
    }

    void cancel(std::uint64_t id) {
        Taken cancelled;
        {
            std::lock_guard lock(mutex);
            if (!waiter || waits != id) return;
            cancelled = take_locked();
        }
        resume(std::move(*cancelled.handler), asio::error::operation_aborted, executor);
    }

    // A notification: the waiter to wake, or none, and then the notification is kept.
    Taken raise() {
        std::lock_guard lock(mutex);
        if (!waiter) {
            pending = true;
            return {};
        }
        return take_locked();
    }

    // The waiter, taken for good: the context is shutting down.
    Taken shut() {
        std::lock_guard lock(mutex);
        shut_down = true;
        return take_locked();
    }
};

namespace {

// The notifiers of one execution context. When the context shuts down, their waiting handlers
// are destroyed without being called, as the context does with every operation still pending,
// so the tasks that wait go with it (a waiter kept alive by the task it resumes would never go).
class NotifierService final : public asio::execution_context::service {
public:
    using key_type = NotifierService;
    static inline asio::execution_context::id id;

    explicit NotifierService(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Notifier::Impl>& impl) {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            (void)impl->shut();
            return;
        }
        impls_.push_back(impl.get());
    }

    void remove(const Notifier::Impl* impl) {
        std::lock_guard lock(mutex_);
        std::erase(impls_, impl);
    }

private:
    void shutdown() override {
        std::vector<Notifier::Impl::Taken> dropped;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            for (auto* impl : impls_)
                if (auto taken = impl->shut()) dropped.push_back(std::move(taken));
        }
        // Destroyed outside the lock: the tasks they end may destroy notifiers of their own.
        dropped.clear();
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<Notifier::Impl*> impls_;
};

NotifierService& notifier_service(const asio::any_io_executor& executor) {
    return asio::use_service<NotifierService>(asio::query(executor, asio::execution::context));
}

}  // namespace

Notifier::Notifier(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {
    notifier_service(impl_->executor).add(impl_);
}

Notifier::~Notifier() {
    notifier_service(impl_->executor).remove(impl_.get());
    Impl::Taken left;
    {
        std::lock_guard lock(impl_->mutex);
        left = impl_->take_locked();
    }
    if (left) resume(std::move(*left.handler), asio::error::operation_aborted, impl_->executor);
}

void Notifier::notify_here(const std::shared_ptr<Impl>& impl) {
    if (auto woken = impl->raise()) {
        boost::system::error_code ok;
        asio::dispatch(impl->executor, [handler = std::move(*woken.handler), ok]() mutable { std::move(handler)(ok); });
    }
}

void Notifier::notify() {
    if (auto woken = impl_->raise()) resume(std::move(*woken.handler), {}, impl_->executor);
}

asio::awaitable<void> Notifier::wait() {
    // A plain pointer: the notifier outlives its waits, and g++ 12 may destroy the temporaries
    // of a co_await expression twice, which a pointer survives and a shared one does not.
    Impl* impl = impl_.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [impl](auto handler) { impl->start(WaitHandler(std::move(handler))); }, asio::use_awaitable);
}

void Notifier::start_wait(Impl* impl, WaitHandler handler) { impl->start(std::move(handler)); }

const asio::any_io_executor& Notifier::executor() const {
    return impl_->executor;
}

}  // namespace velkora::util
