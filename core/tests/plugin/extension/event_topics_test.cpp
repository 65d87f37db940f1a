/*
 * Pins down who may receive which extension event. The permission predicates take the list a
 * plugin holds and are run over a table of lists. The topic table is then read as a whole and by
 * name, and the rows found are passed to `topic_allowed` with different lists. The last test
 * serialises the descriptor of a system state topic. Names and permissions have to match exactly,
 * including letter case and spaces.
 */
#include "plugin/extension/runtime/event_topics.hpp"

#include <gtest/gtest.h>

namespace velkora::plugin::extension::runtime {
namespace {

TEST(ExtensionPermissions, CompareWholeStrings) {
    struct Case {
        PermissionList held;
        bool network, tcp, http, hid, media, process;
    };
    // The broad "network" also grants TCP and HTTP. A narrow entry passes the general network
    // check and its own transport only: {"network:http"} gives network true, tcp false, http true.
    const Case cases[] = {
        {{}, false, false, false, false, false, false},
        {{"network"}, true, true, true, false, false, false},
        {{"network:tcp"}, true, true, false, false, false, false},
        {{"network:http"}, true, false, true, false, false, false},
        {{"network:http", "network:tcp"}, true, true, true, false, false, false},
        {{"Network", "network ", "network:udp", "network:"}, false, false, false, false, false, false},
        {{"hardware:hid", "media:session", "process"}, false, false, false, true, true, true},
        {{"HARDWARE:HID", "media", "processes", "process:x"}, false, false, false, false, false, false},
        {{"process", "process"}, false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held));
        EXPECT_EQ(has_network_permission(c.held), c.network);
        EXPECT_EQ(has_tcp_permission(c.held), c.tcp);
        EXPECT_EQ(has_http_permission(c.held), c.http);
        EXPECT_EQ(has_hid_permission(c.held), c.hid);
        EXPECT_EQ(has_media_session_permission(c.held), c.media);
        EXPECT_EQ(has_process_permission(c.held), c.process);
    }
    EXPECT_TRUE(has_permission({"a", "native"}, kNativePermission));
    EXPECT_FALSE(has_permission({"Native", "native "}, kNativePermission));
}

TEST(ExtensionEventTopics, HoldSevenFixedRows) {
    const auto topics = extension_event_topics();
    // Has to stop the test on a mismatch, because the loop below indexes `names` by the table's
    // size and an eighth row would read past the array.
    ASSERT_EQ(topics.size(), 7u);
    const char* names[] = {"devices-changed",      "led-locks-changed",      "system.process.changed",
                           "system.focus.changed", "system.media.changed",   "system.media.playback_changed",
                           "system.media.timeline_changed"};
    for (std::size_t i = 0; i < topics.size(); ++i) EXPECT_EQ(topics[i].name, names[i]);

    const auto* focus = event_topic_from_name("system.focus.changed");
    ASSERT_NE(focus, nullptr);
    EXPECT_FALSE(focus->callback);
    EXPECT_EQ(focus->permission, "system:window-focus");
    EXPECT_EQ(focus->system_state_topic, "window_focus");
    EXPECT_FALSE(topic_allowed(*focus, {"system:process", "media:session"}));
    EXPECT_TRUE(topic_allowed(*focus, {"system:window-focus"}));

    const auto* media = event_topic_from_name("system.media.playback_changed");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->callback, "on_system_media_playback_changed");
    EXPECT_FALSE(topic_allowed(*media, {"network", "system:info"}));

    const auto* devices = event_topic_from_name("devices-changed");
    ASSERT_NE(devices, nullptr);
    // An empty list is enough here, so this topic needs no permission, unlike the two above.
    EXPECT_TRUE(topic_allowed(*devices, {}));
    for (auto other : {"Devices-changed", "devices-changed ", "devices", "", "device-led-update", "notification"})
        EXPECT_FALSE(is_extension_event(other)) << other;
    // A row with neither a callback nor a system state topic passes too; only having both is ruled
    // out.
    for (const auto& topic : topics) EXPECT_FALSE(topic.callback && topic.system_state_topic) << topic.name;
}

TEST(ExtensionEventTopics, DescribeSystemStateTopicsInKeyOrder) {
    const auto process = system_state_topic_descriptor({"process", "system:process", true});
    ASSERT_TRUE(process);
    // Comparing the dumped text makes the key order count, which comparing parsed objects could
    // miss.
    EXPECT_EQ(process->dump(), R"({"id":"process","permission":"system:process","supported":true})");
}

}  // namespace
}  // namespace velkora::plugin::extension::runtime
