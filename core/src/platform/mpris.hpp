#pragma once
// Media players on the session bus (MPRIS): which players are there, what each one plays, and
// the changes they announce. Players are the bus names that start with "org.mpris.MediaPlayer2.";
// appearing and vanishing comes from the bus's NameOwnerChanged, property changes from the
// players' PropertiesChanged, jumps in position from their Seeked.
//
// A connection is used on one thread: it is a loop source, and the changes that its `dispatch`
// gathered are taken with `take_changes`. Readings are method calls that wait for the player, at
// most two seconds each.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_loop.hpp"

namespace velkora::platform {

inline constexpr std::string_view kMprisBusPrefix = "org.mpris.MediaPlayer2.";

// The fields of a player's Metadata that the core uses; each is missing when the player gives
// none or gives it with another type. Lists of artists are joined with ", ".
struct MprisMetadata {
    std::optional<std::string> track_id;
    std::optional<std::string> title;         // xesam:title
    std::optional<std::string> artist;        // xesam:artist
    std::optional<std::string> album;         // xesam:album
    std::optional<std::string> album_artist;  // xesam:albumArtist
    std::optional<std::string> art_url;       // mpris:artUrl
    std::optional<std::int64_t> length_us;    // mpris:length

    bool operator==(const MprisMetadata&) const = default;
};

struct MprisPlayerState {
    std::optional<std::string> playback_status;  // "Playing", "Paused", "Stopped"
    MprisMetadata metadata;
    std::optional<std::int64_t> position_us;

    bool operator==(const MprisPlayerState&) const = default;
};

struct MprisChange {
    enum class Kind { appeared, vanished, properties, seeked };
    Kind kind = Kind::properties;
    std::string player;                       // the bus name
    std::vector<std::string> properties;      // properties: the names changed or invalidated
    std::optional<std::int64_t> position_us;  // seeked: the new position
};

class MprisConnection final : public LoopSource {
public:
    // A connection of its own to the session bus; the error tells why there is none.
    static std::expected<std::unique_ptr<MprisConnection>, std::string> connect();
    ~MprisConnection() override;
    MprisConnection(const MprisConnection&) = delete;
    MprisConnection& operator=(const MprisConnection&) = delete;

    // The players now on the bus, in byte order; each also counts as appeared.
    std::vector<std::string> players();
    // None when the player does not answer.
    std::optional<MprisPlayerState> read_player(const std::string& player);
    // The changes gathered since the last call, in the order they came.
    std::vector<MprisChange> take_changes();
    // The bus went away; no more changes will come.
    bool broken() const;

    PollRequest prepare() override;
    void dispatch() override;

private:
    struct Impl;
    explicit MprisConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkora::platform
