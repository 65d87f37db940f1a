/*
 * Keeps one shared state that two detached watcher threads work on and readers copy from. The
 * first request for a snapshot starts the threads, and later requests reuse the same state.
 * Readers hold the mutex only while copying a snapshot and build the JSON afterwards.
 */
#include "resource/system_state.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "api/event_sink.hpp"
#include "platform/process_list.hpp"
#include "platform/thread_name.hpp"
#include "resource/event_sinks.hpp"
#include "resource/focus_watcher.hpp"
#include "resource/process_watcher.hpp"
#include "util/text.hpp"

namespace velkora::resource {

void emit_system_state_event(const SystemState& state, std::string_view event, const nlohmann::json& data) {
    // The local shared_ptr keeps the sink alive during the emit; with an empty source or a null
    // sink the event is dropped.
    const std::shared_ptr<api::EventSink> sink = state.sink ? state.sink() : nullptr;
    if (sink) (void)sink->emit(event, data);
}

std::string process_file_name(std::string_view name) {
    // For example, " /usr/bin/Firefox/ " is trimmed, loses its last slash, is cut to "Firefox" and
    // returned as "firefox". A name of slashes alone ends up empty.
    std::string_view text = util::trim_unicode_whitespace(name);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (const auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    if (text == "." || text == ".." || !util::is_valid_utf8(text)) return {};
    // The second trim handles white space that the cut exposed: "/opt/ Tool" leaves " Tool", which
    // becomes "tool".
    return util::ascii_lower(util::trim_unicode_whitespace(text));
}

std::optional<nlohmann::json> system_state_topic(SystemState& state, std::string_view topic) {
    if (topic == "window_focus") {
        FocusSnapshot copy;
        {
            // The lock ends with this block, so the JSON conversion does not hold up a thread
            // waiting for the mutex.
            std::lock_guard lock(state.mutex);
            copy = state.snapshots.window_focus;
        }
        return json::to_value(copy);
    }
    if (topic == "process") {
        ProcessSnapshot copy;
        {
            std::lock_guard lock(state.mutex);
            copy = state.snapshots.process;
        }
        return json::to_value(copy);
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<SystemState>, std::string> spawn_system_state_watchers() {
    // A function-local static is initialised once, and concurrent first callers wait for it. A
    // failure is kept as well, so later calls return the same error without another try.
    static const std::expected<std::shared_ptr<SystemState>, std::string> watchers =
        []() -> std::expected<std::shared_ptr<SystemState>, std::string> {
        // The lambda asks for the sink at each event rather than once at the start.
        auto state = std::make_shared<SystemState>([] { return system_state_event_sink(); });
        // Capturing the shared_ptr by value gives the detached thread its own share of the state.
        auto process = platform::spawn_named_thread("system-process-watcher", [state] {
            run_process_watcher(*state, "/", [] {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                return true;
            });
        });
        if (!process) return std::unexpected(std::string("spawn system-process-watcher"));
        process->detach();
        auto focus = platform::spawn_named_thread("system-focus-watcher", [state] {
            // A default-constructed stop_token has no stop state, so it never reports a stop
            // request.
            run_focus_watcher(*state, "/", platform::current_process_id(), std::stop_token{});
        });
        if (!focus) return std::unexpected(std::string("spawn system-focus-watcher"));
        focus->detach();
        return state;
    }();
    return watchers;
}

std::optional<nlohmann::json> system_state_snapshot(std::string_view topic) {
    const auto watchers = spawn_system_state_watchers();
    // None therefore means either that the watchers failed to start or that the topic is unknown.
    if (!watchers) return std::nullopt;
    return system_state_topic(**watchers, topic);
}

}  // namespace velkora::resource
