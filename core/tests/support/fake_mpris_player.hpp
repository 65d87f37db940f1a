#pragma once
// A media player for tests: it takes the name "org.mpris.MediaPlayer2.<suffix>" on the session
// bus of DBUS_SESSION_BUS_ADDRESS and answers the MPRIS player properties from its own thread;
// the test changes its status, track and position and it announces them as a player does.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include "support/test_paths.hpp"

namespace velkora::testing {

inline constexpr const char* kMprisPlayerInterface = "org.mpris.MediaPlayer2.Player";

class FakeMprisPlayer {
public:
    FakeMprisPlayer(std::string suffix, std::string status, std::map<std::string, sdbus::Variant> metadata,
               std::int64_t position_us)
        : name_("org.mpris.MediaPlayer2." + std::move(suffix)),
          status_(std::move(status)),
          metadata_(std::move(metadata)),
          position_(position_us) {
        connection_ = sdbus::createSessionBusConnection();
        object_ = sdbus::createObject(*connection_, "/org/mpris/MediaPlayer2");
        object_->registerProperty("PlaybackStatus").onInterface(kMprisPlayerInterface).withGetter([this] {
            std::lock_guard lock(mutex_);
            return status_;
        });
        object_->registerProperty("Metadata").onInterface(kMprisPlayerInterface).withGetter([this] {
            std::lock_guard lock(mutex_);
            return metadata_;
        });
        object_->registerProperty("Position")
            .onInterface(kMprisPlayerInterface)
            .withGetter([this] {
                std::lock_guard lock(mutex_);
                return position_;
            })
            .withUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL);
        object_->registerSignal("Seeked").onInterface(kMprisPlayerInterface).withParameters<std::int64_t>();
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
        connection_->requestName(name_);
    }
    ~FakeMprisPlayer() {
        connection_->releaseName(name_);
        connection_->leaveEventLoop();
    }

    void set_status(std::string status) {
        {
            std::lock_guard lock(mutex_);
            status_ = std::move(status);
        }
        object_->emitPropertiesChangedSignal(kMprisPlayerInterface, {"PlaybackStatus"});
    }
    void set_metadata(std::map<std::string, sdbus::Variant> metadata) {
        {
            std::lock_guard lock(mutex_);
            metadata_ = std::move(metadata);
        }
        object_->emitPropertiesChangedSignal(kMprisPlayerInterface, {"Metadata"});
    }
    void seek(std::int64_t position_us) {
        {
            std::lock_guard lock(mutex_);
            position_ = position_us;
        }
        object_->emitSignal("Seeked").onInterface(kMprisPlayerInterface).withArguments(position_us);
    }
    // Sends a change of properties that the watcher does not look at.
    void nudge() { object_->emitPropertiesChangedSignal(kMprisPlayerInterface, {"PlaybackStatus", "Metadata"}); }

private:
    std::string name_;
    std::mutex mutex_;
    std::string status_;
    std::map<std::string, sdbus::Variant> metadata_;
    std::int64_t position_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

// The art URL of the 4 x 2 PNG fixture. Its pixels, row by row, as 0xRRGGBB: red, green, blue,
// white; black, 0x112233, yellow, magenta (the last one half transparent).
inline std::string mpris_cover_4x2_url() {
    return std::string("file://") + velkora::test::fixtures_dir() + "/resource/cover_4x2.png";
}

// The metadata of a three-minute track by "A" and "B" on "Album", with its art URL when given.
inline std::map<std::string, sdbus::Variant> mpris_song(const std::string& title, const std::optional<std::string>& art_url) {
    std::map<std::string, sdbus::Variant> m = {
        {"mpris:trackid", sdbus::Variant(sdbus::ObjectPath("/track/1"))},
        {"xesam:title", sdbus::Variant(title)},
        {"xesam:artist", sdbus::Variant(std::vector<std::string>{"A", "B"})},
        {"xesam:album", sdbus::Variant(std::string("Album"))},
        {"mpris:length", sdbus::Variant(std::int64_t{180'000'000})},
    };
    if (art_url) m["mpris:artUrl"] = sdbus::Variant(*art_url);
    return m;
}

}  // namespace velkora::testing
