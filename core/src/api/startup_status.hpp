#pragma once
// How far the core's start-up has come: the plugin, device-discovery and extension phases, each
// with a state, an optional detail and optional counts. Written only, as the result of
// "get_startup_status" and the data of "startup-status-changed"; the counts are also the
// `progress` of "plugin-import-progress".
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace velkora::api {

enum class StartupPhaseState : std::uint8_t {
    Pending = 0,   // the initial state of every phase
    Running = 1,
    Complete = 2,
    Failed = 3,    // `detail` then carries the error text
};

// Counts of a long operation on plugins; their meaning is set by the code that fills them.
struct StartupProgress {
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    bool supports_retry = false;
    std::optional<std::string> current_plugin_id;
    std::optional<std::string> last_error;

    bool operator==(const StartupProgress&) const = default;
};

struct StartupPhaseStatus {
    StartupPhaseState state = StartupPhaseState::Pending;
    std::optional<std::string> detail;
    std::optional<StartupProgress> progress;

    bool operator==(const StartupPhaseStatus&) const = default;
};

struct StartupStatus {
    StartupPhaseStatus plugins;
    StartupPhaseStatus device_discovery;
    StartupPhaseStatus extensions;

    bool operator==(const StartupStatus&) const = default;
};

// Absent texts and progress are left out, never written as null.
json::Value startup_status_to_value(const StartupStatus& status);
json::Value startup_progress_to_value(const StartupProgress& progress);

// A copy that owns its texts, for storing a report in the shared status.
StartupProgress clone_startup_progress(const StartupProgress& progress);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto variants<api::StartupPhaseState> = enumeration<api::StartupPhaseState>({
    {"pending", api::StartupPhaseState::Pending},
    {"running", api::StartupPhaseState::Running},
    {"complete", api::StartupPhaseState::Complete},
    {"failed", api::StartupPhaseState::Failed},
});

template <>
inline constexpr auto schema<api::StartupProgress> = record(
    "StartupProgress",
    required("total", &api::StartupProgress::total),
    required("completed", &api::StartupProgress::completed),
    required("succeeded", &api::StartupProgress::succeeded),
    required("failed", &api::StartupProgress::failed),
    required("supportsRetry", &api::StartupProgress::supports_retry),
    optional("currentPluginId", &api::StartupProgress::current_plugin_id),
    optional("lastError", &api::StartupProgress::last_error));

template <>
inline constexpr auto schema<api::StartupPhaseStatus> = record(
    "StartupPhaseStatus",
    required("state", &api::StartupPhaseStatus::state),
    optional("detail", &api::StartupPhaseStatus::detail),
    optional("progress", &api::StartupPhaseStatus::progress));

template <>
inline constexpr auto schema<api::StartupStatus> = record(
    "StartupStatus",
    required("plugins", &api::StartupStatus::plugins),
    required("deviceDiscovery", &api::StartupStatus::device_discovery),
    required("extensions", &api::StartupStatus::extensions));

}  // namespace velkora::json
