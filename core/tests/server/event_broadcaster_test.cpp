/*
 * Checks how events become JSON-RPC notification texts and how those texts reach their readers. An
 * emit writes the event once into a buffer of fixed capacity, and each receiver reads from there
 * at its own pace, starting with the first event after it subscribed. A receiver that falls too
 * far behind loses the oldest events and is told how many. LED updates have a faster direct
 * writer, which must give the same bytes as the general one and is skipped while no reader wants
 * them.
 */
#include "server/event_broadcaster.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_sink.hpp"

namespace velkora::server {
namespace {

// Collects texts until try_receive gives an error of whatever kind. Empty, lagged and closed all
// end the loop alike, so tests that care about the kind call try_receive themselves.
std::vector<std::string> drain(EventReceiver& receiver) {
    std::vector<std::string> out;
    while (auto text = receiver.try_receive()) out.push_back(**text);
    return out;
}

TEST(EventBroadcaster, WritesOneCompactNotificationPerEvent) {
    auto broadcaster = broadcaster_new(1024);
    auto receiver = subscribe_events(*broadcaster);
    // Null data is still written as "data":null, so a client finds the same two fields in "params"
    // for each event.
    const std::pair<nlohmann::json, std::string_view> cases[] = {
        {nullptr, R"({"jsonrpc":"2.0","method":"event","params":{"data":null,"event":"plugins-changed"}})"},
        {{{"locale", "de"}}, R"({"jsonrpc":"2.0","method":"event","params":{"data":{"locale":"de"},"event":"locale-changed"}})"},
    };
    ASSERT_TRUE(broadcaster->emit("plugins-changed", cases[0].first));
    ASSERT_TRUE(broadcaster->emit("locale-changed", cases[1].first));
    const auto texts = drain(receiver);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], cases[0].second);
    EXPECT_EQ(texts[0].size(), 83u);
    EXPECT_EQ(texts[1], cases[1].second);
}

TEST(EventBroadcaster, SortsNestedKeysEscapesTheNameAndMendsBadUtf8) {
    auto broadcaster = broadcaster_new(8);
    auto receiver = subscribe_events(*broadcaster);
    // The keys are given unsorted on both levels, port before colors and r before b, and must come
    // out in alphabetical order.
    ASSERT_TRUE(broadcaster->emit("device-led-update",
                                  {{"port", "COM3"}, {"colors", {{{"r", 1}, {"g", 2}, {"b", 3}}}}}));
    ASSERT_TRUE(broadcaster->emit("a\"b\\c", nullptr));
    // A plugin text that is not UTF-8 is written with U+FFFD instead of losing the event.
    ASSERT_TRUE(broadcaster->emit("ext-page-message:x", {{"text", "ok\xff"}}));
    // The single byte ff is replaced by the three bytes ef bf bd, the UTF-8 form of U+FFFD, and
    // the quote and backslash in the event name are escaped.
    EXPECT_EQ(drain(receiver),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[{"b":3,"g":2,"r":1}],"port":"COM3"},"event":"device-led-update"}})",
                  R"({"jsonrpc":"2.0","method":"event","params":{"data":null,"event":"a\"b\\c"}})",
                  "{\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"data\":{\"text\":\"ok\xef\xbf\xbd\"},\"event\":\"ext-page-message:x\"}}",
              }));
}

TEST(EventBroadcaster, TheLedUpdateWriterGivesTheBytesOfTheGenericWriter) {
    // The casts wrap at 256, so the list covers all byte values with one, two and three digits.
    // For i = 40 the colour is 40, 215 and 24, since 280 - 256 = 24.
    std::vector<api::Color> colors;
    for (int i = 0; i < 300; ++i)
        colors.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i % 256), static_cast<std::uint8_t>(i * 7)});
    // The last port holds a quote, a backslash, a control character and an unfinished UTF-8
    // sequence, so the direct writer has to escape and mend exactly as the JSON library does.
    for (const std::string port : {"COM3", "hid:vid=1b1c:pid=0c10", "we\"ird\\\x01\xc3"}) {
        // None, one and many colours cover the empty list and the commas between entries.
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, colors.size()}) {
            const std::span<const api::Color> some(colors.data(), count);
            nlohmann::json list = nlohmann::json::array();
            for (const auto& c : some) list.push_back({{"r", c.r}, {"g", c.g}, {"b", c.b}});
            EXPECT_EQ(device_led_update_text(port, some),
                      event_notification_text("device-led-update", {{"colors", list}, {"port", port}}))
                << port << " " << count;
        }
    }
    // Through a sink: the broadcaster writes it directly, any other sink gets the JSON value.
    auto broadcaster = broadcaster_new(4);
    auto receiver = subscribe_events(*broadcaster);
    test::RecordingSink recording;
    const std::vector<api::Color> two{{1, 2, 3}, {250, 0, 9}};
    ASSERT_TRUE(broadcaster->emit_device_led_update("COM3", two));
    ASSERT_TRUE(static_cast<api::EventSink&>(recording).emit_device_led_update("COM3", two));
    ASSERT_EQ(recording.events().size(), 1u);
    EXPECT_EQ(**receiver.try_receive(), event_notification_text("device-led-update", recording.events()[0].data));
}

TEST(EventBroadcaster, AnEventWithoutSubscriberIsDroppedAndNeverSeenLater) {
    auto broadcaster = broadcaster_new(1024);
    // Having no subscriber is not a failure: emit still returns true.
    EXPECT_TRUE(broadcaster->emit("dropped", 1));
    EXPECT_TRUE(broadcaster->emit_device_led_update("COM3", std::vector<api::Color>{{1, 2, 3}}));
    auto receiver = subscribe_events(*broadcaster);
    EXPECT_EQ(receiver.try_receive().error().kind, util::BroadcastRecvError::Kind::empty);
    ASSERT_TRUE(broadcaster->emit("late", 2));
    EXPECT_EQ(drain(receiver).size(), 1u);
}

TEST(EventBroadcaster, WritesNoLedUpdateForReadersThatIgnoreThemAlone) {
    auto broadcaster = broadcaster_new(8);
    const std::vector<api::Color> one{{1, 2, 3}};
    auto ignoring = broadcaster->subscribe_ignoring_led_updates();
    // The only reader ignores LED updates, so this one is not written at all and the drain below
    // finds just the other event.
    ASSERT_TRUE(broadcaster->emit_device_led_update("COM3", one));
    ASSERT_TRUE(broadcaster->emit("plugins-changed", nullptr));
    EXPECT_EQ(drain(ignoring), std::vector<std::string>{event_notification_text("plugins-changed", nullptr)});
    {
        // With a reader that takes them, both get every LED update from then on.
        auto full = subscribe_events(*broadcaster);
        ASSERT_TRUE(broadcaster->emit_device_led_update("COM3", one));
        const std::vector<std::string> led{device_led_update_text("COM3", one)};
        EXPECT_EQ(drain(full), led);
        // Ignoring is no filter on the receiver: once another reader causes the update to be
        // written, this one gets it too and has to cope with it.
        EXPECT_EQ(drain(ignoring), led);
    }
    // The full reader was destroyed at the end of the block, which stops LED updates from being
    // written again.
    ASSERT_TRUE(broadcaster->emit_device_led_update("COM3", one));
    EXPECT_TRUE(drain(ignoring).empty());
    // A moved receiver keeps what it ignores.
    auto moved = std::move(ignoring);
    // The moved-from receiver must not count as a reader that wants LED updates, or this one would
    // be written.
    ASSERT_TRUE(broadcaster->emit_device_led_update("COM3", one));
    EXPECT_TRUE(drain(moved).empty());
}

// Capacities are rounded up to a power of two, with 1 as the least: 1000 becomes 1024, 3 becomes 4
// and 0 becomes 1.
TEST(EventBroadcaster, RoundsTheCapacityUpAndReportsLag) {
    EXPECT_EQ(broadcaster_new(1024)->capacity(), 1024u);
    EXPECT_EQ(broadcaster_new(1000)->capacity(), 1024u);
    EXPECT_EQ(broadcaster_new(3)->capacity(), 4u);
    EXPECT_EQ(broadcaster_new(0)->capacity(), 1u);

    auto broadcaster = broadcaster_new(1024);
    auto receiver = subscribe_events(*broadcaster);
    // One event more than fits pushes out event 1. The receiver first reports one skipped event
    // and then goes on with event 2.
    for (int i = 1; i <= 1025; ++i) ASSERT_TRUE(broadcaster->emit("n", i));
    auto lagged = receiver.try_receive();
    ASSERT_FALSE(lagged);
    EXPECT_TRUE(lagged.error().lagged());
    EXPECT_EQ(lagged.error().skipped, 1u);
    EXPECT_EQ(**receiver.try_receive(), event_notification_text("n", 2));
}

TEST(EventBroadcaster, ReceiversShareOneTextAndOneOrderUnderConcurrentPublishers) {
    // The 4 threads publish 500 events each, 2000 in all, which fit into 4096 places, so neither
    // receiver can lag although nothing is read until the end.
    auto broadcaster = broadcaster_new(4096);
    auto a = subscribe_events(*broadcaster);
    auto b = subscribe_events(*broadcaster);
    std::atomic<bool> go{false};
    std::vector<std::thread> publishers;
    // The threads wait for the flag so that they publish at the same time. Each takes its own copy
    // of p, because the loop changes the variable while earlier threads already run.
    for (int p = 0; p < 4; ++p)
        publishers.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) (void)broadcaster->emit("p" + std::to_string(p), i);
        });
    go = true;
    for (auto& t : publishers) t.join();

    std::vector<EventText> from_a, from_b;
    while (auto text = a.try_receive()) from_a.push_back(*text);
    while (auto text = b.try_receive()) from_b.push_back(*text);
    ASSERT_EQ(from_a.size(), 2000u);
    ASSERT_EQ(from_b.size(), 2000u);
    // The order between threads is left open, but both receivers must see the same one. Equal
    // pointers show that the text is shared and not copied for each receiver.
    for (std::size_t i = 0; i < from_a.size(); ++i) {
        ASSERT_EQ(*from_a[i], *from_b[i]) << i;
        EXPECT_EQ(from_a[i].get(), from_b[i].get()) << "each event is written once and shared";
    }
}

TEST(EventBroadcaster, ReceiversEndOnceTheBroadcasterIsGone) {
    auto broadcaster = broadcaster_new(2);
    auto receiver = subscribe_events(*broadcaster);
    ASSERT_TRUE(broadcaster->emit("a", 1));
    ASSERT_TRUE(broadcaster->emit("b", 2));
    // The receiver outlives the broadcaster. Events already written stay readable, and only after
    // them does it report closed.
    broadcaster.reset();
    EXPECT_EQ(drain(receiver).size(), 2u);
    EXPECT_TRUE(receiver.try_receive().error().closed());
}

}  // namespace
}  // namespace velkora::server
