#pragma once
// What the core process needs of telemetry, in its least form: the identity file is read for the
// opt-out, no client runs (so `telemetry_enabled` stays false and events are dropped), and the
// crash hook writes the pending exception report that the next start would send. Telemetry
// replaces this.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace velkora::telemetry {

// Reads telemetry.json of `config_dir`; logs "telemetry disabled by user config" when the user
// opted out. Never fails.
void init_telemetry(const std::filesystem::path& config_dir);

// Installs the process-wide crash hook: a fatal error is stored as a pending exception report
// (telemetry_exception.json in `config_dir`), then the hook installed before runs.
void install_crash_hook(const std::filesystem::path& config_dir);

bool telemetry_enabled();

void report_runtime_error(std::string_view component, std::string_view error, std::optional<std::string_view> detail);
void report_plugin_inventory();
void stop_telemetry_tasks();
void track_event(std::string_view event, nlohmann::json properties);

nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control);
nlohmann::json effect_usage_duration_properties(std::string_view hashed_device_id, std::string_view effect_id,
                                                std::uint64_t duration_secs, std::string_view scope_key,
                                                std::string_view end_reason);
std::uint64_t current_session_secs();
nlohmann::json app_shutdown_properties(std::uint64_t session_duration_secs);

// Flushes the last batch (at most 2 s), ends the worker and turns telemetry off; logs
// "telemetry shut down".
boost::asio::awaitable<void> shutdown_telemetry_client();

}  // namespace velkora::telemetry
