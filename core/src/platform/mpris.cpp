/*
 * Three match handlers turn the signals on a session-bus connection into MprisChange records,
 * which wait in one vector until take_changes empties it. Signals name their sender by its unique
 * bus name, so the owners map, filled by players() and by NameOwnerChanged, translates that into
 * player names. A sender missing from the map yields no change, so players() has to run before
 * players that were already present are heard. prepare and dispatch tie the connection to the poll
 * loop, and a bus error in either ends its use for good.
 */
#include "platform/mpris.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

namespace velkora::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr auto kCallTimeout = std::chrono::seconds(2);

using VariantMap = std::map<std::string, sdbus::Variant>;

// The name must go on past the final dot: "org.mpris.MediaPlayer2.foo" counts, the bare
// "org.mpris.MediaPlayer2" does not, although the arg0namespace match in connect lets it through.
bool is_player(std::string_view name) { return name.starts_with(kMprisBusPrefix) && name.size() > kMprisBusPrefix.size(); }

// Reads one value of the given D-Bus type; missing when the variant holds another.
template <class T>
std::optional<T> value_of(const sdbus::Variant& v) {
    try {
        if (v.containsValueOfType<T>()) return v.get<T>();
    } catch (const sdbus::Error&) {
    }
    return std::nullopt;
}

// Tries a string, then an object path (track ids come as either), then a list. The list ["A", "B"]
// gives "A, B"; an empty list gives an empty text, not a missing one.
std::optional<std::string> text_of(const sdbus::Variant& v) {
    if (auto s = value_of<std::string>(v)) return s;
    if (auto path = value_of<sdbus::ObjectPath>(v)) return std::string(*path);
    if (auto list = value_of<std::vector<std::string>>(v)) {
        std::string joined;
        for (const std::string& item : *list) {
            if (!joined.empty()) joined += ", ";
            joined += item;
        }
        return joined;
    }
    return std::nullopt;
}

// Players differ in the number type they send, so the wider and narrower integers and doubles are
// tried in turn.
std::optional<std::int64_t> integer_of(const sdbus::Variant& v) {
    if (auto x = value_of<std::int64_t>(v)) return x;
    // Values above INT64_MAX are clamped to it, since a plain cast would turn them negative.
    if (auto t = value_of<std::uint64_t>(v))
        return static_cast<std::int64_t>(std::min<std::uint64_t>(*t, static_cast<std::uint64_t>(INT64_MAX)));
    if (auto i = value_of<std::int32_t>(v)) return *i;
    if (auto u = value_of<std::uint32_t>(v)) return *u;
    // The range check comes before the cast because converting an out-of-range double is
    // undefined. NaN fails both comparisons and ends as missing; 2.9 becomes 2.
    if (auto d = value_of<double>(v))
        if (*d > -9.2e18 && *d < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

MprisMetadata metadata_of(const VariantMap& fields) {
    MprisMetadata m;
    auto field = [&fields](const char* key) -> const sdbus::Variant* {
        auto found = fields.find(key);
        return found == fields.end() ? nullptr : &found->second;
    };
    if (auto* v = field("mpris:trackid")) m.track_id = text_of(*v);
    if (auto* v = field("xesam:title")) m.title = text_of(*v);
    if (auto* v = field("xesam:artist")) m.artist = text_of(*v);
    if (auto* v = field("xesam:album")) m.album = text_of(*v);
    if (auto* v = field("xesam:albumArtist")) m.album_artist = text_of(*v);
    if (auto* v = field("mpris:artUrl")) m.art_url = value_of<std::string>(*v);
    if (auto* v = field("mpris:length")) m.length_us = integer_of(*v);
    return m;
}

}  // namespace

// Members are destroyed in reverse order, so the match slots and the proxy go before the
// connection they were made on. Keep connection declared first.
struct MprisConnection::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> bus;
    std::vector<sdbus::Slot> matches;
    std::map<std::string, std::string> owners;  // player bus name -> unique name of its owner
    std::vector<MprisChange> changes;
    bool broken = false;

    // An empty owner means there is none on that side. A handover from ":1.5" to ":1.9" has both,
    // so it is recorded as vanished and then appeared. A vanished change needs a known player,
    // while an appeared one is pushed even if players() has already listed the name.
    void owner_changed(const std::string& name, const std::string& old_owner, const std::string& new_owner) {
        if (!is_player(name)) return;
        if (!old_owner.empty() && owners.erase(name) > 0) changes.push_back({MprisChange::Kind::vanished, name, {}, {}});
        if (!new_owner.empty()) {
            owners[name] = new_owner;
            changes.push_back({MprisChange::Kind::appeared, name, {}, {}});
        }
    }

    // Every player that the sender owns.
    template <class F>
    void for_players_of(const std::string& sender, F&& f) {
        // One bus connection may own several player names, so the scan goes on after a match and
        // each name gets its own change. f must not alter owners while it is being walked.
        for (const auto& [name, owner] : owners)
            if (owner == sender) f(name);
    }

    void properties_changed(sdbus::Message& message) {
        std::string interface;
        VariantMap changed;
        std::vector<std::string> invalidated;
        // The order follows the signal's body. A mismatch throws here, before anything is
        // recorded, and the wrapper in connect drops the message.
        message >> interface >> changed >> invalidated;
        if (interface != kPlayerInterface) return;
        // Only names are kept, the invalidated ones first: invalidated "Metadata" with a changed
        // "PlaybackStatus" gives both, in that order. The values have to be fetched with
        // read_player.
        std::vector<std::string> names = std::move(invalidated);
        for (const auto& entry : changed) names.push_back(entry.first);
        for_players_of(message.getSender(), [&](const std::string& player) {
            changes.push_back({MprisChange::Kind::properties, player, names, {}});
        });
    }

    void seeked(sdbus::Message& message) {
        std::int64_t position = 0;
        message >> position;
        for_players_of(message.getSender(), [&](const std::string& player) {
            changes.push_back({MprisChange::Kind::seeked, player, {}, position});
        });
    }
};

MprisConnection::MprisConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MprisConnection::~MprisConnection() = default;

std::expected<std::unique_ptr<MprisConnection>, std::string> MprisConnection::connect() {
    auto impl = std::make_unique<Impl>();
    try {
        impl->connection = sdbus::createSessionBusConnection();
        impl->bus = sdbus::createProxy(*impl->connection, kBusName, kBusPath);
        // The handlers keep this raw pointer. It stays valid because only the unique_ptr moves
        // into the MprisConnection, not the Impl it points to.
        Impl* self = impl.get();
        // Messages that do not have the expected body are dropped.
        auto guarded = [](auto handler) {
            return [handler](sdbus::Message& message) {
                try {
                    handler(message);
                } catch (const sdbus::Error&) {
                }
            };
        };
        // The returned slot has to be kept, as destroying it removes the match.
        impl->matches.push_back(impl->connection->addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
            "arg0namespace='org.mpris.MediaPlayer2'",
            guarded([self](sdbus::Message& message) {
                std::string name, old_owner, new_owner;
                message >> name >> old_owner >> new_owner;
                self->owner_changed(name, old_owner, new_owner);
            })));
        // No sender is given because players come and go; signals from senders outside the owners
        // map are discarded later, in for_players_of.
        impl->matches.push_back(impl->connection->addMatch(
            "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
            "path='/org/mpris/MediaPlayer2',arg0='org.mpris.MediaPlayer2.Player'",
            guarded([self](sdbus::Message& message) { self->properties_changed(message); })));
        impl->matches.push_back(impl->connection->addMatch(
            "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',path='/org/mpris/MediaPlayer2'",
            guarded([self](sdbus::Message& message) { self->seeked(message); })));
    } catch (const sdbus::Error& e) {
        return std::unexpected(e.getMessage().empty() ? e.getName() : e.getMessage());
    }
    return std::unique_ptr<MprisConnection>(new MprisConnection(std::move(impl)));
}

// A failed ListNames gives an empty list, which looks the same as no players. Known owners are not
// cleared here; they leave through NameOwnerChanged. With one call for the list and one for each
// player, the longest wait grows with the number of players.
std::vector<std::string> MprisConnection::players() {
    std::vector<std::string> names;
    try {
        impl_->bus->callMethod("ListNames").onInterface(kBusName).withTimeout(kCallTimeout).storeResultsTo(names);
    } catch (const sdbus::Error&) {
        return {};
    }
    std::erase_if(names, [](const std::string& name) { return !is_player(name); });
    std::sort(names.begin(), names.end());
    std::vector<std::string> present;
    for (const std::string& name : names) {
        std::string owner;
        try {
            impl_->bus->callMethod("GetNameOwner").onInterface(kBusName).withTimeout(kCallTimeout).withArguments(name)
                .storeResultsTo(owner);
        } catch (const sdbus::Error&) {
            continue;  // gone again
        }
        // Without this entry the player's later signals could not be matched to its name. No
        // appeared change is queued here, so the returned list is the caller's notice.
        impl_->owners[name] = owner;
        present.push_back(name);
    }
    return present;
}

std::optional<MprisPlayerState> MprisConnection::read_player(const std::string& player) {
    VariantMap properties;
    try {
        auto proxy = sdbus::createProxy(*impl_->connection, player, kPlayerPath);
        // One GetAll brings status, metadata and position in a single reply, so there is one
        // time-out to wait for instead of one for each property.
        proxy->callMethod("GetAll").onInterface(kPropertiesInterface).withTimeout(kCallTimeout)
            .withArguments(std::string(kPlayerInterface)).storeResultsTo(properties);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
    MprisPlayerState state;
    if (auto found = properties.find("PlaybackStatus"); found != properties.end())
        state.playback_status = value_of<std::string>(found->second);
    // Metadata is itself a map inside a variant. If it has another type, the fields stay missing
    // and the rest of the state is still returned.
    if (auto found = properties.find("Metadata"); found != properties.end())
        if (auto fields = value_of<VariantMap>(found->second)) state.metadata = metadata_of(*fields);
    if (auto found = properties.find("Position"); found != properties.end())
        state.position_us = integer_of(found->second);
    return state;
}

std::vector<MprisChange> MprisConnection::take_changes() { return std::exchange(impl_->changes, {}); }

bool MprisConnection::broken() const { return impl_->broken; }

PollRequest MprisConnection::prepare() {
    if (impl_->broken) return {};
    try {
        auto data = impl_->connection->getEventLoopPollData();
        PollRequest request{data.fd, data.events, std::nullopt};
        // A negative timeout means the bus has no deadline, so the request's timeout stays empty;
        // 0 is passed on and asks for an immediate turn.
        if (int timeout = data.getPollTimeout(); timeout >= 0) request.timeout = std::chrono::milliseconds(timeout);
        return request;
    } catch (const sdbus::Error&) {
        impl_->broken = true;
        return {};
    }
}

void MprisConnection::dispatch() {
    if (impl_->broken) return;
    try {
        // Each call handles one pending item and returns false when none is left, so a single
        // wake-up drains the queue. The match handlers run inside this loop.
        while (impl_->connection->processPendingRequest()) {
        }
    } catch (const sdbus::Error&) {
        // Changes gathered before the error stay in the vector and can still be taken.
        impl_->broken = true;
    }
}

}  // namespace velkora::platform
