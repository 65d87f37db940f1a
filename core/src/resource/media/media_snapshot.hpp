#pragma once
// One reading of the current media session, its JSON form (the payload of the media events and
// of the media readers), the rule that decides which media events a new reading sends, and the
// scaled album art that extensions receive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "resource/effect_services.hpp"

namespace velkora::resource::media {

inline constexpr std::string_view kMediaChanged = "system.media.changed";
inline constexpr std::string_view kMediaPlaybackChanged = "system.media.playback_changed";
inline constexpr std::string_view kMediaTimelineChanged = "system.media.timeline_changed";

enum class MediaPlaybackStatus { playing, paused, stopped };

struct MediaTimeline {
    std::optional<std::uint64_t> start_time_ms;
    std::optional<std::uint64_t> end_time_ms;
    std::optional<std::uint64_t> min_seek_time_ms;
    std::optional<std::uint64_t> max_seek_time_ms;
    std::optional<std::uint64_t> position_ms;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> last_updated_unix_ms;

    bool operator==(const MediaTimeline&) const = default;
};

// Album art as extensions receive it: one value per pixel, row by row, packed from the first
// three bytes of the source pixel as b0 | b1 << 8 | b2 << 16 (0xRRGGBB for BGRA pixels).
struct MediaArtwork {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    bool operator==(const MediaArtwork&) const = default;
};

struct MediaSessionSnapshot {
    std::optional<std::uint64_t> duration_ms;  // the timeline's duration
    std::optional<std::uint64_t> position_ms;  // the timeline's position
    std::optional<std::uint64_t> artwork_hash;  // tells a change of the album art; never written out
    MediaTimeline timeline;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album_title;
    std::optional<std::string> album_artist;
    std::optional<std::string> source_app_id;
    std::optional<MediaArtwork> artwork;  // filled only by `media_session_snapshot`
    bool has_artwork = false;
    MediaPlaybackStatus playback_status = MediaPlaybackStatus::stopped;

    bool operator==(const MediaSessionSnapshot&) const = default;
};

// The events a new reading sends after the previous one (none meaning no session), in their
// fixed order: changed (texts, art), playback_changed (status), timeline_changed (any timeline
// value). A session that appears or goes away sends all three.
std::vector<std::string_view> media_events_between(const MediaSessionSnapshot* previous,
                                                   const MediaSessionSnapshot* next);

// SipHash-1-3 with zero keys over width and height (4 bytes each), the byte count (8 bytes), all
// little-endian, then the pixel bytes.
std::uint64_t album_art_hash(const AlbumArt& art);

// The art scaled so that its longer side is at most the bound (max(max_size, 1) when given, else
// 192), never enlarged, sampled nearest onto the source index range.
MediaArtwork scale_album_art(const AlbumArt& art, bool has_max_size, std::uint32_t max_size);

// A copy of the snapshot with the artwork and has_artwork taken from `art` (none, or empty art,
// gives no artwork and has_artwork false).
MediaSessionSnapshot snapshot_with_artwork(const MediaSessionSnapshot& snapshot, const AlbumArt* art,
                                           bool has_max_size, std::uint32_t max_size);

}  // namespace velkora::resource::media

namespace velkora::json {

template <>
inline constexpr auto variants<resource::media::MediaPlaybackStatus> =
    enumeration<resource::media::MediaPlaybackStatus>({{"playing", resource::media::MediaPlaybackStatus::playing},
                                                       {"paused", resource::media::MediaPlaybackStatus::paused},
                                                       {"stopped", resource::media::MediaPlaybackStatus::stopped}});

template <>
inline constexpr auto schema<resource::media::MediaTimeline> = record(
    "MediaTimeline",
    optional("start_time_ms", &resource::media::MediaTimeline::start_time_ms).write_null(),
    optional("end_time_ms", &resource::media::MediaTimeline::end_time_ms).write_null(),
    optional("min_seek_time_ms", &resource::media::MediaTimeline::min_seek_time_ms).write_null(),
    optional("max_seek_time_ms", &resource::media::MediaTimeline::max_seek_time_ms).write_null(),
    optional("position_ms", &resource::media::MediaTimeline::position_ms).write_null(),
    optional("duration_ms", &resource::media::MediaTimeline::duration_ms).write_null(),
    optional("last_updated_unix_ms", &resource::media::MediaTimeline::last_updated_unix_ms).write_null());

template <>
inline constexpr auto schema<resource::media::MediaArtwork> = record(
    "MediaArtwork",
    required("width", &resource::media::MediaArtwork::width),
    required("height", &resource::media::MediaArtwork::height),
    required("pixels", &resource::media::MediaArtwork::pixels));

template <>
inline constexpr auto schema<resource::media::MediaSessionSnapshot> = record(
    "MediaSessionSnapshot",
    optional("title", &resource::media::MediaSessionSnapshot::title).write_null(),
    optional("artist", &resource::media::MediaSessionSnapshot::artist).write_null(),
    optional("album_title", &resource::media::MediaSessionSnapshot::album_title).write_null(),
    optional("album_artist", &resource::media::MediaSessionSnapshot::album_artist).write_null(),
    optional("source_app_id", &resource::media::MediaSessionSnapshot::source_app_id).write_null(),
    required("playback_status", &resource::media::MediaSessionSnapshot::playback_status),
    optional("duration_ms", &resource::media::MediaSessionSnapshot::duration_ms).write_null(),
    optional("position_ms", &resource::media::MediaSessionSnapshot::position_ms).write_null(),
    required("has_artwork", &resource::media::MediaSessionSnapshot::has_artwork),
    optional("artwork", &resource::media::MediaSessionSnapshot::artwork),
    required("timeline", &resource::media::MediaSessionSnapshot::timeline));

}  // namespace velkora::json
