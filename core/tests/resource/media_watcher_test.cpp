// The media watcher on a real session bus: a private dbus-daemon and media players of the test's
// own that speak MPRIS.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "resource/media/media_watcher.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_mpris_player.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::resource::media {
namespace {

using testing::FakeMprisPlayer;
using testing::mpris_song;

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

const std::string kCoverUrl = testing::mpris_cover_4x2_url();

class MediaWatcherOnSessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        auto watcher = MediaWatcher::start(cache_, [sink = sink_] { return sink; });
        ASSERT_TRUE(watcher) << watcher.error();
        watcher_ = std::move(*watcher);
    }

    using Events = std::vector<test::RecordingSink::Event>;

    // The events after the first `from`, once all the events so far satisfy `done` (at most 10 s).
    template <typename Done>
    Events wait_until(std::size_t from, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto all = sink_->events();
            if (done(all) || std::chrono::steady_clock::now() >= deadline)
                return Events(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
            std::this_thread::sleep_for(10ms);
        }
    }
    // The events after the first `from`, once there are at least `count`.
    Events wait_for(std::size_t from, std::size_t count) {
        return wait_until(from, [&](const Events& all) { return all.size() >= from + count; });
    }
    // The events after the first `from`, once the newest one's session is `player` in `status`.
    Events wait_for_session(std::size_t from, const std::string& player, const std::string& status) {
        return wait_until(from, [&](const Events& all) {
            return all.size() > from && all.back().data.is_object() &&
                   all.back().data.value("source_app_id", "") == player &&
                   all.back().data.value("playback_status", "") == status;
        });
    }
    static Names names(const std::vector<test::RecordingSink::Event>& events) {
        Names out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }

    testing::PrivateSessionBus bus_;
    std::optional<testing::ScopedEnv> env_;
    MediaCache cache_;
    std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
    std::unique_ptr<MediaWatcher> watcher_;
};

TEST_F(MediaWatcherOnSessionBus, FollowsAPlayerFromItsStartToItsEnd) {
    auto player = std::make_unique<FakeMprisPlayer>("velkoratest", "Playing", mpris_song("  Song  ", kCoverUrl), 5'000'000);

    // It appears: the three events, in order, with one payload.
    auto events = wait_for(0, 3);
    ASSERT_EQ(names(events), (Names{"system.media.changed", "system.media.playback_changed",
                                    "system.media.timeline_changed"}));
    const nlohmann::json& data = events[0].data;
    EXPECT_EQ(events[1].data, data);
    EXPECT_EQ(events[2].data, data);
    EXPECT_EQ(data["title"], "Song");
    EXPECT_EQ(data["artist"], "A, B");
    EXPECT_EQ(data["album_title"], "Album");
    EXPECT_EQ(data["album_artist"], nullptr);
    EXPECT_EQ(data["source_app_id"], "velkoratest");
    EXPECT_EQ(data["playback_status"], "playing");
    EXPECT_EQ(data["duration_ms"], 180000);
    EXPECT_EQ(data["position_ms"], 5000);
    EXPECT_EQ(data["has_artwork"], true);
    EXPECT_FALSE(data.contains("artwork"));
    EXPECT_EQ(data["timeline"]["end_time_ms"], 180000);
    EXPECT_TRUE(data["timeline"]["last_updated_unix_ms"].is_number_unsigned());

    // The art, decoded from the 4 x 2 PNG into BGRA, and scaled for the snapshot readers.
    auto art = cache_.album_art();
    ASSERT_TRUE(art);
    EXPECT_EQ(art->width, 4u);
    EXPECT_EQ(art->height, 2u);
    EXPECT_EQ(art->bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255,
                                                     0, 0, 0, 255, 0x33, 0x22, 0x11, 255, 0, 255, 255, 255, 255, 0, 255,
                                                     0x80}));
    auto snapshot = snapshot_with_artwork(*cache_.state(), art.get(), false, 0);
    ASSERT_TRUE(snapshot.artwork);
    EXPECT_EQ(snapshot.artwork->pixels, (std::vector<std::uint32_t>{0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x000000,
                                                                     0x112233, 0xffff00, 0xff00ff}));
    EXPECT_EQ(snapshot_with_artwork(*cache_.state(), art.get(), true, 1).artwork->pixels,
              std::vector<std::uint32_t>{0xffff00});

    // A repeat with nothing new sends nothing; the next change comes after it.
    player->nudge();
    player->set_status("Paused");
    events = wait_for(3, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, "system.media.playback_changed");
    for (const auto& e : events) EXPECT_NE(e.name, "system.media.changed");
    EXPECT_EQ(events[0].data["playback_status"], "paused");

    // A seek moves the timeline only.
    std::size_t seen = sink_->events().size();
    player->seek(90'000'000);
    events = wait_for(seen, 1);
    ASSERT_EQ(names(events), Names{"system.media.timeline_changed"});
    EXPECT_EQ(events[0].data["position_ms"], 90000);

    // A new title (and no art any more).
    seen = sink_->events().size();
    player->set_metadata(mpris_song("Next", std::nullopt));
    events = wait_for(seen, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, "system.media.changed");
    EXPECT_EQ(events[0].data["title"], "Next");
    EXPECT_EQ(events[0].data["has_artwork"], false);
    EXPECT_EQ(cache_.album_art(), nullptr);

    // It goes away: the three events with null.
    seen = sink_->events().size();
    player.reset();
    events = wait_for(seen, 3);
    ASSERT_EQ(names(events), (Names{"system.media.changed", "system.media.playback_changed",
                                    "system.media.timeline_changed"}));
    for (const auto& e : events) EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(cache_.state(), nullptr);
}

TEST_F(MediaWatcherOnSessionBus, TheSessionIsThePlayerThatStartedPlayingLast) {
    FakeMprisPlayer first("first", "Paused", mpris_song("One", std::nullopt), 0);
    auto events = wait_for(0, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data["source_app_id"], "first");

    // The player that appears paused and then plays becomes the session, in one or more steps
    // (its appearance and its start may be published apart).
    std::size_t seen = sink_->events().size();
    auto second = std::make_unique<FakeMprisPlayer>("second", "Paused", mpris_song("Two", std::nullopt), 0);
    second->set_status("Playing");
    events = wait_for_session(seen, "second", "playing");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().data["source_app_id"], "second");
    EXPECT_EQ(events.back().data["title"], "Two");

    seen = sink_->events().size();
    second.reset();
    events = wait_for_session(seen, "first", "paused");
    // Events of the second player's start that were still on their way when `seen` was taken.
    std::erase_if(events, [](const test::RecordingSink::Event& e) {
        return e.data.is_object() && e.data.value("source_app_id", "") == "second";
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, "system.media.changed");
    EXPECT_EQ(events[0].data["source_app_id"], "first");
}

TEST(MediaWatcherWithoutBus, LogsThatItCouldNotStartAndSendsNothing) {
    test::LogCapture logs;
    test::TempDir dir;
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    MediaCache cache;
    auto sink = std::make_shared<test::RecordingSink>();
    auto watcher = MediaWatcher::start(cache, [sink] { return sink; });
    ASSERT_TRUE(watcher);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.with_message("media watcher thread failed to initialize").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto failed = logs.with_message("media watcher thread failed to initialize");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_FALSE(failed[0]["err"].get<std::string>().empty());
    watcher->reset();
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(cache.state(), nullptr);
}

}  // namespace
}  // namespace velkora::resource::media
