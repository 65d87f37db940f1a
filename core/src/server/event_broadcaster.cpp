#include "server/event_broadcaster.hpp"

#include <array>
#include <bit>
#include <new>

#include "json/writer.hpp"

namespace velkora::server {

namespace {

constexpr std::string_view kEnvelopeHead = R"({"jsonrpc":"2.0","method":"event","params":{"data":)";
constexpr std::string_view kEnvelopeEvent = R"(,"event":)";

// The decimal texts of 0..255, for the colour writer.
struct ByteTexts {
    std::array<std::array<char, 3>, 256> digits{};
    std::array<unsigned char, 256> length{};
    constexpr ByteTexts() {
        for (unsigned v = 0; v < 256; ++v) {
            if (v >= 100) {
                digits[v] = {char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)};
                length[v] = 3;
            } else if (v >= 10) {
                digits[v] = {char('0' + v / 10), char('0' + v % 10), 0};
                length[v] = 2;
            } else {
                digits[v] = {char('0' + v), 0, 0};
                length[v] = 1;
            }
        }
    }
};
constexpr ByteTexts kByteTexts;

inline char* put_byte(char* out, std::uint8_t v) {
    const auto& d = kByteTexts.digits[v];
    const unsigned n = kByteTexts.length[v];
    out[0] = d[0];
    out[1] = d[1];
    out[2] = d[2];
    return out + n;
}

std::size_t round_capacity(std::size_t capacity) { return std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity); }

std::size_t text_bytes(const EventText& text) noexcept { return text ? text->size() : 0; }

}  // namespace

EventBroadcaster::EventBroadcaster(std::size_t capacity, std::size_t ring_bytes)
    : sender_(round_capacity(capacity), util::BroadcastBudget<EventText>{ring_bytes, &text_bytes}) {}

std::expected<void, std::string> EventBroadcaster::emit(std::string_view event, const nlohmann::json& data) {
    return broadcast_event(*this, event, data);
}

std::expected<void, std::string> EventBroadcaster::emit_device_led_update(std::string_view port,
                                                                          std::span<const api::Color> colors) {
    // Nobody listens, or only readers that would turn it away: it is not written at all.
    if (sender_.full_receiver_count() == 0) return {};
    try {
        publish(device_led_update_text(port, colors));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
    return {};
}

void EventBroadcaster::publish(std::string text) {
    sender_.send(std::make_shared<const std::string>(std::move(text)));
}

EventReceiver EventBroadcaster::subscribe() const { return sender_.subscribe(); }

EventReceiver EventBroadcaster::subscribe_ignoring_led_updates() const { return sender_.subscribe_selective(); }

std::size_t EventBroadcaster::capacity() const { return sender_.capacity(); }

std::size_t EventBroadcaster::receiver_count() const { return sender_.receiver_count(); }

std::shared_ptr<EventBroadcaster> broadcaster_new(std::size_t capacity) {
    return std::make_shared<EventBroadcaster>(capacity);
}

EventReceiver subscribe_events(const EventBroadcaster& broadcaster) { return broadcaster.subscribe(); }

std::string event_notification_text(std::string_view event, const nlohmann::json& data) {
    // The keys are written in byte order by hand, so the data is serialised in place
    // instead of being copied into an envelope value first.
    std::string text(kEnvelopeHead);
    json::write_compact_into(text, data);
    text += kEnvelopeEvent;
    json::append_escaped_string(text, event);
    text += "}}";
    return text;
}

std::string device_led_update_text(std::string_view port, std::span<const api::Color> colors) {
    constexpr std::string_view kColorsHead = R"({"colors":[)";
    constexpr std::string_view kLedEvent = R"(},"event":"device-led-update"}})";
    constexpr std::size_t kMaxColorText = sizeof(R"({"b":255,"g":255,"r":255},)") - 1;

    // The colours are written straight into the text, sized for the longest form, then cut to
    // what was written: no append per colour.
    std::string text;
    const std::size_t most = kEnvelopeHead.size() + kColorsHead.size() + colors.size() * kMaxColorText;
    text.reserve(most + port.size() + 64);
    text.resize_and_overwrite(most, [&](char* out, std::size_t) {
        char* p = out;
        const auto put = [&p](std::string_view part) {
            for (char ch : part) *p++ = ch;
        };
        put(kEnvelopeHead);
        put(kColorsHead);
        bool first = true;
        for (const auto& c : colors) {
            if (!first) *p++ = ',';
            first = false;
            put(R"({"b":)");
            p = put_byte(p, c.b);
            put(R"(,"g":)");
            p = put_byte(p, c.g);
            put(R"(,"r":)");
            p = put_byte(p, c.r);
            *p++ = '}';
        }
        return static_cast<std::size_t>(p - out);
    });
    text += R"(],"port":)";
    json::append_escaped_string(text, port);
    text += kLedEvent;
    return text;
}

std::expected<void, std::string> broadcast_event(EventBroadcaster& broadcaster, std::string_view event,
                                                 const nlohmann::json& data) {
    // The text is written before any lock is taken, once, whatever the number of receivers;
    // with nobody subscribed it would be discarded, so it is not written at all.
    if (broadcaster.sender_.receiver_count() == 0) return {};
    try {
        broadcaster.publish(event_notification_text(event, data));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
    return {};
}

}  // namespace velkora::server
