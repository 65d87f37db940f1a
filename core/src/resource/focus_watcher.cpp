/*
 * Follows the focused window and turns raw window events into a stored snapshot and
 * "system.focus.changed" events. The loop in run_focus_watcher reads a window's owner process and
 * title and passes them to a FocusTracker, which remembers the last reading, normalises it and
 * compares it with the snapshot under the state's mutex. The tracker must be seeded before the
 * first event, because later events take their previous value from its memory.
 */
#include "resource/focus_watcher.hpp"

#include <utility>

#include "logging/log.hpp"
#include "platform/process_list.hpp"
#include "util/text.hpp"

namespace velkora::resource {

namespace {

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_empty(std::string(util::trim_unicode_whitespace(*text)));
}

// The application of a window: the lower-case executable file name of its owner process.
std::optional<std::string> window_app_name(const std::filesystem::path& root, std::optional<std::uint32_t> pid) {
    // A process id of 0 is treated like a missing one: the window then has no application name,
    // though its title may still be reported.
    if (!pid || *pid == 0) return std::nullopt;
    const auto name = platform::process_name(root, *pid);
    if (!name) return std::nullopt;
    return non_empty(process_file_name(*name));
}

}  // namespace

// For example, the application "  Editor " with a title of blanks becomes {"editor", none}. When
// both parts are blank or absent, the result is none rather than an empty FocusApp.
std::optional<FocusApp> normalize_focus_app(const std::optional<std::string>& app_name,
                                            const std::optional<std::string>& window_title) {
    std::optional<std::string> app = trimmed(app_name);
    if (app) app = util::ascii_lower(*app);
    FocusApp out{std::move(app), trimmed(window_title)};
    if (!out.app_name && !out.window_title) return std::nullopt;
    return out;
}

// Marks the topic as supported even when nothing usable was read, so the snapshot can be supported
// with no current application.
void FocusTracker::seed(platform::WindowId window, WindowReading reading) {
    window_ = window;
    last_ = std::move(reading);
    auto current = normalize_focus_app(last_.app_name, last_.window_title);
    std::lock_guard lock(state_.mutex);
    state_.snapshots.window_focus = {std::move(current), true};
}

void FocusTracker::foreground_changed(platform::WindowId window, WindowReading reading) {
    // Leaving before the exchange keeps the last real window as the memory, so the next change
    // still reports it as previous.
    if (window == 0) return;
    WindowReading previous = std::exchange(last_, std::move(reading));
    window_ = window;
    apply(FocusChangeReason::foreground_changed, last_, previous);
}

void FocusTracker::title_changed(platform::WindowId window, std::optional<std::string> window_title) {
    // Titles are compared as they were handed in, so the caller should prepare them the same way
    // for each call; the loop below trims them both here and in its full readings.
    if (window == 0 || window != window_ || window_title == last_.window_title) return;
    WindowReading previous = last_;
    last_.window_title = std::move(window_title);
    apply(FocusChangeReason::title_changed, last_, previous);
}

void FocusTracker::apply(FocusChangeReason reason, const WindowReading& current, const WindowReading& previous) {
    FocusChangedPayload payload{true, reason, normalize_focus_app(current.app_name, current.window_title),
                                normalize_focus_app(previous.app_name, previous.window_title)};
    {
        std::lock_guard lock(state_.mutex);
        FocusSnapshot& stored = state_.snapshots.window_focus;
        // Compares normalised values with the snapshot. Switching between two windows of one
        // application with equal titles therefore sends nothing, while the caller has already
        // updated last_.
        if (stored.supported && stored.current == payload.current) return;
        stored = {payload.current, true};
    }
    // Sent after the inner block has released the mutex, so this function does not hold it during
    // the emission.
    emit_system_state_event(state_, "system.focus.changed", json::to_value(payload));
}

void run_focus_watcher(SystemState& state, const std::filesystem::path& root, std::uint32_t own_pid,
                       std::stop_token stop) {
    auto opened = platform::ForegroundWindowWatch::open();
    if (!opened) {
        VLOG_WARN(kSystemStateTarget, "failed to install foreground watcher", {{"err", opened.error()}});
        return;
    }
    platform::ForegroundWindowWatch& watch = **opened;
    FocusTracker tracker(state);
    auto read = [&](platform::WindowId window) {
        return WindowReading{window_app_name(root, watch.window_pid(window)), trimmed(watch.window_title(window))};
    };
    const platform::WindowId first = watch.foreground_window();
    tracker.seed(first, read(first));
    for (;;) {
        auto event = watch.next_event(stop);
        if (!event) {
            VLOG_WARN(kSystemStateTarget, "foreground watcher stopped", {{"err", event.error()}});
            return;
        }
        // An event result without a value is the orderly end of the watch, so it returns without
        // the warning that an error gets.
        if (!*event) return;
        const platform::WindowId window = (*event)->window;
        // Skipped windows leave the tracker untouched. Going from an editor to a window of this
        // process and back finds the snapshot unchanged and sends no event. A window whose process
        // id is unknown does not equal own_pid and is processed.
        if (window == 0 || watch.window_pid(window) == own_pid) continue;
        if ((*event)->change == platform::ForegroundWindowWatch::Change::foreground)
            tracker.foreground_changed(window, read(window));
        else if (window == tracker.foreground_window())
            tracker.title_changed(window, trimmed(watch.window_title(window)));
    }
}

}  // namespace velkora::resource
