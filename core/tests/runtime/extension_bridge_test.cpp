/*
 * Covers the way from a server event to an extension at three levels: the full parse of a
 * notification text, the reading of just the name from its end, and the running bridge that takes
 * texts from a broadcaster and calls an ExtensionEventTarget. The bridge tests drive one
 * io_context by hand. Events are emitted first and the bridge moves on only inside poll() or
 * run(), so what it finds in the queue at each step is known.
 */
#include "runtime/extension_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "plugin/extension/extension_runtime.hpp"
#include "plugin/extension/runtime/event_topics.hpp"

namespace velkora::runtime {
namespace {

// The tests filter with the program's own topic check, so the names accepted below have to agree
// with that list.
bool is_topic(std::string_view event) { return plugin::extension::is_extension_event(event); }

TEST(ExtensionBridge, ReadsOnlyEventNotificationsOfExtensionTopics) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, nlohmann::json>> expected;
    };
    // The first text comes from the server's own builder, which ties writer and parser together. A
    // missing data member and a null one both give null, and neither a missing jsonrpc member nor
    // another version causes a rejection. The last two rows are well formed and fail on the name
    // alone; "Devices-Changed" shows that the comparison is case-sensitive.
    const Case cases[] = {
        {server::event_notification_text("devices-changed", nlohmann::json::array({1})),
         std::pair{"devices-changed", nlohmann::json::array({1})}},
        {R"({"method":"event","params":{"event":"system.focus.changed"}})", std::pair{"system.focus.changed", nullptr}},
        {R"({"method":"event","params":{"event":"led-locks-changed","data":null},"jsonrpc":"1.0"})",
         std::pair{"led-locks-changed", nullptr}},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {R"({"method":"notify","params":{"event":"devices-changed"}})", std::nullopt},
        {R"({"params":{"event":"devices-changed"}})", std::nullopt},
        {R"({"method":"event"})", std::nullopt},
        {R"({"method":"event","params":[]})", std::nullopt},
        {R"({"method":"event","params":{"event":7}})", std::nullopt},
        {R"({"method":"event","params":{"event":"startup-status-changed","data":{}}})", std::nullopt},
        {R"({"method":"event","params":{"event":"Devices-Changed"}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_envelope(c.text, is_topic), c.expected) << c.text;
}

TEST(ExtensionBridge, GoesOnAfterFallingBehindAndEndsWithTheBroadcaster) {
    std::vector<std::pair<std::string, nlohmann::json>> delivered;
    ExtensionEventTarget target{is_topic, [&](std::string_view event, const nlohmann::json& data) {
                                    delivered.emplace_back(std::string(event), data);
                                }};
    boost::asio::io_context io;
    auto broadcaster = server::broadcaster_new(4);
    spawn_extension_event_bridge(io.get_executor(), *broadcaster, std::move(target));
    // Nothing has run yet, so the bridge falls 6 events behind a queue that keeps 4.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(broadcaster->emit("devices-changed", i));
    // poll() runs what is ready and returns, even though the bridge goes on waiting for its next
    // event.
    io.poll();
    ASSERT_EQ(delivered.size(), 4u);
    // Of the values 0 to 9 the queue keeps the last 4, so 0 to 5 are lost and delivery starts at
    // 6.
    EXPECT_EQ(delivered.front().second, 6);
    EXPECT_EQ(delivered.back().second, 9);

    // This name is no extension topic, so the count below grows by one for two emitted events.
    ASSERT_TRUE(broadcaster->emit("startup-status-changed", 1));
    ASSERT_TRUE(broadcaster->emit("system.process.changed", nlohmann::json{{"pid", 3}}));
    io.poll();
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_EQ(delivered.back().first, "system.process.changed");

    broadcaster.reset();  // the bridge's receive now ends with closed, and the task ends
    io.run();
    EXPECT_TRUE(io.stopped());
}

TEST(ExtensionBridge, ReadsTheNameFromTheTailOfTheBroadcastersOwnText) {
    struct Case {
        std::string text;
        std::optional<std::string_view> expected;
    };
    const api::Color colors[] = {{1, 2, 3}, {4, 5, 6}};
    // A result of nullopt means undecided, not rejected. In the broadcaster's form the name
    // follows the data, so an "event" member or a similar-looking string inside the data must not
    // be taken for it. An empty name is still a name and differs from nullopt. In the row starting
    // with a\" a careless search from the end would stop at the escaped quotes and report
    // devices-changed.
    const Case cases[] = {
        {server::device_led_update_text("HID:1", colors), "device-led-update"},
        {server::event_notification_text("devices-changed", nlohmann::json{{"event", "device-led-update"}}),
         "devices-changed"},
        {server::event_notification_text("system.media.changed", "\",\"event\":\"x"), "system.media.changed"},
        {server::event_notification_text("", nullptr), ""},
        // Names with escapes, and texts of any other form, are left to the full parse.
        {server::event_notification_text("a\",\"event\":\"devices-changed", nullptr), std::nullopt},
        {server::event_notification_text("tab\tname", nullptr), std::nullopt},
        {R"({"method":"event","params":{"data":1,"event":"devices-changed"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"event","params":{"data":1,"event":"devices-changed"}} )", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"event","params":{"data":"}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(notification_event_name(c.text), c.expected) << c.text;
}

TEST(ExtensionBridge, ParsesOnlyTheEventsOfExtensionTopicsAndDeliversEachOfThem) {
    std::vector<std::pair<std::string, nlohmann::json>> delivered;
    int parses = 0;
    ExtensionEventTarget target{is_topic,
                                [&](std::string_view event, const nlohmann::json& data) {
                                    delivered.emplace_back(std::string(event), data);
                                },
                                [&] { ++parses; }};
    boost::asio::io_context io;
    // Nothing is read before poll(), so the queue must hold three events per topic and the one
    // after the loop. With 21 topics that is 3 * 21 + 1 = 64; more topics need a larger queue, or
    // the oldest events are lost.
    auto broadcaster = server::broadcaster_new(64);
    spawn_extension_event_bridge(io.get_executor(), *broadcaster, std::move(target));

    std::vector<api::Color> leds(1000, api::Color{10, 20, 30});
    std::vector<std::pair<std::string, nlohmann::json>> expected;
    int n = 0;
    for (const auto& topic : plugin::extension::runtime::extension_event_topics()) {
        ASSERT_TRUE(broadcaster->emit_device_led_update("HID:1", leds));
        // The data names a real topic while the event itself is none, so mistaking one for the
        // other would show up as an extra parse.
        ASSERT_TRUE(broadcaster->emit("startup-status-changed", nlohmann::json{{"event", std::string(topic.name)}}));
        // The text holds the same characters that close a notification, so a delivered value must
        // come through them unchanged.
        const nlohmann::json data{{"n", n++}, {"text", "\"}}"}};
        ASSERT_TRUE(broadcaster->emit(topic.name, data));
        expected.emplace_back(std::string(topic.name), data);
    }
    ASSERT_TRUE(broadcaster->emit("not\"a topic", 1));  // read in full, delivered to nobody
    io.poll();
    EXPECT_EQ(delivered, expected);
    // One parse for each topic event, and one for the name with a quote, which cannot be read from
    // the end. The LED updates and status events add none.
    EXPECT_EQ(parses, static_cast<int>(expected.size()) + 1);
}

}  // namespace
}  // namespace velkora::runtime
