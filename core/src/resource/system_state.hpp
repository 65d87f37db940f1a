#pragma once
// The system-state topics: which applications run ("process", with how many instances each) and
// which one owns the focused window and what its title is ("window_focus"). Two watcher threads
// keep them current, "system-process-watcher" and "system-focus-watcher", and publish every
// change through the system-state event sink ("system.process.changed", "system.focus.changed");
// extensions read the topics through `system_state_snapshot`.
//
// Lock order: the snapshots mutex alone; the sink is fetched after it was let go and every event
// is emitted with no lock held.
//
// Log target: core_lib::resource::system_state.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::resource {

inline constexpr std::string_view kSystemStateTarget = "core_lib::resource::system_state";

struct ProcessApp {
    std::string name;  // a normalised process name (process_file_name)
    std::uint32_t instance_count = 0;
    bool operator==(const ProcessApp&) const = default;
};

struct ProcessChange {
    std::string name;
    std::uint32_t previous_instance_count = 0;
    std::uint32_t current_instance_count = 0;
    bool operator==(const ProcessChange&) const = default;
};

struct ProcessSnapshot {
    std::vector<ProcessApp> apps;  // ordered by the bytes of the names
    bool supported = true;
};

// An application and its window title; a FocusApp with neither is no FocusApp at all.
struct FocusApp {
    std::optional<std::string> app_name;  // lower-case executable file name
    std::optional<std::string> window_title;
    bool operator==(const FocusApp&) const = default;
};

struct FocusSnapshot {
    std::optional<FocusApp> current;
    bool supported = true;
};

struct SystemStateSnapshots {
    ProcessSnapshot process;
    FocusSnapshot window_focus;
};

// Where the watchers' events go; may give no sink (nothing is sent then).
using EventSinkSource = std::function<std::shared_ptr<api::EventSink>()>;

// What the two watchers and the readers share.
struct SystemState {
    explicit SystemState(EventSinkSource sink_source) : sink(std::move(sink_source)) {}
    std::mutex mutex;
    SystemStateSnapshots snapshots;  // guarded by `mutex`
    const EventSinkSource sink;
};

// Emits one event through the state's sink, if there is one; the outcome is not looked at.
void emit_system_state_event(const SystemState& state, std::string_view event, const nlohmann::json& data);

// A process name as it is counted and reported: trimmed of white space, reduced to its last path
// component, trimmed again, ASCII letters lower-cased. Empty means the process is not counted.
std::string process_file_name(std::string_view name);

// The "process" topic as {"supported", "apps"}, the "window_focus" topic as {"supported",
// "current"}; none for any other topic.
std::optional<nlohmann::json> system_state_topic(SystemState& state, std::string_view topic);

// ---- the watchers of this process ----------------------------------------------------------------

// Starts both watcher threads on the first call, with the sink that `set_system_state_event_sink`
// installs; every later call gives the same result. The threads run until the process ends. The
// error is "spawn system-process-watcher" or "spawn system-focus-watcher".
std::expected<std::shared_ptr<SystemState>, std::string> spawn_system_state_watchers();

// `system_state_topic` of this process's watchers (started if need be).
std::optional<nlohmann::json> system_state_snapshot(std::string_view topic);

}  // namespace velkora::resource

namespace velkora::json {
template <>
inline constexpr auto schema<resource::ProcessApp> = record(
    "ProcessApp", required("name", &resource::ProcessApp::name),
    required("instance_count", &resource::ProcessApp::instance_count));
template <>
inline constexpr auto schema<resource::ProcessChange> = record(
    "ProcessChange", required("name", &resource::ProcessChange::name),
    required("previous_instance_count", &resource::ProcessChange::previous_instance_count),
    required("current_instance_count", &resource::ProcessChange::current_instance_count));
template <>
inline constexpr auto schema<resource::ProcessSnapshot> =
    record("ProcessSnapshot", required("supported", &resource::ProcessSnapshot::supported),
           required("apps", &resource::ProcessSnapshot::apps));
template <>
inline constexpr auto schema<resource::FocusApp> =
    record("FocusApp", optional("app_name", &resource::FocusApp::app_name).write_null(),
           optional("window_title", &resource::FocusApp::window_title).write_null());
template <>
inline constexpr auto schema<resource::FocusSnapshot> =
    record("FocusSnapshot", required("supported", &resource::FocusSnapshot::supported),
           optional("current", &resource::FocusSnapshot::current).write_null());
}  // namespace velkora::json
