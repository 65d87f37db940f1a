/*
 * Turns a Lua string into a running effect and hands it frames to draw in. The script goes into a
 * temporary folder, a registry entry is filled in by hand to point there, and create_lua_effect
 * builds the instance from that entry, so no registry scan is involved. The fakes answer from
 * plain public fields that a test can change at any time, and the screen and audio fakes record
 * what was asked of them. They are reached through the installed services, so a test that needs
 * them keeps an InstalledFakes alive while its effect runs.
 */
#pragma once
// Effect plugins written on the fly for the effect runtime tests, and fakes of the screen, audio
// and media services installed for the lifetime of a test.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "plugin/effect/lua_effect.hpp"
#include "resource/effect_services.hpp"

namespace velkora::plugin::effect::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One effect plugin folder with `main.lua` holding the script, and its registry entry.
class EffectPlugin {
public:
    // The script is written first and the entry then points into tree_, which this object owns.
    // Tests often call create() on a temporary and keep the effect after the entry is gone.
    explicit EffectPlugin(std::string_view script, std::vector<std::string> permissions = {},
                          std::string id = "test.effect") {
        plugin::test::write_file(tree_ / "main.lua", script);
        entry_.meta.id = std::move(id);
        entry_.meta.name = "Test effect";
        entry_.meta.dir = tree_.path();
        entry_.meta.entry_path = tree_ / "main.lua";
        entry_.meta.permissions = std::move(permissions);
        // The lists of locales and parameters are empty, not null pointers.
        entry_.meta.locales = std::make_shared<const core::LocaleList>();
        entry_.params = std::make_shared<const std::vector<EffectParamDefinition>>();
    }

    const core::EffectPluginEntry& entry() const { return entry_; }

    manager::EffectResult try_create(const lua::VmLimits& limits = {}) const { return create_lua_effect(entry_, limits); }

    std::unique_ptr<manager::Effect> create(const lua::VmLimits& limits = {}) const {
        auto effect = try_create(limits);
        // gtest evaluates the streamed text only when the check fails, which matters because
        // error() may not be called on a result that holds an effect. The failure is not fatal, so
        // the caller gets null and has to check for it.
        EXPECT_TRUE(effect) << effect.error();
        return effect ? std::move(*effect) : nullptr;
    }

private:
    plugin::test::TempTree tree_;
    core::EffectPluginEntry entry_;
};

// A frame of `leds` LEDs, every byte `fill`, ticked once.
inline std::vector<std::uint8_t> tick_frame(manager::Effect& effect, std::size_t leds, std::uint8_t fill = 7,
                                            std::chrono::nanoseconds elapsed = 0ns) {
    // There are three bytes per LED. The default fill of 7 is not black, so a byte the effect left
    // alone can be told from one that was cleared.
    std::vector<std::uint8_t> frame(3 * leds, fill);
    effect.tick(elapsed, frame);
    return frame;
}

// ---- fakes ------------------------------------------------------------------------------------------

class FakeScreen final : public resource::ScreenService {
public:
    struct Subscription final : resource::ScreenSubscription {
        // The counter belongs to the FakeScreen, which therefore has to outlive its subscriptions.
        explicit Subscription(int* live) : live_(live) { ++*live_; }
        ~Subscription() override { --*live_; }
        int* live_;
    };

    std::vector<resource::DisplayInfo> displays{{"DP-1", 0, 1920, 1080, false}, {"HDMI-1", 1, 0, 720, true}};
    std::optional<std::string> enumerate_error;
    std::optional<std::string> create_error;
    std::optional<std::string> poll_error;
    bool frame_ready = false;
    std::vector<std::uint64_t> subscribed;  // the display index of every subscription made
    int live_subscriptions = 0;
    std::optional<resource::ScreenSampleRequest> last_request;

    std::expected<std::vector<resource::DisplayInfo>, std::string> enumerate_displays() override {
        if (enumerate_error) return std::unexpected(*enumerate_error);
        return displays;
    }
    std::expected<std::unique_ptr<resource::ScreenSubscription>, resource::ScreenCaptureError> create_subscription(
        std::uint64_t screen_index) override {
        // A refused subscription is neither listed in subscribed nor counted as live.
        if (create_error) return std::unexpected(resource::ScreenCaptureError{*create_error});
        subscribed.push_back(screen_index);
        return std::make_unique<Subscription>(&live_subscriptions);
    }
    // Cell k of the grid gets 0x100000 · display index + k + 1.
    std::expected<bool, resource::ScreenCaptureError> poll(resource::ScreenSubscription&,
                                                           const resource::ScreenSampleRequest& request) override {
        // The request is kept ahead of both early returns, so a poll that fails or has no frame
        // ready can still be inspected.
        last_request = request;
        if (poll_error) return std::unexpected(resource::ScreenCaptureError{*poll_error});
        if (!frame_ready) return false;
        // Cell 2 of display 1 gets 0x100003, so a value tells both its display and its cell.
        // Display 0 starts at 1, which keeps a written cell apart from a zeroed one.
        for (std::size_t k = 0; k < request.output->size(); ++k)
            (*request.output)[k] = static_cast<std::int64_t>(0x100000 * request.screen_index_key + k + 1);
        return true;
    }
};

// Plays a sum of sines at a sample rate; counts the users per device index.
class FakeAudio final : public resource::AudioService {
public:
    struct Tone {
        double frequency;
        double amplitude;
    };
    std::optional<std::uint32_t> rate = 44100;
    std::vector<Tone> tones;
    bool running = true;
    std::optional<std::string> start_error;
    std::optional<std::string> attach_error;
    std::vector<std::string> calls;  // "attach 3", "detach 3", "start 3"

    // One flag answers for all device indexes, and a successful start of any of them sets it.
    bool has_capture(std::uint32_t) override { return running; }
    std::expected<void, std::string> start_capture(std::uint32_t index) override {
        // The call is noted before the error is looked at, so a refused start shows up in calls
        // too; attach_capture does the same.
        calls.push_back("start " + std::to_string(index));
        if (start_error) return std::unexpected(*start_error);
        running = true;
        return {};
    }
    std::expected<void, std::string> attach_capture(std::uint32_t index) override {
        calls.push_back("attach " + std::to_string(index));
        if (attach_error) return std::unexpected(*attach_error);
        return {};
    }
    void detach_capture(std::uint32_t index) override { calls.push_back("detach " + std::to_string(index)); }
    void read_samples(std::uint32_t, std::span<float> out) override {
        // A missing rate still yields samples, computed at 44100. The phase starts from zero on
        // each read, so equal reads return equal samples: one tone of 11025 Hz and amplitude 1
        // gives about 0, 1, 0, -1. The sum is not clamped.
        const double r = rate.value_or(44100);
        for (std::size_t i = 0; i < out.size(); ++i) {
            double value = 0.0;
            for (const Tone& tone : tones)
                value += tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * static_cast<double>(i) / r);
            out[i] = static_cast<float>(value);
        }
    }
    std::optional<std::uint32_t> sample_rate(std::uint32_t) override { return rate; }
};

class FakeMedia final : public resource::MediaService {
public:
    std::shared_ptr<const resource::AlbumArt> art;
    std::shared_ptr<const resource::AlbumArt> current_album_art() override { return art; }
};

// Installs the three fakes for its lifetime, then puts the unavailable services back.
struct InstalledFakes {
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();

    InstalledFakes() {
        resource::install_screen_service(screen);
        resource::install_audio_service(audio);
        resource::install_media_service(media);
    }
    // This body runs before the members are destroyed, so the fakes are replaced while the
    // pointers here still hold them.
    ~InstalledFakes() {
        resource::install_screen_service(nullptr);
        resource::install_audio_service(nullptr);
        resource::install_media_service(nullptr);
    }
    // A copy would put the unavailable services back when it was destroyed, while the first object
    // still counted on its fakes.
    InstalledFakes(const InstalledFakes&) = delete;
    InstalledFakes& operator=(const InstalledFakes&) = delete;
};

}  // namespace velkora::plugin::effect::test
