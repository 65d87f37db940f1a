// The running core follows the media players of its session bus and pushes the media events to
// its interfaces.

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/ws_test_support.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_mpris_player.hpp"

namespace velkora::resource::media {
namespace {

using namespace std::chrono_literals;

// Before gtest starts any thread: the control port of these tests is their own.
const bool kMediaPrivateNetwork = velkora::test::enter_private_network();

TEST(CoreMedia, APlayerOnTheSessionBusReachesTheInterfacesAsMediaEvents) {
    (void)kMediaPrivateNetwork;
    testing::PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    velkora::test::TempDir tmp;
    velkora::test::CoreUnderTest core(tmp.path());
    const auto port = core.read_port();
    ASSERT_TRUE(port) << core.stderr_text();
    auto client = server::test_support::WsClient::connect(*port);
    ASSERT_TRUE(client) << client.error();
    // The connection gets the events published after it was subscribed, which is some time after
    // its handshake: a player that appeared before that would go unseen.
    ASSERT_TRUE((*client)->await_subscription());

    const std::string cover = testing::mpris_cover_4x2_url();
    testing::FakeMprisPlayer player("velkoraproc", "Playing", testing::mpris_song("Song", cover), 0);

    std::vector<nlohmann::json> media;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (media.size() < 3) {
        auto text = (*client)->read_text_until(until, "the three media events of the new player");
        ASSERT_TRUE(text) << text.error() << "\n" << core.core_log();
        auto message = nlohmann::json::parse(*text);
        if (message.value("method", "") == "event" &&
            message["params"]["event"].get<std::string>().starts_with("system.media."))
            media.push_back(message["params"]);
    }
    EXPECT_EQ(media[0]["event"], "system.media.changed");
    EXPECT_EQ(media[1]["event"], "system.media.playback_changed");
    EXPECT_EQ(media[2]["event"], "system.media.timeline_changed");
    EXPECT_EQ(media[0]["data"]["title"], "Song");
    EXPECT_EQ(media[0]["data"]["source_app_id"], "velkoraproc");
    EXPECT_EQ(media[0]["data"]["has_artwork"], true);

    (*client)->close();
    core.process.signal(SIGINT);
    EXPECT_EQ(core.process.wait(10s), 0) << core.stderr_text();
}

}  // namespace
}  // namespace velkora::resource::media
