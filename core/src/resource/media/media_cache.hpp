#pragma once
// The last reading of the media session and its album art, as the media watcher stored them,
// and the readers that extensions and effects use. Publishing a reading stores it and sends the
// media events it calls for; before a sink is given, readings are stored and nothing is sent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "resource/effect_services.hpp"
#include "resource/media/media_snapshot.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::resource::media {

class MediaCache {
public:
    // Stores the reading (none: no session), then emits the events it calls for through the sink
    // with no lock held.
    void publish(std::optional<MediaSessionSnapshot> snapshot, std::shared_ptr<const AlbumArt> art,
                 const std::shared_ptr<api::EventSink>& sink);

    std::shared_ptr<const MediaSessionSnapshot> state() const;
    std::shared_ptr<const AlbumArt> album_art() const;
    // Both, as one publication left them.
    std::pair<std::shared_ptr<const MediaSessionSnapshot>, std::shared_ptr<const AlbumArt>> reading() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const MediaSessionSnapshot> snapshot_;
    std::shared_ptr<const AlbumArt> art_;
};

// The process-wide cache that the core's media watcher fills.
MediaCache& media_cache();

// The stored snapshot; none without a session or before the first reading.
std::shared_ptr<const MediaSessionSnapshot> current_media_state();
// The stored album art (BGRA); none when the last reading had none.
std::shared_ptr<const AlbumArt> current_album_art();
// A copy of the stored snapshot with the album art scaled into `artwork`; none without a session.
std::optional<MediaSessionSnapshot> media_session_snapshot(bool has_max_size, std::uint32_t max_size);

// The effect runtime's view of the process-wide cache.
std::shared_ptr<MediaService> media_cache_service();

}  // namespace velkora::resource::media
