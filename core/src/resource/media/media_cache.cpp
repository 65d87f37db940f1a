/*
 * Stores the latest media reading and its art as a pair under one mutex, and announces what
 * changed. publish() swaps in the new pair, compares the new snapshot with the one it replaced and
 * emits the resulting events; the free functions read the process-wide cache. Snapshots and art
 * are shared as const objects, so readers use them without the lock.
 */
#include "resource/media/media_cache.hpp"

#include <exception>
#include <utility>

#include "api/event_sink.hpp"

namespace velkora::resource::media {

void MediaCache::publish(std::optional<MediaSessionSnapshot> snapshot, std::shared_ptr<const AlbumArt> art,
                         const std::shared_ptr<api::EventSink>& sink) {
    std::shared_ptr<const MediaSessionSnapshot> next =
        snapshot ? std::make_shared<const MediaSessionSnapshot>(std::move(*snapshot)) : nullptr;
    std::shared_ptr<const MediaSessionSnapshot> previous;
    {
        std::lock_guard lock(mutex_);
        // next is copied, not moved, because the comparison and the payload below still need it.
        previous = std::exchange(snapshot_, next);
        art_ = std::move(art);
    }
    // The reading is already stored at this point, so a change that arrives without a sink is not
    // announced later: the next call compares against it.
    if (!sink) return;
    const std::vector<std::string_view> events = media_events_between(previous.get(), next.get());
    if (events.empty()) return;
    // All events of one publication carry the same payload. It stays null when the session has
    // gone or the snapshot cannot be converted to JSON.
    json::Value payload = nullptr;
    if (next) {
        try {
            payload = json::to_value(*next);
        } catch (const std::exception&) {
            payload = nullptr;
        }
    }
    for (std::string_view event : events) (void)sink->emit(event, payload);
}

std::shared_ptr<const MediaSessionSnapshot> MediaCache::state() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::shared_ptr<const AlbumArt> MediaCache::album_art() const {
    std::lock_guard lock(mutex_);
    return art_;
}

// Calling state() and album_art() separately could straddle a publication and pair one track with
// another's art; one lock for both prevents that.
std::pair<std::shared_ptr<const MediaSessionSnapshot>, std::shared_ptr<const AlbumArt>> MediaCache::reading() const {
    std::lock_guard lock(mutex_);
    return {snapshot_, art_};
}

MediaCache& media_cache() {
    // Never destroyed: the watcher may still publish while the process ends.
    static MediaCache* cache = new MediaCache;
    return *cache;
}

std::shared_ptr<const MediaSessionSnapshot> current_media_state() { return media_cache().state(); }

std::shared_ptr<const AlbumArt> current_album_art() { return media_cache().album_art(); }

// Scaling runs after reading() has released the lock, so a large image does not hold up the
// watcher.
std::optional<MediaSessionSnapshot> media_session_snapshot(bool has_max_size, std::uint32_t max_size) {
    auto [snapshot, art] = media_cache().reading();
    if (!snapshot) return std::nullopt;
    return snapshot_with_artwork(*snapshot, art.get(), has_max_size, max_size);
}

namespace {

class CacheMediaService final : public MediaService {
public:
    // The namespace qualifier is needed: without it the name would find this method and recurse
    // without end.
    std::shared_ptr<const AlbumArt> current_album_art() override { return media::current_album_art(); }
};

}  // namespace

std::shared_ptr<MediaService> media_cache_service() { return std::make_shared<CacheMediaService>(); }

}  // namespace velkora::resource::media
