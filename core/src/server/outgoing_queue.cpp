/*
 * Merges the broadcast receiver and the reply deque into one ordered stream by position:
 * push_reply stamps a reply with the broadcaster's end, and take asks the receiver only for events
 * before the stamp of the front reply. One mutex guards both sources and the finished and closed
 * flags, while the notifiers are raised after it is released. The writer repeats wait, take, send
 * and clear, because take appends to the batch and its messages are views into texts the batch
 * holds.
 */
#include "server/outgoing_queue.hpp"

#include <limits>

namespace velkora::server {

namespace asio = boost::asio;

OutgoingQueue::Batch::Batch(std::size_t max) {
    events_.reserve(max);
    // A short string keeps its characters inside the object, so a reallocation here would leave
    // the views in `messages_` dangling.
    replies_.reserve(max);
    messages_.reserve(max);
}

void OutgoingQueue::Batch::clear() {
    messages_.clear();
    events_.clear();
    replies_.clear();
}

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, EventReceiver events, OutgoingLimits limits)
    : limits_(limits), ready_(executor), room_(executor), events_(std::move(events)) {
    // With a limit of 0, wait_reply_room would never find room and take would never move a
    // message.
    if (limits_.max_replies == 0) limits_.max_replies = 1;
    if (limits_.max_batch == 0) limits_.max_batch = 1;
}

OutgoingQueue::Taken OutgoingQueue::take(Batch& batch) {
    Taken result;
    bool took_reply = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            result.done = true;
            return result;
        }
        // The capacity also bounds the batch, so a batch made smaller than `max_batch` still never
        // reallocates its replies.
        const std::size_t max = std::min(limits_.max_batch, batch.replies_.capacity());
        while (batch.messages_.size() < max) {
            // With the receiver at 5 and the front reply stamped 7, events 5 and 6 go out, then
            // the reply, then the loop looks for events up to the next stamp. Without a reply the
            // bound is the largest value, so only the batch size limits the events.
            const std::uint64_t before =
                replies_.empty() ? std::numeric_limits<std::uint64_t>::max() : replies_.front().position;
            if (events_) {
                const std::size_t first = batch.events_.size();
                const auto got = events_->take_some(batch.events_, max - batch.messages_.size(), before);
                result.skipped += got.skipped;
                for (std::size_t i = first; i < batch.events_.size(); ++i)
                    batch.messages_.emplace_back(batch.events_[i] ? std::string_view(*batch.events_[i]) : std::string_view());
                if (got.closed) events_.reset();  // the broadcaster is gone: replies only from here on
            }
            // Every event published before the first reply is taken (the receiver stopped short
            // of the batch's end), or there is no reply: the reply is next, or nothing is.
            if (replies_.empty() || batch.messages_.size() >= max) break;
            batch.replies_.push_back(std::move(replies_.front().text));
            batch.messages_.emplace_back(batch.replies_.back());
            replies_.pop_front();
            took_reply = true;
        }
        // Reported only with an empty batch, so the last replies are sent before the writer ends.
        result.done = batch.messages_.empty() && finished_ && replies_.empty();
    }
    if (took_reply) room_.notify();
    return result;
}

bool OutgoingQueue::arm() {
    std::lock_guard lock(mutex_);
    if (closed_ || finished_ || !replies_.empty()) return false;
    // Without a subscription only push_reply, finish or close can raise `ready_`.
    return !events_ || events_->notify_when_ready(ready_);
}

bool OutgoingQueue::push_reply(std::string text) {
    std::uint64_t position = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Read under the same lock as the push, so stamps never decrease along the deque.
        if (events_) position = events_->end_position();
        replies_.push_back({position, std::move(text)});
    }
    ready_.notify();
    return true;
}

asio::awaitable<bool> OutgoingQueue::wait_reply_room() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return false;
            if (replies_.size() < limits_.max_replies) co_return true;
        }
        // The lock is released before suspending, and the loop checks again because a wake-up does
        // not promise room.
        co_await room_.wait();
    }
}

void OutgoingQueue::finish() {
    std::optional<EventReceiver> events;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        events.swap(events_);
    }
    ready_.notify();
}

void OutgoingQueue::close() {
    // Swapped into locals, so the texts and the receiver are destroyed after the lock is released.
    std::deque<Reply> replies;
    std::optional<EventReceiver> events;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        replies.swap(replies_);
        events.swap(events_);
    }
    ready_.notify();
    room_.notify();
}

std::size_t OutgoingQueue::queued_replies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

bool OutgoingQueue::subscribed() const {
    std::lock_guard lock(mutex_);
    return events_.has_value();
}

}  // namespace velkora::server
