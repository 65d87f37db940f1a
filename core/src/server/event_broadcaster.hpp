#pragma once
// The `EventBroadcaster`: the `api::EventSink` of the core, which serialises each event once as a
// JSON-RPC notification and fans the one text out to every receiver (WebSocket connections, the
// extension event bridge).
//
// Notification text: {"jsonrpc":"2.0","method":"event","params":{"data":<data>,"event":<name>}}
// in the compact form, keys of every object in ascending byte order; bytes of the name or of
// texts in the data that are not valid UTF-8 are written as U+FFFD, so an event is never lost to
// a bad string.
//
// Publishing never waits for a receiver: the broadcaster keeps a fixed ring of texts (the
// capacity rounded up to a power of two), of at most `kEventRingBytes` together (the newest text
// always: a device of 65,536 LEDs makes LED updates of some 1.7 MB, and a reader that does not
// read held a whole ring of them), and a receiver that falls further behind reads `lagged` with
// the number it lost, then the oldest text still held. Events published while nobody is
// subscribed are discarded.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/event_sink.hpp"
#include "api/layout.hpp"
#include "util/broadcast.hpp"

namespace velkora::server {

// The most that the texts held in the ring take together.
inline constexpr std::size_t kEventRingBytes = std::size_t{64} << 20;

// One serialised notification, shared by every receiver.
using EventText = std::shared_ptr<const std::string>;
using EventReceiver = util::BroadcastReceiver<EventText>;

class EventBroadcaster final : public api::EventSink {
public:
    // `capacity` is rounded up to a power of two (0 counts as 1).
    explicit EventBroadcaster(std::size_t capacity, std::size_t ring_bytes = kEventRingBytes);

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& data) override;
    std::expected<void, std::string> emit_device_led_update(std::string_view port,
                                                            std::span<const api::Color> colors) override;

    // Every text sent after the call, in order. Once the broadcaster is gone, receives give what
    // is left and then `closed`.
    EventReceiver subscribe() const;

    // The same, for a reader that turns "device-led-update" away unread: while only such readers
    // are subscribed, LED updates are not written at all. It still gets those that are written.
    EventReceiver subscribe_ignoring_led_updates() const;

    std::size_t capacity() const;

    // The receivers subscribed now.
    std::size_t receiver_count() const;

private:
    friend std::expected<void, std::string> broadcast_event(EventBroadcaster&, std::string_view, const nlohmann::json&);
    void publish(std::string text);

    util::BroadcastSender<EventText> sender_;
};

// The core passes 1024.
std::shared_ptr<EventBroadcaster> broadcaster_new(std::size_t capacity);

// A receiver of every event published from now on.
EventReceiver subscribe_events(const EventBroadcaster& broadcaster);

// The emit of the broadcaster.
std::expected<void, std::string> broadcast_event(EventBroadcaster& broadcaster, std::string_view event,
                                                 const nlohmann::json& data);

// The notification text of one event.
std::string event_notification_text(std::string_view event, const nlohmann::json& data);

// The notification text of "device-led-update"; the same bytes as `event_notification_text`
// gives for the equivalent JSON value.
std::string device_led_update_text(std::string_view port, std::span<const api::Color> colors);

}  // namespace velkora::server
