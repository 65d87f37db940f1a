#pragma once
// The two queues that feed one extension thread, read together by its single receiver.
//
// The event queue holds up to 256 messages from the runtime (its only sender): page messages,
// scan requests and events are put without waiting and dropped when it is full; a stop may wait
// for room. An event whose data is a whole state (every device) may replace the one of its name
// that still waits, so that a busy script does not hold 256 copies of the device list. The frame
// queue stores nothing: a frame of one of the extension's devices is handed over only while the
// thread waits for work, and the send fails at once otherwise, so a busy script loses frames
// instead of falling behind. Its senders are copied to the devices.
//
// The receiver waits on both at once and, when both have something, takes from a randomly chosen
// one first, so neither starves the other. Values still queued are received before a queue whose
// senders are all gone reports itself closed; once the receiver is gone every send fails with
// `closed`.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/controller.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"

namespace velkora::plugin::extension::runtime {

inline constexpr std::size_t kEventQueueCapacity = 256;

struct ExtensionFrame {
    std::string port;
    std::vector<manager::OutputColors> outputs;
};

struct ScanDevicesMessage {};
struct StopMessage {};
struct EventMessage {
    std::string name;
    nlohmann::json data;
};
struct PageMessage {
    nlohmann::json data;
};
using ExtensionMessage = std::variant<ScanDevicesMessage, StopMessage, EventMessage, PageMessage>;

namespace detail {
struct ExtensionMailbox;
}

// The runtime's end of the event queue; dropping it closes the queue.
class ExtensionEventSender {
public:
    ExtensionEventSender() = default;
    explicit ExtensionEventSender(std::shared_ptr<detail::ExtensionMailbox> mailbox);
    ExtensionEventSender(ExtensionEventSender&&) noexcept = default;
    ExtensionEventSender& operator=(ExtensionEventSender&& other) noexcept;
    ~ExtensionEventSender();

    // Never waits: `full` at capacity, `closed` once the receiver is gone.
    std::expected<void, util::SendError> try_send(ExtensionMessage message);
    // As `try_send`, but an event of the same name that still waits is dropped first and this one
    // goes to the back: for an event whose data is a whole state, the queue holds one copy of it.
    std::expected<void, util::SendError> try_send_latest(EventMessage event);
    // Waits for room until the deadline (then `full`).
    std::expected<void, util::SendError> send_until(ExtensionMessage message, util::SteadyTime deadline);

private:
    void release();
    std::shared_ptr<detail::ExtensionMailbox> mailbox_;
};

// A sending end of the frame queue; copies count as further senders. A default-constructed one
// is not connected and fails with `closed`.
class ExtensionFrameSender {
public:
    ExtensionFrameSender() = default;
    explicit ExtensionFrameSender(std::shared_ptr<detail::ExtensionMailbox> mailbox);
    ExtensionFrameSender(const ExtensionFrameSender& other);
    ExtensionFrameSender(ExtensionFrameSender&&) noexcept = default;
    ExtensionFrameSender& operator=(const ExtensionFrameSender& other);
    ExtensionFrameSender& operator=(ExtensionFrameSender&& other) noexcept;
    ~ExtensionFrameSender();

    // Hands the frame to the waiting thread; `full` when it is not waiting at this moment.
    std::expected<void, util::SendError> try_send(ExtensionFrame frame);
    // Whether a send at this moment would be taken; lets a sender skip building a frame that
    // would be dropped (the answer can be stale by the time it sends).
    bool accepting() const;

private:
    void release();
    std::shared_ptr<detail::ExtensionMailbox> mailbox_;
};

struct FrameQueueClosed {};
struct EventQueueClosed {};
using ExtensionWork = std::variant<ExtensionFrame, ExtensionMessage, FrameQueueClosed, EventQueueClosed>;

// The thread's end of both queues; dropping it closes both.
class ExtensionReceiver {
public:
    explicit ExtensionReceiver(std::shared_ptr<detail::ExtensionMailbox> mailbox);
    ExtensionReceiver(ExtensionReceiver&&) noexcept = default;
    ExtensionReceiver& operator=(ExtensionReceiver&&) = delete;
    ~ExtensionReceiver();

    // The next frame or message, or the closing of a queue; waits with no time limit.
    ExtensionWork wait();

private:
    std::shared_ptr<detail::ExtensionMailbox> mailbox_;
};

struct ExtensionQueues {
    ExtensionEventSender events;
    ExtensionFrameSender frames;
    ExtensionReceiver receiver;
};

ExtensionQueues make_extension_queues(std::size_t event_capacity = kEventQueueCapacity);

}  // namespace velkora::plugin::extension::runtime
