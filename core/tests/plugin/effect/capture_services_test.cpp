// Effect scripts on the real capture services, installed as the core installs them: the audio
// spectrum of a tone played into a PulseAudio server of the test's own, and the album art of a
// media player on a private session bus.
//
// The audio capture manager binds to the sound server the first time it is used and keeps it for
// the life of the process, so one program runs one audio test.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effect_fixture.hpp"
#include "plugin/effect/audio_bands.hpp"
#include "resource/audio/audio_capture_manager.hpp"
#include "resource/media/media_cache.hpp"
#include "resource/media/media_watcher.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_mpris_player.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;
using test::EffectPlugin;
using test::tick_frame;
using velkora::test::LogCapture;
using namespace std::chrono_literals;

// What the script printed last; none before its first print.
std::optional<std::string> last_print(const LogCapture& logs) {
    const auto records = logs.with_message("lua print");
    if (records.empty()) return std::nullopt;
    return records.back().value("msg", "");
}

// Ticks the effect every 50 ms until its last print satisfies `done` or the time is up; the
// last print seen.
template <class Done>
std::string tick_until(manager::Effect& effect, const LogCapture& logs, std::chrono::seconds limit, Done done) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        tick_frame(effect, 1);
        seen = last_print(logs).value_or("");
        if (done(seen)) break;
        std::this_thread::sleep_for(50ms);
    }
    return seen;
}

// The band of the spectrum that a frequency exactly on an analyser bin lands in, as the mapping
// of bands onto the bins between 20 Hz and 20 kHz gives it; none when no band takes that bin.
std::optional<std::size_t> band_of(double hz, std::uint32_t rate) {
    const double resolution = static_cast<double>(rate) / static_cast<double>(kSpectrumSamples);
    std::size_t first = 0;  // the lowest bin at or above 20 Hz
    std::size_t bins = 0;   // the bins from 20 Hz up to 20 kHz or half the rate
    for (std::size_t b = 0; b < kSpectrumBins; ++b) {
        const double f = static_cast<double>(b) * resolution;
        if (f < 20.0 || f > std::min(20000.0, rate / 2.0)) continue;
        if (bins++ == 0) first = b;
    }
    const auto bin = static_cast<std::size_t>(hz / resolution + 0.5);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
        const auto k = static_cast<std::size_t>(static_cast<float>(i) * static_cast<float>(bins) * (1.0f / 256.0f));
        if (k + first == bin) found = i;
    }
    return found;
}

// Installs the core's audio and media services for its lifetime, then the unavailable ones.
struct InstalledCoreServices {
    InstalledCoreServices() {
        resource::install_audio_service(resource::audio::audio_capture_service());
        resource::install_media_service(resource::media::media_cache_service());
    }
    ~InstalledCoreServices() {
        resource::install_audio_service(nullptr);
        resource::install_media_service(nullptr);
    }
    InstalledCoreServices(const InstalledCoreServices&) = delete;
    InstalledCoreServices& operator=(const InstalledCoreServices&) = delete;
};

TEST(EffectOnCaptureServices, AToneIntoTheDefaultSinkShowsAtItsBand) {
    // 1500 Hz lies on bin 32 at 48 kHz, and the bins on either side of it belong to no band: the
    // tone raises exactly one band, and only if the spectrum is read at the capture's rate.
    constexpr double kTone = 1500.0;
    const auto expected = band_of(kTone, 48000);
    ASSERT_EQ(expected, 19u);
    EXPECT_FALSE(band_of(kTone - 48000.0 / 1024, 48000));
    EXPECT_FALSE(band_of(kTone + 48000.0 / 1024, 48000));

    testing::PrivatePulseServer server({"velkora_fx"});
    if (!server.ready()) GTEST_SKIP() << "pulseaudio could not be started";
    LogCapture logs;
    InstalledCoreServices services;
    // Prints the strongest band (from 0), its level and the highest level of the other bands.
    auto effect = EffectPlugin(R"(
        return { on_tick = function()
            local r = audio.capture(1)
            if not r then print('nil') return end
            local best, other = 1, 0
            for i = 2, #r.bins do if r.bins[i] > r.bins[best] then best = i end end
            for i, v in ipairs(r.bins) do if i ~= best and v > other then other = v end end
            print(best - 1, r.bins[best], other)
        end })",
                               {"audio:capture"})
                      .create();
    ASSERT_TRUE(effect);
    effect->set_params(json::parse(R"({"__audio_device_index":4294967295})"));
    EXPECT_TRUE(logs.with_message("failed to attach audio capture").empty());
    EXPECT_EQ(resource::audio_service()->sample_rate(resource::kDefaultAudioOutput), 48000u);

    // The sink renders in blocks of about two seconds and the bands hold their peaks: tick until
    // the tone stands alone.
    auto tone = server.play_tone("velkora_fx", kTone);
    const std::string seen = tick_until(*effect, logs, 45s, [&](const std::string& line) {
        std::istringstream in(line);
        std::size_t band = 0;
        double level = 0.0;
        double other = 0.0;
        return static_cast<bool>(in >> band >> level >> other) && band == *expected && level >= 0.9 &&
               other <= 0.5 * level;
    });
    std::istringstream in(seen);
    std::size_t band = 0;
    double level = 0.0;
    double other = 0.0;
    ASSERT_TRUE(in >> band >> level >> other) << "printed: " << seen;
    EXPECT_EQ(band, *expected) << "printed: " << seen;
    EXPECT_GE(level, 0.9) << "printed: " << seen;
    EXPECT_LE(other, 0.5 * level) << "printed: " << seen;
    EXPECT_TRUE(logs.with_message("failed to ensure audio capture").empty());

    // The effect's end releases the capture.
    effect.reset();
    EXPECT_FALSE(resource::audio_service()->has_capture(resource::kDefaultAudioOutput));
}

TEST(EffectOnCaptureServices, APlayerOnTheSessionBusGivesItsAlbumArt) {
    testing::PrivateSessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    LogCapture logs;
    InstalledCoreServices services;
    auto watcher = resource::media::start_media_watcher();
    ASSERT_TRUE(watcher) << watcher.error();

    auto effect = EffectPlugin(R"(
        local function grid(g)
            if not g then return 'nil' end
            local hex = {}
            for i, v in ipairs(g.pixels) do hex[i] = string.format('%06x', v) end
            return g.width .. 'x' .. g.height .. ':' .. table.concat(hex, ',')
        end
        return { on_tick = function() print(grid(media.album_art(4, 2)), grid(media.album_art(1, 1))) end })",
                               {"media:album_art"})
                      .create();
    ASSERT_TRUE(effect);
    tick_frame(*effect, 1);
    EXPECT_EQ(last_print(logs), "nil\tnil");

    // Every pixel of the 4 x 2 cover, and its centre.
    const std::string cover = "4x2:ff0000,00ff00,0000ff,ffffff,000000,112233,ffff00,ff00ff\t1x1:ffff00";
    auto player = std::make_unique<testing::FakeMprisPlayer>(
        "velkorafx", "Playing", testing::mpris_song("Song", testing::mpris_cover_4x2_url()), 0);
    EXPECT_EQ(tick_until(*effect, logs, 20s, [](const std::string& line) { return line != "nil\tnil"; }), cover);

    // A track without art takes it away again.
    player->set_metadata(testing::mpris_song("Next", std::nullopt));
    EXPECT_EQ(tick_until(*effect, logs, 20s, [&](const std::string& line) { return line != cover; }), "nil\tnil");

    player.reset();
    watcher->reset();
    resource::media::media_cache().publish(std::nullopt, nullptr, nullptr);
}

}  // namespace
}  // namespace velkora::plugin::effect
