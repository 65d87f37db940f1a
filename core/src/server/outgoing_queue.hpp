#pragma once
// The outgoing side of one WebSocket connection: the replies to its requests and the events of
// its subscription, taken by the connection's writer in batches.
//
// Events are not queued per connection: the writer takes them straight from the connection's
// broadcast receiver, several under one lock, as the broadcaster wrote them. A connection that
// falls a whole ring behind loses the oldest events and goes on with the oldest still held, as
// every receiver does; it holds no memory of its own for them.
//
// Replies are never dropped: the connection waits for room (`wait_reply_room`) before it reads
// the next request, so the client is held back by TCP instead. A reply goes out after every
// event published before it was added and before every event published after.
//
// New events and replies raise one notifier, the writer's, and raises coalesce: a writer that
// is busy or already woken is not woken again, so a batch costs one wake-up however many
// events it holds. Thread-safe; the writer is the one taker.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/event_broadcaster.hpp"
#include "util/notifier.hpp"

namespace velkora::server {

struct OutgoingLimits {
    std::size_t max_replies = 256;
    std::size_t max_batch = 32;  // messages taken at once: two buffers each, within one gathered write
};

class OutgoingQueue {
public:
    // Waits are awaited on `executor`; the queue must not outlive its execution context.
    OutgoingQueue(boost::asio::any_io_executor executor, EventReceiver events, OutgoingLimits limits = {});

    // Messages taken together, in the order they go out. Reused from batch to batch, so taking
    // allocates nothing once the batch has grown to its size.
    class Batch {
    public:
        explicit Batch(std::size_t max);
        const std::vector<std::string_view>& messages() const { return messages_; }
        bool empty() const { return messages_.empty(); }
        void clear();

    private:
        friend class OutgoingQueue;
        std::vector<EventText> events_;      // the texts, shared with the other receivers
        std::vector<std::string> replies_;   // reserved to the batch size: never moved while taken
        std::vector<std::string_view> messages_;
    };

    struct Taken {
        std::uint64_t skipped = 0;  // events this connection lost to the broadcaster's ring
        bool done = false;          // nothing more will come: the writer ends
    };
    // Appends to an empty `batch` what is ready, up to the batch size; never waits.
    Taken take(Batch& batch);

    // Completes when `take` may find something: a new event or reply, the end of the
    // subscription, `finish` or `close`. It may also complete early. No coroutine of its own.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        if (!arm()) ready_.notify();  // something is there already: the wait ends at once
        return ready_.async_wait(std::forward<Token>(token));
    }

    Batch make_batch() const { return Batch(limits_.max_batch); }

    // False when the queue is closed: the reply is dropped.
    bool push_reply(std::string text);

    // Completes when fewer than `max_replies` replies wait; false when the queue is closed.
    boost::asio::awaitable<bool> wait_reply_room();

    // No more replies will be added and the subscription ends now; the writer ends once it has
    // sent the replies still queued.
    void finish();
    // The writer has gone: pushes fail from now on, and the replies and the subscription are
    // released.
    void close();

    std::size_t queued_replies() const;
    bool subscribed() const;

private:
    // False when there is something to take now; otherwise the next event raises `ready_`.
    bool arm();

    struct Reply {
        std::uint64_t position;  // the broadcaster's end when the reply was added
        std::string text;
    };

    mutable std::mutex mutex_;
    OutgoingLimits limits_;
    util::Notifier ready_;  // the writer's wake-up; declared before the receiver that raises it
    util::Notifier room_;   // the reader's wake-up
    std::optional<EventReceiver> events_;
    std::deque<Reply> replies_;
    bool finished_ = false;
    bool closed_ = false;
};

}  // namespace velkora::server
