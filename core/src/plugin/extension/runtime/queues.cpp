/*
 * Connects senders on other threads with one extension thread through a single mailbox, shared by
 * all ends and guarded by one mutex. Events wait in a bounded queue, while a frame is taken only
 * when the receiver is asleep and the single frame slot is empty, so frames never pile up. The
 * receiver sleeps on one condition for both kinds of work and picks at random which to look at
 * first. Each side marks its departure in the mailbox, which the other side then sees as a closed
 * queue.
 */
#include "plugin/extension/runtime/queues.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

namespace velkora::plugin::extension::runtime {

namespace detail {

struct ExtensionMailbox {
    explicit ExtensionMailbox(std::size_t event_capacity) : capacity(event_capacity) {}

    std::mutex mutex;
    std::condition_variable work;  // the receiver waits here
    std::condition_variable room;  // a sender waiting for room waits here
    std::deque<ExtensionMessage> events;
    std::size_t capacity;
    bool event_sender = true;
    // Starts at 1 for the sender made by make_extension_queues, whose constructor does not count
    // itself; copies add to it.
    std::size_t frame_senders = 1;
    bool receiver_gone = false;
    bool waiting = false;  // the receiver waits for work right now
    std::optional<ExtensionFrame> handed;
    std::minstd_rand random{std::random_device{}()};

    // The caller must hold the mutex. A closed queue is reported ahead of a full one, so a sender
    // learns that retrying is useless. With capacity 2, a third waiting message is refused.
    std::expected<void, util::SendError> push_locked(ExtensionMessage&& message) {
        if (receiver_gone) return std::unexpected(util::SendError::closed);
        if (events.size() >= capacity) return std::unexpected(util::SendError::full);
        events.push_back(std::move(message));
        work.notify_one();
        return {};
    }
};

}  // namespace detail

using detail::ExtensionMailbox;

// ---- event sender -------------------------------------------------------------------------------

ExtensionEventSender::ExtensionEventSender(std::shared_ptr<ExtensionMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

ExtensionEventSender& ExtensionEventSender::operator=(ExtensionEventSender&& other) noexcept {
    if (this != &other) {
        release();
        mailbox_ = std::move(other.mailbox_);
    }
    return *this;
}

ExtensionEventSender::~ExtensionEventSender() { release(); }

void ExtensionEventSender::release() {
    if (!mailbox_) return;
    {
        std::lock_guard lock(mailbox_->mutex);
        // Events already queued are still handed out, since wait() looks at the queue before this
        // flag.
        mailbox_->event_sender = false;
        mailbox_->work.notify_one();
    }
    // Done after the lock is released: this may be the last reference, and dropping it would
    // destroy a mutex still held.
    mailbox_.reset();
}

std::expected<void, util::SendError> ExtensionEventSender::try_send(ExtensionMessage message) {
    if (!mailbox_) return std::unexpected(util::SendError::closed);
    std::lock_guard lock(mailbox_->mutex);
    return mailbox_->push_locked(std::move(message));
}

std::expected<void, util::SendError> ExtensionEventSender::try_send_latest(EventMessage event) {
    if (!mailbox_) return std::unexpected(util::SendError::closed);
    std::optional<ExtensionMessage> replaced;  // freed after the lock is let go
    std::lock_guard lock(mailbox_->mutex);
    ExtensionMailbox& box = *mailbox_;
    if (box.receiver_gone) return std::unexpected(util::SendError::closed);
    const auto waiting = std::find_if(box.events.begin(), box.events.end(), [&](const ExtensionMessage& message) {
        const auto* queued = std::get_if<EventMessage>(&message);
        return queued != nullptr && queued->name == event.name;
    });
    // The new event goes to the back, not into the old place: with capacity 2, [A, B] and a newer
    // A become [B, A]. The erased entry makes the room, so a full queue that holds the name still
    // accepts.
    if (waiting != box.events.end()) {
        replaced = std::move(*waiting);
        box.events.erase(waiting);
    }
    return box.push_locked(std::move(event));
}

std::expected<void, util::SendError> ExtensionEventSender::send_until(ExtensionMessage message,
                                                                      util::SteadyTime deadline) {
    if (!mailbox_) return std::unexpected(util::SendError::closed);
    std::unique_lock lock(mailbox_->mutex);
    ExtensionMailbox& box = *mailbox_;
    // The result can be ignored because push_locked checks again under the same lock: it gives
    // full after a timeout without room and closed when the receiver has gone.
    box.room.wait_until(lock, deadline, [&box] { return box.receiver_gone || box.events.size() < box.capacity; });
    return box.push_locked(std::move(message));
}

// ---- frame sender -------------------------------------------------------------------------------

ExtensionFrameSender::ExtensionFrameSender(std::shared_ptr<ExtensionMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

ExtensionFrameSender::ExtensionFrameSender(const ExtensionFrameSender& other) : mailbox_(other.mailbox_) {
    if (!mailbox_) return;
    std::lock_guard lock(mailbox_->mutex);
    ++mailbox_->frame_senders;
}

ExtensionFrameSender& ExtensionFrameSender::operator=(const ExtensionFrameSender& other) {
    // The temporary is counted before the move releases the old mailbox, so assigning between two
    // senders of one mailbox never brings the count to 0.
    if (this != &other) *this = ExtensionFrameSender(other);
    return *this;
}

ExtensionFrameSender& ExtensionFrameSender::operator=(ExtensionFrameSender&& other) noexcept {
    if (this != &other) {
        release();
        mailbox_ = std::move(other.mailbox_);
    }
    return *this;
}

ExtensionFrameSender::~ExtensionFrameSender() { release(); }

void ExtensionFrameSender::release() {
    if (!mailbox_) return;
    {
        std::lock_guard lock(mailbox_->mutex);
        if (--mailbox_->frame_senders == 0) mailbox_->work.notify_one();
    }
    mailbox_.reset();
}

std::expected<void, util::SendError> ExtensionFrameSender::try_send(ExtensionFrame frame) {
    if (!mailbox_) return std::unexpected(util::SendError::closed);
    std::lock_guard lock(mailbox_->mutex);
    ExtensionMailbox& box = *mailbox_;
    if (box.receiver_gone) return std::unexpected(util::SendError::closed);
    // waiting stays true until the receiver has woken and taken the lock, so the test of handed is
    // what refuses a second frame in between.
    if (!box.waiting || box.handed) return std::unexpected(util::SendError::full);
    box.handed = std::move(frame);
    box.work.notify_one();
    return {};
}

// The answer holds only for the moment of the lock: another sender may fill the slot before the
// caller's own try_send, which can then still give full.
bool ExtensionFrameSender::accepting() const {
    if (!mailbox_) return false;
    std::lock_guard lock(mailbox_->mutex);
    return !mailbox_->receiver_gone && mailbox_->waiting && !mailbox_->handed;
}

// ---- receiver -----------------------------------------------------------------------------------

ExtensionReceiver::ExtensionReceiver(std::shared_ptr<ExtensionMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

ExtensionReceiver::~ExtensionReceiver() {
    if (!mailbox_) return;
    // Declared outside the locked block so that the messages and the frame are destroyed after the
    // mutex is released.
    std::deque<ExtensionMessage> dropped;
    std::optional<ExtensionFrame> frame;
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->receiver_gone = true;
        dropped.swap(mailbox_->events);
        frame.swap(mailbox_->handed);
        mailbox_->room.notify_all();
    }
}

ExtensionWork ExtensionReceiver::wait() {
    std::unique_lock lock(mailbox_->mutex);
    ExtensionMailbox& box = *mailbox_;
    for (;;) {
        const bool frames_first = (box.random() & 1u) != 0;
        for (int turn = 0; turn < 2; ++turn) {
            // With frames_first true, turn 0 looks at the frame slot and turn 1 at the events;
            // with false it is the other way round. Choosing anew on each pass keeps a steady flow
            // of one kind from starving the other.
            if ((turn == 0) == frames_first) {
                if (box.handed) {
                    ExtensionFrame frame = std::move(*box.handed);
                    box.handed.reset();
                    return frame;
                }
                if (box.frame_senders == 0) return FrameQueueClosed{};
            } else {
                if (!box.events.empty()) {
                    ExtensionMessage message = std::move(box.events.front());
                    box.events.pop_front();
                    box.room.notify_one();
                    return message;
                }
                if (!box.event_sender) return EventQueueClosed{};
            }
        }
        // Set only around the sleep, with the mutex held at both changes, so a frame sender that
        // sees it true knows the receiver is idle. A wake-up without work just goes round the loop
        // again.
        box.waiting = true;
        box.work.wait(lock);
        box.waiting = false;
    }
}

ExtensionQueues make_extension_queues(std::size_t event_capacity) {
    auto mailbox = std::make_shared<ExtensionMailbox>(event_capacity);
    return ExtensionQueues{ExtensionEventSender(mailbox), ExtensionFrameSender(mailbox), ExtensionReceiver(mailbox)};
}

}  // namespace velkora::plugin::extension::runtime
