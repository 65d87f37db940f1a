#pragma once
// The outgoing queue of one WebSocket connection: replies and events in the order they were
// added, drained by the connection's writer.
//
// Both kinds are bounded, in different ways, so a client that stops reading cannot grow the
// core's memory without end:
// - events: at most `max_events` texts and `max_event_bytes` bytes are held; adding one more
//   drops the oldest queued events (the caller learns how many);
// - replies are never dropped: the connection waits for room (`wait_reply_room`) before it
//   reads the next request, so the client is held back by TCP instead.
//
// Thread-safe. The writer is the one receiver; once it closes the queue, every push fails.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/event_broadcaster.hpp"
#include "util/notifier.hpp"

namespace velkora::server {

struct OutgoingLimits {
    std::size_t max_events = 1024;
    std::size_t max_event_bytes = std::size_t{64} << 20;
    std::size_t max_replies = 256;
};

class OutgoingQueue {
public:
    // Waits are awaited on `executor`; the queue must not outlive its execution context.
    explicit OutgoingQueue(boost::asio::any_io_executor executor, OutgoingLimits limits = {});

    // False when the queue is closed: the reply is dropped.
    bool push_reply(std::string text);

    struct EventPush {
        bool queued = false;        // false: the queue is closed
        std::size_t dropped = 0;    // oldest events dropped to make room
    };
    EventPush push_event(EventText text);

    // Completes when fewer than `max_replies` replies wait; false when the queue is closed.
    boost::asio::awaitable<bool> wait_reply_room();

    // The next text to send, in the order added; none once the queue is closed, or finished
    // and empty.
    boost::asio::awaitable<std::optional<EventText>> next();

    // No more messages will be added; the writer ends once it has sent what is queued.
    void finish();
    // The writer has gone: pushes fail from now on and what is queued is released.
    void close();

    std::size_t queued_events() const;
    std::size_t queued_replies() const;

private:
    struct Entry {
        std::uint64_t seq;
        EventText text;
    };

    mutable std::mutex mutex_;
    OutgoingLimits limits_;
    std::deque<Entry> replies_;
    std::deque<Entry> events_;
    std::size_t event_bytes_ = 0;
    std::uint64_t next_seq_ = 0;
    bool finished_ = false;
    bool closed_ = false;
    util::Notifier ready_;  // the writer's wake-up
    util::Notifier room_;   // the reader's wake-up
};

// The event forwarder of one connection: moves every event text from the receiver into the
// queue without parsing it, until the broadcaster is gone or the queue is closed. Events lost
// to the broadcaster's ring or dropped by the queue are logged as
// "websocket client lagged behind event stream" with `dropped_event_count`: a lag of the ring
// at once, drops of the queue when a run of them ends and every `max_events` drops in between.
boost::asio::awaitable<void> run_ws_event_forwarder(EventReceiver receiver, std::shared_ptr<OutgoingQueue> queue);

}  // namespace velkora::server
