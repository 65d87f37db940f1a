#include "runtime/extension_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "plugin/extension/extension_runtime.hpp"

namespace velkora::runtime {
namespace {

bool is_topic(std::string_view event) { return plugin::extension::is_extension_event(event); }

TEST(ExtensionBridge, ReadsOnlyEventNotificationsOfExtensionTopics) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, nlohmann::json>> expected;
    };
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
    io.poll();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered.front().second, 6);
    EXPECT_EQ(delivered.back().second, 9);

    ASSERT_TRUE(broadcaster->emit("startup-status-changed", 1));
    ASSERT_TRUE(broadcaster->emit("system.process.changed", nlohmann::json{{"pid", 3}}));
    io.poll();
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_EQ(delivered.back().first, "system.process.changed");

    broadcaster.reset();  // the bridge's receive now ends with closed, and the task ends
    io.run();
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace velkora::runtime
