#pragma once
// The "window_focus" topic: the thread "system-focus-watcher" follows which application owns
// the focused window and what that window's title is (platform/foreground_window.hpp), and
// publishes every change of the normalised application or title as "system.focus.changed" with
// {"supported": true, "reason", "current", "previous"}. Windows of the core's own process are not
// reported. Without a display the watcher logs "failed to install foreground watcher" and ends;
// the topic then keeps its first state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/foreground_window.hpp"
#include "resource/system_state.hpp"

namespace velkora::resource {

enum class FocusChangeReason { foreground_changed, title_changed };

struct FocusChangedPayload {
    bool supported = true;
    FocusChangeReason reason = FocusChangeReason::foreground_changed;
    std::optional<FocusApp> current;
    std::optional<FocusApp> previous;
};

// The application name trimmed and ASCII-lower-cased, the title trimmed; empty parts are absent,
// and with both absent there is no FocusApp.
std::optional<FocusApp> normalize_focus_app(const std::optional<std::string>& app_name,
                                            const std::optional<std::string>& window_title);

// What was read from a window, before normalising.
struct WindowReading {
    std::optional<std::string> app_name;
    std::optional<std::string> window_title;
};

// The watcher's memory of the focused window: its id and its application name and title as they
// were read. "previous" of every event comes from here, not from the snapshot, and it changes
// with every focus change, also when no event is sent.
class FocusTracker {
public:
    explicit FocusTracker(SystemState& state) : state_(state) {}

    // The window in front at start: remembered and stored as the snapshot, without an event.
    void seed(platform::WindowId window, WindowReading reading);
    // Another window came to the front (a null window is ignored).
    void foreground_changed(platform::WindowId window, WindowReading reading);
    // A window's title changed; only the focused window's counts.
    void title_changed(platform::WindowId window, std::optional<std::string> window_title);

    platform::WindowId foreground_window() const { return window_; }

private:
    void apply(FocusChangeReason reason, const WindowReading& current, const WindowReading& previous);

    SystemState& state_;
    platform::WindowId window_ = 0;
    WindowReading last_;
};

// The body of "system-focus-watcher": process names are read below `root`, windows of process
// `own_pid` are skipped. Runs until `stop` is requested or the display is lost.
void run_focus_watcher(SystemState& state, const std::filesystem::path& root, std::uint32_t own_pid,
                       std::stop_token stop);

}  // namespace velkora::resource

namespace velkora::json {
template <>
inline constexpr auto variants<resource::FocusChangeReason> = enumeration<resource::FocusChangeReason>(
    {{"foreground_changed", resource::FocusChangeReason::foreground_changed},
     {"title_changed", resource::FocusChangeReason::title_changed}});
template <>
inline constexpr auto schema<resource::FocusChangedPayload> = record(
    "FocusChangedPayload", required("supported", &resource::FocusChangedPayload::supported),
    required("reason", &resource::FocusChangedPayload::reason),
    optional("current", &resource::FocusChangedPayload::current).write_null(),
    optional("previous", &resource::FocusChangedPayload::previous).write_null());
}  // namespace velkora::json
