#pragma once
// The screen service: displays, capture settings, the registry of live capturers and the
// subscriptions through which screen effects sample the screen.
//
// A subscription names one display by its screen index and shares that display's capturer with
// every other subscription of the same display and method; the registry counts its users and
// destroys it with the last one. A poll brings the subscription up to date with the settings
// (through the generation counter), has the capturer grab (no more often than the frame rate
// allows), keeps a copy of the frame, tells whether it changed, and samples a grid from it.
// While the displays are off or dimmed a poll serves a black frame and touches no capturer.
//
// The registry's mutex is held for a whole poll, grab included, so the grabs of all threads are
// serialised. Every member may be called from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/core_config.hpp"
#include "json/record.hpp"
#include "resource/effect_services.hpp"
#include "resource/screen/capture_settings.hpp"
#include "resource/screen/capture_types.hpp"
#include "resource/screen/display_power.hpp"
#include "util/clock.hpp"

namespace velkora::resource::screen {

class ScreenCapture final : public ScreenService, public std::enable_shared_from_this<ScreenCapture> {
public:
    struct Options {
        std::shared_ptr<CaptureBackend> backend;
        DisplayPower* power = nullptr;  // must outlive the service; null: the process-wide state
        util::Clock clock = util::steady_clock();
    };
    static std::shared_ptr<ScreenCapture> create(Options options);
    ~ScreenCapture() override;

    // ---- the screen service -------------------------------------------------------------------
    std::expected<std::vector<DisplayInfo>, std::string> enumerate_displays() override;
    std::expected<std::unique_ptr<ScreenSubscription>, resource::ScreenCaptureError> create_subscription(
        std::uint64_t screen_index) override;
    std::expected<bool, resource::ScreenCaptureError> poll(ScreenSubscription& subscription,
                                                           const ScreenSampleRequest& request) override;

    // ---- settings ----------------------------------------------------------------------------
    CaptureMethod capture_method() const { return settings_.method(); }
    // Always ends every capturer, also when the method stays the same.
    void set_capture_method(CaptureMethod method);
    std::uint8_t capture_fps() const { return settings_.fps(); }
    void set_capture_fps(std::uint64_t fps);  // clamped to 1..60
    std::uint32_t capture_max_pixels() const { return settings_.max_pixels(); }
    // Snapped (snap_capture_pixels); ends every capturer when the budget really changes.
    void set_capture_max_pixels(std::uint32_t pixels);
    std::uint64_t capture_generation() const { return settings_.generation(); }

    // The screen-capture record of core.json: the snapped budget, the clamped frame rate and the
    // method (a name that does not parse is ignored); and the current values for saving it.
    void apply_config(const api::ScreenCaptureConfigDto& config);
    api::ScreenCaptureConfigDto config() const;

    // The live capturers: display, method, users, and a serial number that a re-created
    // capturer never shares with the one it replaces.
    struct CapturerEntry {
        std::uint64_t screen_index;
        CaptureMethod method;
        std::uint64_t use_count;
        std::uint64_t serial;
    };
    std::vector<CapturerEntry> capturers() const;

private:
    class Subscription;
    using Key = std::pair<std::uint64_t, CaptureMethod>;
    struct Entry {
        std::unique_ptr<ScreenCapturer> capturer;
        std::uint64_t use_count = 0;
        std::uint64_t serial = 0;
    };

    explicit ScreenCapture(Options options);
    std::expected<void, ScreenCaptureError> get_or_create_capturer(CaptureMethod method, Subscription& subscription);
    void count_user(Entry& entry, Subscription& subscription);
    void release(Subscription& subscription);
    void clear_registry();
    void blank_screen_frame(Subscription& subscription);

    CaptureSettings settings_;  // declared first: capturers read it until the registry is gone
    std::shared_ptr<CaptureBackend> backend_;
    DisplayPower& power_;
    mutable std::mutex registry_mutex_;
    std::map<Key, Entry> registry_;
    std::uint64_t next_serial_ = 1;
};

// The service of the process, on the X11 back-end and the process-wide display power state;
// made on first use.
std::shared_ptr<ScreenCapture> process_screen_capture();

// The answer of `get_displays`: the displays as a JSON array, or the error text of an
// enumeration that failed (no display server answers, for one).
velkora::json::Value displays_to_value(const std::vector<DisplayInfo>& displays);
std::expected<velkora::json::Value, std::string> get_displays_value(ScreenService& service);

}  // namespace velkora::resource::screen

namespace velkora::json {

template <>
inline constexpr auto schema<resource::DisplayInfo> = record(
    "DisplayInfo",
    required("index", &resource::DisplayInfo::index),
    required("name", &resource::DisplayInfo::name),
    required("width", &resource::DisplayInfo::width),
    required("height", &resource::DisplayInfo::height),
    required("is_hdr", &resource::DisplayInfo::is_hdr));

}  // namespace velkora::json
