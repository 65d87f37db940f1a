/*
 * Checks the media code without a session bus: each test builds its readings by hand and compares
 * what comes out. A reading passes from the player values through text, timeline and status
 * conversion into a snapshot, and publishing that to a cache compares it with the stored one and
 * sends an event for each part that changed. Pixels travel beside the snapshot, which carries only
 * a flag and a hash for them, until a reader asks for a copy with scaled artwork. The tests use
 * caches and trackers of their own, except the one for the process-wide readers, which publishes
 * to the shared cache and has to leave it empty.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resource/media/media_cache.hpp"
#include "resource/media/media_watcher.hpp"
#include "support/recording_sink.hpp"

namespace velkora::resource::media {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The baseline reading that the tests alter one field at a time. Its top-level duration and
// position repeat the values of the timeline, so a test that changes just one of the two places
// makes them disagree on purpose. Artwork flag and hash stay at their defaults.
MediaSessionSnapshot playing_song() {
    MediaSessionSnapshot s;
    s.title = "Song";
    s.artist = "Band";
    s.album_title = "Album";
    s.source_app_id = "player";
    s.playback_status = MediaPlaybackStatus::playing;
    s.timeline = MediaTimeline{0, 200000, 0, 200000, 1000, 200000, 1700000000000};
    s.duration_ms = 200000;
    s.position_ms = 1000;
    return s;
}

// Pixel (x, y) holds x in its bytes 0 and 2 and y in byte 1, so a packed value tells where it was
// sampled.
AlbumArt numbered_art(std::uint32_t width, std::uint32_t height) {
    // Rows are appended from the top, four bytes to a pixel, so the buffer ends up with width *
    // height * 4 bytes. The fourth byte is a constant 0xff, which the packed values don't contain.
    AlbumArt art{width, height, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            art.bgra.insert(art.bgra.end(), {static_cast<std::uint8_t>(x & 0xff), static_cast<std::uint8_t>(y & 0xff),
                                             static_cast<std::uint8_t>(x >> 8), 0xff});
    return art;
}

// The number scaling must give for the pixel numbered_art made at (x, y): byte 0 lands in the low
// bits and byte 2 in bits 16 to 23. For (300, 150), 300 is 0x12c, so the result is 0x2c | 0x96 <<
// 8 | 0x01 << 16 = 0x01962c. Columns above 255 stay distinguishable through byte 2, while rows
// repeat after 256.
std::uint32_t packed(std::uint32_t x, std::uint32_t y) { return (x & 0xff) | (y & 0xff) << 8 | (x >> 8) << 16; }

// Every case gets a fresh cache and two publishes: the previous reading silently, then the next
// one with a sink. The table shows which fields belong to which event: the status to
// playback_changed, the nested timeline to timeline_changed, and texts, source and artwork flag or
// hash to changed. A session that starts or ends counts as a change of all three.
TEST(MediaEvents, ANewReadingSendsTheEventsItsChangesCallFor) {
    struct Case {
        const char* what;
        std::optional<MediaSessionSnapshot> previous;
        std::function<void(MediaSessionSnapshot&)> change;  // empty: the next reading is no session
        Names events;
    };
    // Not the same as an empty function: this one leaves the reading untouched but still produces
    // a next reading, while an empty one means that the session is gone.
    auto same = [](MediaSessionSnapshot&) {};
    const Case cases[] = {
        {"a session starts", std::nullopt, same,
         {"system.media.changed", "system.media.playback_changed", "system.media.timeline_changed"}},
        {"the session closes", playing_song(), {},
         {"system.media.changed", "system.media.playback_changed", "system.media.timeline_changed"}},
        {"a repeat with identical values", playing_song(), same, {}},
        {"only the position moves", playing_song(),
         [](MediaSessionSnapshot& s) { s.timeline.position_ms = 5000; }, {"system.media.timeline_changed"}},
        {"only the last update moves", playing_song(),
         [](MediaSessionSnapshot& s) { s.timeline.last_updated_unix_ms = 1700000001000; },
         {"system.media.timeline_changed"}},
        {"the player pauses", playing_song(),
         [](MediaSessionSnapshot& s) { s.playback_status = MediaPlaybackStatus::paused; },
         {"system.media.playback_changed"}},
        {"new cover art", playing_song(), [](MediaSessionSnapshot& s) { s.artwork_hash = 42; },
         {"system.media.changed"}},
        {"art appears", playing_song(), [](MediaSessionSnapshot& s) { s.has_artwork = true; }, {"system.media.changed"}},
        {"the album artist is given", playing_song(), [](MediaSessionSnapshot& s) { s.album_artist = "Various"; },
         {"system.media.changed"}},
        {"another player with the same song", playing_song(),
         [](MediaSessionSnapshot& s) { s.source_app_id = "other"; }, {"system.media.changed"}},
        {"only the top-level copies differ", playing_song(),
         [](MediaSessionSnapshot& s) {
             // The timeline event depends on the nested timeline, not on these two copies, so
             // changing them alone sends nothing. The state check further down still expects the
             // cache to hold the new reading.
             s.duration_ms.reset();
             s.position_ms = 7;
         },
         {}},
        {"a new track", playing_song(),
         [](MediaSessionSnapshot& s) {
             // Two of the three parts change at once. The status stays at playing, so the playback
             // event is left out and the other two keep their usual order.
             s.title = "Next";
             s.timeline.position_ms = 0;
         },
         {"system.media.changed", "system.media.timeline_changed"}},
    };
    for (const Case& c : cases) {
        MediaCache cache;
        auto sink = std::make_shared<test::RecordingSink>();
        // A null sink stores the reading without sending anything, so the names recorded later
        // belong to the second publish alone.
        if (c.previous) cache.publish(c.previous, nullptr, nullptr);
        std::optional<MediaSessionSnapshot> next;
        if (c.change) {
            // The case of a starting session has no previous reading to alter, so its next one is
            // built from the baseline song.
            next = c.previous.value_or(playing_song());
            c.change(*next);
        }
        cache.publish(next, nullptr, sink);
        // Both sides are vectors, so this checks the order of the events as well as which ones
        // were sent.
        EXPECT_EQ(sink->names(), c.events) << c.what;
        // Each event carries the complete new snapshot, whichever part changed, or null once the
        // session has ended. A receiver of any one of them therefore needs no other event to know
        // the state.
        for (const auto& event : sink->events())
            EXPECT_EQ(event.data, next ? velkora::json::to_value(*next) : nlohmann::json(nullptr)) << c.what;
        if (next)
            EXPECT_EQ(*cache.state(), *next) << c.what;
        else
            EXPECT_EQ(cache.state(), nullptr) << c.what;
    }

    // No session before and after: nothing.
    MediaCache cache;
    auto sink = std::make_shared<test::RecordingSink>();
    cache.publish(std::nullopt, nullptr, sink);
    EXPECT_TRUE(sink->events().empty());
}

// The first reading arrives while there is no sink and is only stored. A sink given later gets
// differences from that stored reading, not a replay of it, so repeating the same song sends
// nothing.
TEST(MediaEvents, ReadingsBeforeASinkAreStoredAndNotReplayed) {
    MediaCache cache;
    auto art = std::make_shared<const AlbumArt>(numbered_art(2, 2));
    cache.publish(playing_song(), art, nullptr);
    // This compares the pointers: the cache hands out the very object it was given, not a copy of
    // the pixels.
    EXPECT_EQ(cache.album_art(), art);

    auto sink = std::make_shared<test::RecordingSink>();
    cache.publish(playing_song(), art, sink);
    EXPECT_TRUE(sink->events().empty());
    auto paused = playing_song();
    paused.playback_status = MediaPlaybackStatus::paused;
    // The art pointer goes from set to null here, yet no changed event follows, because the
    // artwork flag and hash inside the snapshot are the same as before. The cache nevertheless
    // drops the old art along with the old reading.
    cache.publish(paused, nullptr, sink);
    EXPECT_EQ(sink->names(), Names{"system.media.playback_changed"});
    EXPECT_EQ(cache.album_art(), nullptr);
}

TEST(MediaSnapshotJson, WritesTheKeysWithNullsAndLeavesOutTheHash) {
    MediaSessionSnapshot s = playing_song();
    s.artist.reset();
    s.timeline.end_time_ms.reset();
    // A value other than the default, so that its absence from the expected object shows that the
    // hash is never written out.
    s.artwork_hash = 99;
    // Absent optionals appear as null instead of losing their key. The artwork key is the
    // exception: it is missing altogether while the snapshot has no artwork.
    const nlohmann::json expected = {
        {"title", "Song"},
        {"artist", nullptr},
        {"album_title", "Album"},
        {"album_artist", nullptr},
        {"source_app_id", "player"},
        {"playback_status", "playing"},
        {"duration_ms", 200000},
        {"position_ms", 1000},
        {"has_artwork", false},
        {"timeline",
         {{"start_time_ms", 0},
          {"end_time_ms", nullptr},
          {"min_seek_time_ms", 0},
          {"max_seek_time_ms", 200000},
          {"position_ms", 1000},
          {"duration_ms", 200000},
          {"last_updated_unix_ms", 1700000000000}}},
    };
    EXPECT_EQ(velkora::json::to_value(s), expected);
    // Comparing JSON objects ignores the order in which keys were written, so the text is checked
    // separately. The two positions agree only if title is the first key; sorted by name,
    // album_artist would come before it.
    EXPECT_EQ(velkora::json::to_pretty(s).find("\"title\""), velkora::json::to_pretty(s).find('"'));  // declared order

    // Pixels are written as plain numbers, row by row, so 0x112233 appears in the JSON as 1122867.
    s.artwork = MediaArtwork{2, 1, {0x112233, 0xffffff}};
    s.has_artwork = true;
    auto with_art = velkora::json::to_value(s);
    EXPECT_EQ(with_art["artwork"], (nlohmann::json{{"width", 2}, {"height", 1}, {"pixels", {0x112233, 0xffffff}}}));
    EXPECT_EQ(with_art["has_artwork"], true);
}

// The longer side is reduced to the bound and the other side follows in proportion, rounded but at
// least 1. Art that already fits is not enlarged.
TEST(AlbumArtScaling, KeepsTheLongerSideWithinTheBoundAndSamplesNearest) {
    struct Case {
        std::uint32_t width, height;
        // Without a maximum of the caller's own the bound is 192, and the 0 in max is no limit:
        // 600 x 300 becomes 192 x 96.
        bool has_max;
        std::uint32_t max;
        std::uint32_t out_width, out_height;
    };
    // The case 1000 x 3 with a bound of 10 shows the lower limit: the height would be 0.03 and
    // round to 0, but an image needs at least one row, so it becomes 10 x 1.
    const Case cases[] = {
        {600, 300, false, 0, 192, 96},  {100, 50, false, 0, 100, 50}, {500, 500, true, 64, 64, 64},
        {600, 300, true, 1, 1, 1},      {300, 600, true, 100, 50, 100}, {1, 1, true, 64, 1, 1},
        {1000, 3, true, 10, 10, 1},     {192, 192, false, 0, 192, 192},
    };
    for (const Case& c : cases) {
        auto scaled = scale_album_art(numbered_art(c.width, c.height), c.has_max, c.max);
        EXPECT_EQ(scaled.width, c.out_width) << c.width << "x" << c.height;
        EXPECT_EQ(scaled.height, c.out_height) << c.width << "x" << c.height;
        EXPECT_EQ(scaled.pixels.size(), std::size_t{c.out_width} * c.out_height);
    }

    // One pixel of 600 x 300: column round(0.5 * 599) = 300, row round(0.5 * 299) = 150.
    EXPECT_EQ(scale_album_art(numbered_art(600, 300), true, 1).pixels, std::vector<std::uint32_t>{packed(300, 150)});
    // 4 x 2 of 100 x 50: columns round(0.125, 0.375, 0.625, 0.875 * 99), rows round(0.25, 0.75 * 49).
    auto grid = scale_album_art(numbered_art(100, 50), true, 4);
    ASSERT_EQ(grid.pixels.size(), 8u);
    // The columns come to 12.375, 37.125, 61.875 and 86.625, the rows to 12.25 and 36.75. Those
    // that round up, such as 61.875 to 62, would fail if the position were cut off instead of
    // rounded.
    EXPECT_EQ(grid.pixels, (std::vector<std::uint32_t>{packed(12, 12), packed(37, 12), packed(62, 12), packed(87, 12),
                                                       packed(12, 37), packed(37, 37), packed(62, 37), packed(87, 37)}));
    // Unscaled art keeps every pixel (centres of n cells map onto 0..n-1).
    auto same = scale_album_art(numbered_art(3, 2), false, 0);
    // For three columns the positions are 0.33, 1 and 1.67, which round to 0, 1 and 2; for two
    // rows they are 0.25 and 0.75, which give 0 and 1.
    EXPECT_EQ(same.pixels, (std::vector<std::uint32_t>{packed(0, 0), packed(1, 0), packed(2, 0), packed(0, 1),
                                                       packed(1, 1), packed(2, 1)}));

    // Bytes missing at the end read as 0.
    AlbumArt short_art = numbered_art(2, 2);
    // Ten bytes are two whole pixels and half of a third. That third pixel is (0, 1), whose byte 1
    // is still there and holds 1, yet the expected value is 0 and not 0x100: a pixel lacking one
    // of its colour bytes comes out as 0 entirely.
    short_art.bgra.resize(10);  // the third pixel lacks its byte 2
    EXPECT_EQ(scale_album_art(short_art, false, 0).pixels, (std::vector<std::uint32_t>{packed(0, 0), packed(1, 0), 0, 0}));
}

// The flag in the copy follows the art passed in, not the flag of the stored snapshot. Both
// directions are tried: a stored true becomes false without art, and a stored false becomes true
// with it.
TEST(AlbumArtScaling, TheSnapshotCopyTakesItsArtworkFromTheArtFound) {
    MediaSessionSnapshot stored = playing_song();
    stored.has_artwork = true;
    auto copy = snapshot_with_artwork(stored, nullptr, false, 0);
    EXPECT_FALSE(copy.has_artwork);
    EXPECT_FALSE(velkora::json::to_value(copy).contains("artwork"));

    // Art with no pixels is treated like no art, so a reader never gets the flag without an image
    // to go with it.
    AlbumArt empty{0, 0, {}};
    EXPECT_FALSE(snapshot_with_artwork(stored, &empty, false, 0).has_artwork);

    AlbumArt art = numbered_art(600, 300);
    copy = snapshot_with_artwork(playing_song(), &art, false, 0);
    EXPECT_TRUE(copy.has_artwork);
    ASSERT_TRUE(copy.artwork);
    EXPECT_EQ(copy.artwork->width, 192u);
    EXPECT_EQ(copy.title, "Song");
}

// The fixed numbers pin the exact input of the hash; feeding the sizes in another order or width
// would change them. The hash decides whether new cover art is announced.
TEST(AlbumArtHash, IsSipHash13OverTheSizesAndThePixels) {
    EXPECT_EQ(album_art_hash(AlbumArt{1, 1, {1, 2, 3, 4}}), 0xc3036c19d779872dull);
    AlbumArt art{4, 2, {}};
    for (int i = 0; i < 32; ++i) art.bgra.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(album_art_hash(art), 0x743ab7cc4813d473ull);
    // The same 32 bytes with width and height swapped. They must hash differently, which they do
    // only because the sizes are hashed too.
    AlbumArt turned{2, 4, art.bgra};
    EXPECT_NE(album_art_hash(turned), album_art_hash(art));
}

// Trimming covers Unicode white space as well, here the ideographic space and the no-break space.
// White space inside a text stays, and a text with nothing left counts as absent.
TEST(MediaReadings, TextsAreTrimmedAndEmptyOnesAreAbsent) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"Song", "Song"},       {"  Song \t", "Song"}, {"   ", std::nullopt},        {"", std::nullopt},
        {"\u3000\u00a0", std::nullopt}, {"a b", "a b"}, {std::nullopt, std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(session_text(text), expected) << text.value_or("(none)");
}

// MPRIS gives length and position in microseconds and the timeline holds milliseconds, with the
// rest cut off: 200'000'999 becomes 200000. The length fills the end, the seek limit and the
// duration together.
TEST(MediaReadings, TimelineValuesThatAreNegativeOrBefore1970AreAbsent) {
    const auto at = std::chrono::system_clock::time_point(1700000000123ms);
    MediaTimeline t = mpris_timeline(200'000'999, 61'500'000, at);
    EXPECT_EQ(t, (MediaTimeline{0, 200000, 0, 200000, 61500, 200000, 1700000000123}));

    // The sign has to be looked at before the division: -1 / 1000 is 0 in C++, which would pass
    // for a real position or length of zero.
    t = mpris_timeline(-1, -5, at);
    EXPECT_EQ(t.end_time_ms, std::nullopt);
    EXPECT_EQ(t.max_seek_time_ms, std::nullopt);
    EXPECT_EQ(t.duration_ms, std::nullopt);
    EXPECT_EQ(t.position_ms, std::nullopt);

    t = mpris_timeline(std::nullopt, std::nullopt, std::chrono::system_clock::time_point(-1ms));
    EXPECT_EQ(t.last_updated_unix_ms, std::nullopt);
    // The epoch itself is a valid time and gives 0, which is different from absent.
    EXPECT_EQ(mpris_timeline(0, 0, std::chrono::system_clock::time_point{}).last_updated_unix_ms, 0u);
}

TEST(MediaReadings, APlayerReadingBecomesASnapshot) {
    platform::MprisPlayerState state;
    state.playback_status = "Paused";
    state.metadata.title = "  Song  ";
    state.metadata.artist = "A, B";
    state.metadata.album = " ";
    state.metadata.album_artist = "Various";
    // The negative length makes the duration absent without affecting the position, where 4000
    // microseconds become the 4 expected below.
    const MediaTimeline timeline = mpris_timeline(-3, 4000, std::chrono::system_clock::time_point(1000ms));
    AlbumArt art{1, 1, {1, 2, 3, 4}};

    // The source is the bus name without its common MPRIS prefix; the instance suffix stays, so
    // two instances of one player remain distinct sources.
    auto s = snapshot_of_player("org.mpris.MediaPlayer2.vlc.instance42", state, timeline, &art);
    EXPECT_EQ(s.title, "Song");
    EXPECT_EQ(s.artist, "A, B");
    EXPECT_EQ(s.album_title, std::nullopt);
    EXPECT_EQ(s.album_artist, "Various");
    EXPECT_EQ(s.source_app_id, "vlc.instance42");
    EXPECT_EQ(s.playback_status, MediaPlaybackStatus::paused);
    EXPECT_EQ(s.duration_ms, std::nullopt);
    EXPECT_EQ(s.position_ms, 4u);
    EXPECT_EQ(s.timeline, timeline);
    EXPECT_TRUE(s.has_artwork);
    EXPECT_EQ(s.artwork_hash, 0xc3036c19d779872dull);
    // The snapshot of a player records only that there is art and its hash. Pixels are added
    // later, to a reader's copy, which keeps them out of the events.
    EXPECT_FALSE(s.artwork);

    EXPECT_FALSE(snapshot_of_player("org.mpris.MediaPlayer2.vlc", state, timeline, nullptr).has_artwork);

    // The status is matched with exact case, and whatever is unknown or missing counts as stopped.
    const std::pair<std::optional<std::string>, MediaPlaybackStatus> statuses[] = {
        {"Playing", MediaPlaybackStatus::playing}, {"Paused", MediaPlaybackStatus::paused},
        {"Stopped", MediaPlaybackStatus::stopped}, {"playing", MediaPlaybackStatus::stopped},
        {"Changing", MediaPlaybackStatus::stopped}, {std::nullopt, MediaPlaybackStatus::stopped}};
    for (const auto& [status, expected] : statuses) EXPECT_EQ(playback_status_of(status), expected);
}

TEST(MediaSessions, TheCurrentSessionIsTheLastOnePlayingElseTheFirstFound) {
    MediaSessionTracker tracker;
    EXPECT_EQ(tracker.current(), std::nullopt);
    tracker.appeared("a");
    tracker.appeared("b");
    // Reporting a known player again must not add it twice or move it: a is still the first one
    // found.
    tracker.appeared("a");
    EXPECT_EQ(tracker.current(), "a");
    tracker.set_status("b", MediaPlaybackStatus::playing);
    EXPECT_EQ(tracker.current(), "b");
    tracker.set_status("b", MediaPlaybackStatus::paused);  // paused, it stays the session
    EXPECT_EQ(tracker.current(), "b");
    tracker.set_status("a", MediaPlaybackStatus::playing);
    EXPECT_EQ(tracker.current(), "a");
    tracker.set_status("b", MediaPlaybackStatus::playing);
    // Only a change into playing makes a player the latest. Player a has been playing since before
    // b started again, so this repeat leaves b in front.
    tracker.set_status("a", MediaPlaybackStatus::playing);  // still playing: not a new start
    EXPECT_EQ(tracker.current(), "b");
    tracker.vanished("b");
    EXPECT_EQ(tracker.current(), "a");
    tracker.vanished("a");
    EXPECT_EQ(tracker.current(), std::nullopt);
}

// These readers take no cache argument and all look at the one shared by the process, so each
// publish here replaces what the previous one left.
TEST(MediaReaders, ServeTheProcessWideReading) {
    auto art = std::make_shared<const AlbumArt>(numbered_art(500, 500));
    media_cache().publish(playing_song(), art, nullptr);
    EXPECT_EQ(*current_media_state(), playing_song());
    EXPECT_EQ(current_album_art(), art);
    EXPECT_EQ(media_cache_service()->current_album_art(), art);
    auto snapshot = media_session_snapshot(true, 64);
    ASSERT_TRUE(snapshot && snapshot->artwork);
    EXPECT_EQ(snapshot->artwork->width, 64u);
    EXPECT_TRUE(snapshot->has_artwork);
    // The stored art is 500 x 500 and stays so; each call scales its own copy, to 64 above and to
    // the default bound of 192 here.
    EXPECT_EQ(media_session_snapshot(false, 0)->artwork->width, 192u);

    media_cache().publish(playing_song(), nullptr, nullptr);
    EXPECT_FALSE(media_session_snapshot(false, 0)->has_artwork);
    // Besides checking the readers without a session, this empties the shared cache, so that a
    // later test in the same process doesn't find this song.
    media_cache().publish(std::nullopt, nullptr, nullptr);
    EXPECT_EQ(media_session_snapshot(false, 0), std::nullopt);
    EXPECT_EQ(current_media_state(), nullptr);
}

}  // namespace
}  // namespace velkora::resource::media
