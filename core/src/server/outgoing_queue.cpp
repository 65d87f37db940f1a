#include "server/outgoing_queue.hpp"

#include "logging/log.hpp"

namespace velkora::server {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kOutgoingQueueTarget = "core_lib::server";

// g++ 12 reports a false -Wmaybe-uninitialized for integer log fields once the field's
// variant is inlined here (logging::FieldValue assigns integers after default construction).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void log_lag(std::uint64_t dropped) {
    logging::warn(kOutgoingQueueTarget, "websocket client lagged behind event stream", {{"dropped_event_count", dropped}});
}
#pragma GCC diagnostic pop
}  // namespace

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, OutgoingLimits limits)
    : limits_(limits), ready_(executor), room_(executor) {
    if (limits_.max_events == 0) limits_.max_events = 1;
    if (limits_.max_replies == 0) limits_.max_replies = 1;
}

bool OutgoingQueue::push_reply(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        replies_.push_back({next_seq_++, std::move(shared)});
    }
    ready_.notify();
    return true;
}

OutgoingQueue::EventPush OutgoingQueue::push_event(EventText text) {
    EventPush result;
    std::deque<Entry> released;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        if (closed_) return result;
        const std::size_t size = text ? text->size() : 0;
        while (!events_.empty() &&
               (events_.size() >= limits_.max_events || event_bytes_ + size > limits_.max_event_bytes)) {
            event_bytes_ -= events_.front().text ? events_.front().text->size() : 0;
            released.push_back(std::move(events_.front()));
            events_.pop_front();
            ++result.dropped;
        }
        events_.push_back({next_seq_++, std::move(text)});
        event_bytes_ += size;
        result.queued = true;
    }
    ready_.notify();
    return result;
}

asio::awaitable<bool> OutgoingQueue::wait_reply_room() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return false;
            if (replies_.size() < limits_.max_replies) co_return true;
        }
        co_await room_.wait();
    }
}

asio::awaitable<std::optional<EventText>> OutgoingQueue::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return std::nullopt;
            std::deque<Entry>* from = nullptr;
            if (!replies_.empty() && (events_.empty() || replies_.front().seq < events_.front().seq))
                from = &replies_;
            else if (!events_.empty())
                from = &events_;
            if (from != nullptr) {
                EventText text = std::move(from->front().text);
                from->pop_front();
                if (from == &events_) {
                    event_bytes_ -= text ? text->size() : 0;
                } else {
                    room_.notify();
                }
                co_return text;
            }
            if (finished_) co_return std::nullopt;
        }
        co_await ready_.wait();
    }
}

void OutgoingQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    ready_.notify();
}

void OutgoingQueue::close() {
    std::deque<Entry> replies;
    std::deque<Entry> events;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        replies.swap(replies_);
        events.swap(events_);
        event_bytes_ = 0;
    }
    ready_.notify();
    room_.notify();
}

std::size_t OutgoingQueue::queued_events() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::size_t OutgoingQueue::queued_replies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

asio::awaitable<void> run_ws_event_forwarder(EventReceiver receiver, std::shared_ptr<OutgoingQueue> queue) {
    std::uint64_t dropped = 0;  // by the queue, not yet logged
    const std::uint64_t report_every = 1024;
    for (;;) {
        auto next = co_await receiver.async_receive();
        if (!next) {
            if (next.error().lagged()) {
                log_lag(next.error().skipped);
                continue;
            }
            break;  // the broadcaster is gone
        }
        const auto pushed = queue->push_event(std::move(*next));
        if (!pushed.queued) break;
        if (pushed.dropped != 0) {
            dropped += pushed.dropped;
            if (dropped >= report_every) {
                log_lag(dropped);
                dropped = 0;
            }
        } else if (dropped != 0) {
            log_lag(dropped);
            dropped = 0;
        }
    }
    if (dropped != 0) log_lag(dropped);
}

}  // namespace velkora::server
