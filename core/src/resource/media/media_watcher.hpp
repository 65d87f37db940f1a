#pragma once
// The media-session watcher: follows the media players on the session bus (MPRIS) from its
// thread "media-watcher", picks the current session (the player that was playing last, else the
// first one found), reads what it plays with its album art, and publishes every reading into a
// `MediaCache`, which sends the media events.
//
// Every change is handled on the watcher's thread, one after another, so readings are published
// in the order they were taken. A timeline keeps the position and time of its last reading until
// the player seeks, changes its status or its track, or reports a new position.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mpris.hpp"
#include "resource/media/media_cache.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::resource::media {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Which player is the current session: the one that started playing last (even when it paused
// since), else the first one found.
class MediaSessionTracker {
public:
    void appeared(const std::string& player);
    void vanished(const std::string& player);
    void set_status(const std::string& player, MediaPlaybackStatus status);
    std::optional<std::string> current() const;

private:
    struct Entry {
        std::string player;
        MediaPlaybackStatus status = MediaPlaybackStatus::stopped;
        std::uint64_t played = 0;  // when it last started playing; 0: never
    };
    std::vector<Entry> entries_;  // in the order found
    std::uint64_t plays_ = 0;
};

// "Playing" and "Paused" as such, anything else (or nothing) as stopped.
MediaPlaybackStatus playback_status_of(const std::optional<std::string>& status);

// A text of the session: trimmed of white space, none when nothing is left.
std::optional<std::string> session_text(const std::optional<std::string>& text);

// The timeline of a track of the given length at the given position, read at `read_at`. Negative
// values and times before 1970 are none.
MediaTimeline mpris_timeline(std::optional<std::int64_t> length_us, std::optional<std::int64_t> position_us,
                             std::chrono::system_clock::time_point read_at);

// The snapshot of a player's reading (the timeline already made), with `art` as its album art.
MediaSessionSnapshot snapshot_of_player(std::string_view player, const platform::MprisPlayerState& state,
                                        const MediaTimeline& timeline, const AlbumArt* art);

// The album art a URL names ("file://", "http://", "https://"), decoded and turned into BGRA;
// none when it cannot be read or decoded. At most 16 MiB are read; a download gives up once
// `cancel` is set.
std::shared_ptr<const AlbumArt> load_album_art(std::string_view url, const std::atomic<bool>* cancel = nullptr);

struct MediaWatcherOptions {
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};

class MediaWatcher {
public:
    // Starts the thread; each publication goes to the sink that `sink` gives at that moment.
    // The error is "spawn media-watcher thread" and the system's text.
    static std::expected<std::unique_ptr<MediaWatcher>, std::string> start(
        MediaCache& cache, std::function<std::shared_ptr<api::EventSink>()> sink, MediaWatcherOptions options = {});
    // Stops the thread and waits for it.
    ~MediaWatcher();
    MediaWatcher(const MediaWatcher&) = delete;
    MediaWatcher& operator=(const MediaWatcher&) = delete;

    struct State;  // shared with the thread

private:
    explicit MediaWatcher(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The core's watcher: the process-wide cache and the media event sink.
std::expected<std::unique_ptr<MediaWatcher>, std::string> start_media_watcher();

}  // namespace velkora::resource::media
