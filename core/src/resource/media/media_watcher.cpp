/*
 * Turns changes reported by media players on the session bus into published snapshots. One thread
 * waits in the platform loop, takes the pending changes, applies the whole batch to a map of
 * players and a tracker of play order, and then publishes once for the player the tracker picks.
 * The map and the tracker must hold the same names, and only that thread touches them. Other
 * threads reach it through an atomic stop flag and a waker.
 */
#include "resource/media/media_watcher.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "platform/image_decoder.hpp"
#include "platform/main_loop.hpp"
#include "platform/thread_name.hpp"
#include "platform/url_reader.hpp"
#include "resource/event_sinks.hpp"
#include "util/text.hpp"

namespace velkora::resource::media {

namespace {
constexpr std::string_view kMediaWatcherTarget = "core_lib::resource::media::watcher";
// The limit is on the encoded bytes as read; the decoded pixels can take more memory.
constexpr std::size_t kMaxArtBytes = 16 * 1024 * 1024;
}  // namespace

// ---- the current session -----------------------------------------------------------------------

void MediaSessionTracker::appeared(const std::string& player) {
    // Announcing a known player again changes nothing, so it keeps its place in the order and its
    // play number.
    for (const Entry& e : entries_)
        if (e.player == player) return;
    entries_.push_back({player, MediaPlaybackStatus::stopped, 0});
}

void MediaSessionTracker::vanished(const std::string& player) {
    // The play number goes too: a player that comes back is appended last with 0 until it is seen
    // playing again.
    std::erase_if(entries_, [&](const Entry& e) { return e.player == player; });
}

void MediaSessionTracker::set_status(const std::string& player, MediaPlaybackStatus status) {
    for (Entry& e : entries_) {
        if (e.player != player) continue;
        // Only the step into playing takes a new number, so a repeated "playing" does not move a
        // player ahead. If A starts (1) and B starts (2), another report from A leaves B current;
        // once A pauses and resumes it gets 3 and takes over. Counting begins at 1, which keeps 0
        // free for "never".
        if (status == MediaPlaybackStatus::playing && e.status != MediaPlaybackStatus::playing) e.played = ++plays_;
        e.status = status;
    }
}

std::optional<std::string> MediaSessionTracker::current() const {
    if (entries_.empty()) return std::nullopt;
    const Entry* best = &entries_.front();
    // The strict comparison leaves a tie with the earlier entry. Only players still at 0 can tie,
    // because each start takes a fresh number.
    for (const Entry& e : entries_)
        if (e.played > best->played) best = &e;
    return best->player;
}

// ---- readings ----------------------------------------------------------------------------------

MediaPlaybackStatus playback_status_of(const std::optional<std::string>& status) {
    // An empty optional compares unequal to both words and so ends as stopped. The match is
    // case-sensitive.
    if (status == "Playing") return MediaPlaybackStatus::playing;
    if (status == "Paused") return MediaPlaybackStatus::paused;
    return MediaPlaybackStatus::stopped;
}

std::optional<std::string> session_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The view borrows from the caller's text, so what is left is copied into a string of its own
    // on return.
    std::string_view trimmed = util::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

MediaTimeline mpris_timeline(std::optional<std::int64_t> length_us, std::optional<std::int64_t> position_us,
                             std::chrono::system_clock::time_point read_at) {
    // Microseconds become whole milliseconds, rounded down: 1999 gives 1.
    auto ms = [](std::optional<std::int64_t> us) -> std::optional<std::uint64_t> {
        if (!us || *us < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*us / 1000);
    };
    MediaTimeline t;
    t.start_time_ms = 0;
    t.min_seek_time_ms = 0;
    t.end_time_ms = ms(length_us);
    t.max_seek_time_ms = t.end_time_ms;
    t.position_ms = ms(position_us);
    // With the start fixed at 0 the duration equals the end; an unknown length leaves both unset.
    if (t.end_time_ms && *t.end_time_ms >= *t.start_time_ms) t.duration_ms = *t.end_time_ms - *t.start_time_ms;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(read_at.time_since_epoch()).count();
    // A negative count would wrap to a huge number in the unsigned field, so it is left unset.
    if (since_epoch >= 0) t.last_updated_unix_ms = static_cast<std::uint64_t>(since_epoch);
    return t;
}

// The art is only hashed here. Its pixels reach the cache separately, as the shared pointer that
// Players::publish passes beside the snapshot.
MediaSessionSnapshot snapshot_of_player(std::string_view player, const platform::MprisPlayerState& state,
                                        const MediaTimeline& timeline, const AlbumArt* art) {
    MediaSessionSnapshot s;
    s.timeline = timeline;
    s.duration_ms = timeline.duration_ms;
    s.position_ms = timeline.position_ms;
    s.title = session_text(state.metadata.title);
    s.artist = session_text(state.metadata.artist);
    s.album_title = session_text(state.metadata.album);
    s.album_artist = session_text(state.metadata.album_artist);
    // A name without the prefix leaves the id unset, and a name that is nothing but the prefix
    // gives an empty rest, which session_text turns into none.
    if (player.starts_with(platform::kMprisBusPrefix))
        s.source_app_id = session_text(std::string(player.substr(platform::kMprisBusPrefix.size())));
    s.playback_status = playback_status_of(state.playback_status);
    if (art != nullptr) {
        s.has_artwork = true;
        s.artwork_hash = album_art_hash(*art);
    }
    return s;
}

std::shared_ptr<const AlbumArt> load_album_art(std::string_view url, const std::atomic<bool>* cancel) {
    auto bytes = platform::read_url_bytes(url, kMaxArtBytes, cancel);
    if (!bytes) return nullptr;
    auto image = platform::decode_image_rgba(
        std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    // An image without pixels counts as a failed load, so the snapshot then reports no artwork.
    if (!image || image->width == 0 || image->height == 0) return nullptr;
    auto art = std::make_shared<AlbumArt>();
    art->width = image->width;
    art->height = image->height;
    art->bgra = std::move(image->rgba);
    // Swaps red and blue in place, so no second buffer is needed: 10 20 30 255 becomes 30 20 10
    // 255. The bound i + 3 leaves an incomplete last pixel untouched.
    for (std::size_t i = 0; i + 3 < art->bgra.size(); i += 4) std::swap(art->bgra[i], art->bgra[i + 2]);
    return art;
}

// ---- the watcher -------------------------------------------------------------------------------

struct MediaWatcher::State {
    State(MediaCache& c, std::function<std::shared_ptr<api::EventSink>()> s, MediaWatcherOptions o,
          platform::LoopWaker w)
        : cache(c), sink(std::move(s)), options(std::move(o)), waker(std::move(w)) {}

    // Held by reference, so the cache must outlive the watcher, whose destructor joins the thread.
    MediaCache& cache;
    std::function<std::shared_ptr<api::EventSink>()> sink;
    MediaWatcherOptions options;
    platform::LoopWaker waker;
    // Ends the thread's loop and also serves as the cancel flag while album art is loading.
    std::atomic<bool> stopping{false};
    // Assigned when the thread may already be running; run_media_watcher must therefore not touch
    // this member.
    std::thread thread;
};

namespace {

bool names_property(const std::vector<std::string>& properties, std::string_view name) {
    return std::find(properties.begin(), properties.end(), name) != properties.end();
}

// What the watcher's thread knows of the players on the bus.
class Players {
public:
    Players(MediaWatcher::State& state, platform::MprisConnection& bus) : state_(state), bus_(bus) {}

    void start() {
        // All players found are read before the single publication. If several are already
        // playing, the last one listed gets the highest play number and becomes current.
        for (const std::string& player : bus_.players()) appear(player);
        publish();
    }

    void handle(const std::vector<platform::MprisChange>& changes) {
        // A wake that brings no changes, such as the one for stopping, must not publish the same
        // session again.
        if (changes.empty()) return;
        for (const platform::MprisChange& change : changes) {
            switch (change.kind) {
                case platform::MprisChange::Kind::appeared:
                    appear(change.player);
                    break;
                case platform::MprisChange::Kind::vanished:
                    // Removed from both places, because publish looks up the tracker's choice in
                    // the map and would throw if it were missing.
                    players_.erase(change.player);
                    tracker_.vanished(change.player);
                    break;
                case platform::MprisChange::Kind::properties:
                    // Changes of a player that is not in the map are dropped, since read uses at()
                    // and would throw.
                    if (players_.contains(change.player)) read(change.player, change.properties);
                    break;
                case platform::MprisChange::Kind::seeked:
                    if (auto found = players_.find(change.player); found != players_.end())
                        found->second.anchor(change.position_us, now());
                    break;
            }
        }
        // Publishing after the loop sends the result of the whole batch, not the states in
        // between.
        publish();
    }

    // No session any more (the bus went away).
    void clear() {
        players_.clear();
        tracker_ = {};
        publish();
    }

private:
    struct Player {
        platform::MprisPlayerState state;
        // False until the first read, which makes that read set the anchor even if the player's
        // state equals the default one.
        bool read = false;
        // The timeline's position and when it held.
        std::optional<std::int64_t> position_us;
        std::chrono::system_clock::time_point position_at{};
        // The album art and the URL it came from.
        bool art_loaded = false;
        // Set when the player reports new metadata, even if the URL in it stayed the same.
        bool art_stale = false;
        std::optional<std::string> art_url;
        std::shared_ptr<const AlbumArt> art;

        void anchor(std::optional<std::int64_t> position, std::chrono::system_clock::time_point at) {
            position_us = position;
            position_at = at;
        }
    };

    std::chrono::system_clock::time_point now() const { return state_.options.wall_clock(); }

    void appear(const std::string& player) {
        if (players_.contains(player)) return;
        // The map entry must exist before read looks it up, and the tracker entry before
        // set_status, which ignores names it does not know.
        players_.emplace(player, Player{});
        tracker_.appeared(player);
        read(player, {});
    }

    void read(const std::string& name, const std::vector<std::string>& changed) {
        Player& player = players_.at(name);
        // The whole state is fetched again however little changed. A failed read gives a default
        // state, so the player shows as stopped but stays listed.
        platform::MprisPlayerState next = bus_.read_player(name).value_or(platform::MprisPlayerState{});
        // Compares with the previous reading, so it has to run before player.state is replaced.
        // Any other change, such as the volume, keeps the old position together with its old time.
        const bool moved = !player.read || next.playback_status != player.state.playback_status ||
                           next.metadata != player.state.metadata || names_property(changed, "Position");
        if (names_property(changed, "Metadata")) player.art_stale = true;
        if (moved) player.anchor(next.position_us, now());
        player.state = std::move(next);
        player.read = true;
        tracker_.set_status(name, playback_status_of(player.state.playback_status));
    }

    void publish() {
        const std::optional<std::string> current = tracker_.current();
        if (!current) {
            state_.cache.publish(std::nullopt, nullptr, state_.sink());
            return;
        }
        Player& player = players_.at(*current);
        const std::optional<std::string>& url = player.state.metadata.art_url;
        // A file may be rewritten in place under its name, a download is taken once per URL.
        const bool file = url && util::ascii_lower(url->substr(0, 5)) == "file:";
        // Art is loaded only for the current player, when it is first published or its URL
        // changes, or when a local file was marked stale. A failed load is remembered as well, so
        // it is not tried again at each publication.
        if (!player.art_loaded || player.art_url != url || (player.art_stale && file)) {
            // This holds up the watcher's thread, and later changes wait until it returns; the
            // stop flag lets shutdown cut a download short.
            player.art = url ? load_album_art(*url, &state_.stopping) : nullptr;
            player.art_url = url;
            player.art_loaded = true;
        }
        // Cleared only here, so a player in the background keeps its mark until it becomes
        // current.
        player.art_stale = false;
        // Takes the anchored position, not the one in player.state, which may come from a later
        // read than position_at.
        const MediaTimeline timeline =
            mpris_timeline(player.state.metadata.length_us, player.position_us, player.position_at);
        state_.cache.publish(snapshot_of_player(*current, player.state, timeline, player.art.get()), player.art,
                             state_.sink());
    }

    MediaWatcher::State& state_;
    platform::MprisConnection& bus_;
    std::map<std::string, Player> players_;
    MediaSessionTracker tracker_;
};

void run_media_watcher(MediaWatcher::State& state) {
    // The connection is made on the new thread, so a failure is only logged and
    // MediaWatcher::start still returns a watcher.
    auto bus = platform::MprisConnection::connect();
    if (!bus) {
        VLOG_ERROR(kMediaWatcherTarget, "media watcher thread failed to initialize", {{"err", bus.error()}});
        return;
    }
    Players players(state, **bus);
    players.start();
    platform::LoopSource* sources[] = {bus->get()};
    while (!state.stopping.load()) {
        platform::wait_and_dispatch(state.waker, sources);
        // Checked before taking changes: a lost bus publishes "no session" once and ends the
        // thread, and nothing here reconnects.
        if ((*bus)->broken()) {
            VLOG_WARN(kMediaWatcherTarget, "media watcher lost the session bus");
            players.clear();
            return;
        }
        players.handle((*bus)->take_changes());
    }
}

}  // namespace

MediaWatcher::MediaWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

MediaWatcher::~MediaWatcher() {
    // The flag must be set before the wake. In the other order the thread could wake, still read
    // false and wait again, and the join would hang.
    state_->stopping.store(true);
    state_->waker.wake();
    if (state_->thread.joinable()) state_->thread.join();
}

std::expected<std::unique_ptr<MediaWatcher>, std::string> MediaWatcher::start(
    MediaCache& cache, std::function<std::shared_ptr<api::EventSink>()> sink, MediaWatcherOptions options) {
    auto waker = platform::LoopWaker::create();
    if (!waker) return std::unexpected("spawn media-watcher thread: " + waker.error());
    auto state = std::make_shared<State>(cache, std::move(sink), std::move(options), std::move(*waker));
    // The lambda holds its own reference, so the state lives as long as the thread's function
    // does.
    auto thread = platform::spawn_named_thread("media-watcher", [state] { run_media_watcher(*state); });
    if (!thread) return std::unexpected("spawn media-watcher thread: " + thread.error());
    state->thread = std::move(*thread);
    return std::unique_ptr<MediaWatcher>(new MediaWatcher(std::move(state)));
}

std::expected<std::unique_ptr<MediaWatcher>, std::string> start_media_watcher() {
    return MediaWatcher::start(media_cache(), [] { return media_event_sink(); });
}

}  // namespace velkora::resource::media
