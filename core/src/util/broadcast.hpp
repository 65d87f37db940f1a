#pragma once
// A broadcast queue of fixed capacity: every receiver gets every value sent after it subscribed,
// in one order shared by all receivers.
//
// - A value sent while no receiver exists is dropped (sending still succeeds); a later receiver
//   never sees it.
// - The queue keeps the last `capacity` values, and with a byte budget no more of them than the
//   budget holds (the newest always): a sender whose values can be large (say, texts whose size
//   outside input sets) keeps a lagging receiver from holding capacity times the largest value.
//   A receiver that falls further behind gets `lagged` with the number of values it lost, then
//   goes on with the oldest value still kept.
// - Once every sender is gone, a receiver gets what is left for it and then `closed`.
// - A value is freed as soon as every receiver that was subscribed when it was sent has taken it.
//
// Receivers work from plain threads and from Boost.Asio coroutines, with the same rules as the
// receivers of util/channel.hpp. T is copied once per receiver (a shared pointer to an immutable
// text is the usual choice).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "util/channel.hpp"

namespace velkora::util {

struct BroadcastRecvError {
    enum class Kind { empty, timeout, closed, lagged };
    Kind kind;
    std::uint64_t skipped = 0;  // with `lagged`: how many values this receiver lost

    bool lagged() const { return kind == Kind::lagged; }
    bool closed() const { return kind == Kind::closed; }
    friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

// What one `take_some` did.
struct BroadcastBatch {
    std::size_t taken = 0;      // values appended
    std::uint64_t skipped = 0;  // values this receiver lost on the way, as `lagged` reports them
    bool closed = false;        // the senders are gone and nothing is left
};

// How much of the queue's memory a value takes, and how much the values kept may take together.
template <class T>
struct BroadcastBudget {
    std::size_t bytes = 0;  // 0: no budget
    std::size_t (*weigh)(const T&) noexcept = nullptr;
};

namespace detail {

// Where the wake-up of several coroutine receivers runs: the plain executor of the context
// that runs `executor` (not a strand of it), so that it waits behind no receiver's work.
boost::asio::any_io_executor wake_executor(const boost::asio::any_io_executor& executor);

// A receiver's registration for a wake-up: the notifier to raise at the next value or close.
struct BroadcastWaiter {
    explicit BroadcastWaiter(Notifier& n) : notifier(&n) {}
    Notifier* notifier;
    bool armed = false;
};

template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
    struct Slot {
        std::uint64_t seq = 0;
        std::size_t remaining = 0;  // receivers that have yet to take this value
        std::size_t weight = 0;     // of the value, while it is held
        std::optional<T> value;
    };

    explicit BroadcastState(std::size_t cap, BroadcastBudget<T> b = {}) : slots(cap == 0 ? 1 : cap), budget(b) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;   // sequence number of the next value
    std::uint64_t floor = 0;  // values before it were given up for the budget
    BroadcastBudget<T> budget;
    std::size_t held = 0;  // the weight of the values held
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::size_t selective = 0;  // of `receivers`: those that turn some kinds of value away unread
    std::size_t blocked = 0;
    std::vector<BroadcastWaiter*> armed;
    bool wake_queued = false;  // a wake-up job of the armed receivers is on its way or running
    bool wake_again = false;   // a value came while the job was raising notifiers
    std::vector<std::shared_ptr<Notifier::Impl>> waking;  // the job's own, while `wake_queued`

    std::uint64_t capacity() const { return slots.size(); }
    Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }
    // The oldest value still kept (or `tail` when none is).
    std::uint64_t oldest_locked() const { return std::max(tail > capacity() ? tail - capacity() : 0, floor); }

    // Lets the slot's value go (into `out`, when given) and its weight with it.
    void clear_slot_locked(Slot& s, std::optional<T>* out = nullptr) {
        held -= s.weight;
        s.weight = 0;
        if (out != nullptr) out->swap(s.value);
        s.value.reset();
    }

    // Puts the next value in its slot (the one it overwrites into `replaced`) and gives up the
    // oldest values while the budget is exceeded, the new one kept in any case.
    void push_locked(T value, std::optional<T>& replaced) {
        Slot& s = slot(tail);
        clear_slot_locked(s, &replaced);
        s.weight = budget.weigh != nullptr ? budget.weigh(value) : 0;
        held += s.weight;
        s.value.emplace(std::move(value));
        s.seq = tail;
        s.remaining = receivers;
        ++tail;
        if (budget.bytes == 0) return;
        while (held > budget.bytes && oldest_locked() + 1 < tail) {
            const std::uint64_t oldest = oldest_locked();
            clear_slot_locked(slot(oldest));
            floor = oldest + 1;
        }
    }

    void notify_armed_locked() {
        for (BroadcastWaiter* w : armed) {
            w->armed = false;
            w->notifier->notify();
        }
        armed.clear();
    }

    // Several coroutine receivers are woken by one job on a thread of their context, which
    // raises their notifiers outside the lock, so that each receiver whose strand is free runs
    // there and then, one after the other: one value wakes one thread however many receivers
    // wait, instead of one thread each. Values sent before or while the job runs share it.
    void wake_all_locked() {
        if (blocked != 0) ready.notify_all();
        if (wake_queued) {
            wake_again = true;
            return;
        }
        if (armed.size() <= 1) {
            notify_armed_locked();
            return;
        }
        wake_queued = true;
        boost::asio::post(wake_executor(armed.front()->notifier->executor()),
                          [state = this->shared_from_this()] { state->run_wake_job(); });
    }

    void run_wake_job() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (waking.empty() && armed.empty()) {
                    wake_queued = false;
                    wake_again = false;
                    return;
                }
                wake_again = false;
                for (BroadcastWaiter* w : armed) {
                    w->armed = false;
                    waking.push_back(w->notifier->share());
                }
                armed.clear();
            }
            for (const auto& n : waking) Notifier::notify_here(n);
            waking.clear();
            // Receivers that went back to waiting with nothing new are left waiting.
            std::lock_guard lock(mutex);
            if (!wake_again) {
                wake_queued = false;
                return;
            }
        }
    }

    void sender_left_locked() {
        if (--senders == 0) wake_all_locked();
    }

    void forget_waiter_locked(BroadcastWaiter* w) {
        std::erase(armed, w);
    }

    // A receive at `next` would not come back empty.
    bool ready_locked(std::uint64_t next) const { return next != tail || senders == 0; }

    // One receiver no longer needs the values from `next` on.
    void release_from_locked(std::uint64_t next) {
        for (std::uint64_t seq = std::max(next, oldest_locked()); seq < tail; ++seq) {
            Slot& s = slot(seq);
            if (s.remaining != 0 && --s.remaining == 0) clear_slot_locked(s);
        }
    }

    std::expected<T, BroadcastRecvError> take_locked(std::uint64_t& next) {
        using Kind = BroadcastRecvError::Kind;
        if (next == tail) return std::unexpected(BroadcastRecvError{senders == 0 ? Kind::closed : Kind::empty});
        if (const std::uint64_t oldest = oldest_locked(); next < oldest) {
            const std::uint64_t lost = oldest - next;
            next = oldest;
            return std::unexpected(BroadcastRecvError{Kind::lagged, lost});
        }
        return take_slot_locked(next);
    }

    T take_slot_locked(std::uint64_t& next) {
        Slot& s = slot(next++);
        if (--s.remaining == 0) {
            std::optional<T> value;
            clear_slot_locked(s, &value);
            return std::move(*value);
        }
        return *s.value;
    }

    BroadcastBatch take_some_locked(std::uint64_t& next, std::vector<T>& out, std::size_t max, std::uint64_t before) {
        BroadcastBatch batch;
        if (const std::uint64_t oldest = oldest_locked(); next < oldest) {
            batch.skipped = oldest - next;
            next = oldest;
        }
        const std::uint64_t end = std::min(tail, std::max(before, next));
        while (next < end && batch.taken < max) {
            out.push_back(take_slot_locked(next));
            ++batch.taken;
        }
        batch.closed = next == tail && senders == 0;
        return batch;
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    using Result = std::expected<T, BroadcastRecvError>;
    using Kind = BroadcastRecvError::Kind;

    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), own_notifier_(std::move(other.own_notifier_)), waiter_(std::move(other.waiter_)),
          next_(other.next_), selective_(other.selective_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            own_notifier_ = std::move(other.own_notifier_);
            waiter_ = std::move(other.waiter_);
            next_ = other.next_;
            selective_ = other.selective_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    Result try_receive() {
        std::lock_guard lock(state_->mutex);
        return state_->take_locked(next_);
    }

    Result receive() { return wait_locked(nullptr); }
    Result receive_until(SteadyTime deadline) { return wait_locked(&deadline); }
    template <class Rep, class Period>
    Result receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receive_until(detail::deadline_after(timeout));
    }

    // The coroutine form of `receive`: yields a value, `lagged` or `closed`. Cancelling the
    // awaiting task loses no value.
    boost::asio::awaitable<Result> async_receive() {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                Result r = state_->take_locked(next_);
                if (r || r.error().kind != Kind::empty) co_return r;
                if (!own_notifier_) own_notifier_ = std::make_unique<Notifier>(executor);
                arm_locked(*own_notifier_);
            }
            co_await own_notifier_->wait();
        }
    }

    // Takes, under one lock, up to `max` of the values sent before the position `before` (see
    // `end_position`), appending them to `out` in order. Values this receiver lost are skipped
    // first and counted, as a `lagged` receive would report them. Never waits.
    BroadcastBatch take_some(std::vector<T>& out, std::size_t max,
                             std::uint64_t before = std::numeric_limits<std::uint64_t>::max()) {
        std::lock_guard lock(state_->mutex);
        return state_->take_some_locked(next_, out, max, before);
    }

    // The position of the next value to be sent: every value sent so far lies before it.
    std::uint64_t end_position() const {
        std::lock_guard lock(state_->mutex);
        return state_->tail;
    }

    // For a task that waits on one notifier for several sources: unless a receive would give
    // something now (false), `notifier` is raised once at the next value sent or when the
    // senders are gone (true). The notifier must outlive the receiver, or its next call with
    // another notifier.
    bool notify_when_ready(Notifier& notifier) {
        std::lock_guard lock(state_->mutex);
        if (state_->ready_locked(next_)) return false;
        arm_locked(notifier);
        return true;
    }

private:
    template <class>
    friend class BroadcastSender;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next, bool selective)
        : state_(std::move(state)), next_(next), selective_(selective) {}

    void arm_locked(Notifier& notifier) {
        if (!waiter_) {
            waiter_ = std::make_unique<detail::BroadcastWaiter>(notifier);
        } else if (waiter_->notifier != &notifier) {
            if (waiter_->armed) state_->forget_waiter_locked(waiter_.get());
            waiter_->armed = false;
            waiter_->notifier = &notifier;
        }
        if (!waiter_->armed) {
            waiter_->armed = true;
            state_->armed.push_back(waiter_.get());
        }
    }

    Result wait_locked(const SteadyTime* deadline) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            Result r = state_->take_locked(next_);
            if (r || r.error().kind != Kind::empty) return r;
            if (deadline != nullptr && SteadyClock::now() >= *deadline)
                return std::unexpected(BroadcastRecvError{Kind::timeout});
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
        {
            std::lock_guard lock(state_->mutex);
            if (waiter_) state_->forget_waiter_locked(waiter_.get());
            state_->release_from_locked(next_);
            --state_->receivers;
            if (selective_) --state_->selective;
        }
        waiter_.reset();
        own_notifier_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::unique_ptr<Notifier> own_notifier_;  // for `async_receive`
    std::unique_ptr<detail::BroadcastWaiter> waiter_;
    std::uint64_t next_ = 0;
    bool selective_ = false;
};

// The sending side, which also makes receivers. Copy it for more publishers; the queue closes
// when the last copy is gone.
template <class T>
class BroadcastSender : public detail::CountedSender<detail::BroadcastState<T>> {
    using Base = detail::CountedSender<detail::BroadcastState<T>>;
    using Base::state_;

public:
    explicit BroadcastSender(std::size_t capacity, BroadcastBudget<T> budget = {})
        : Base(std::make_shared<detail::BroadcastState<T>>(capacity, budget)) {}

    // Returns how many receivers will get the value; 0 means it was dropped.
    std::size_t send(T value) {
        std::optional<T> replaced;  // let go after the lock
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->push_locked(std::move(value), replaced);
        state_->wake_all_locked();
        return state_->receivers;
    }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->tail, false);
    }

    // The same, for a reader that turns some kinds of value away unread: a sender may leave
    // values of those kinds unmade while `full_receiver_count` is 0. The receiver still gets
    // every value that is sent.
    BroadcastReceiver<T> subscribe_selective() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        ++state_->selective;
        return BroadcastReceiver<T>(state_, state_->tail, true);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // The receivers that are not selective.
    std::size_t full_receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers - state_->selective;
    }

    std::size_t capacity() const { return state_->slots.size(); }
};

}  // namespace velkora::util
