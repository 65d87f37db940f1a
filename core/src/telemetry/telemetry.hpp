#pragma once
// Telemetry's identity and switch: telemetry.json in the configuration directory (the anonymous
// distinct id and whether the user allows telemetry), the session of this process, the
// process-wide enabled flag that every producer of events reads, and the start and end of the
// client (the batching worker of client.hpp and the probes of probes.hpp).
//
// While the flag is off every event is dropped. `init_telemetry` runs once at start; the client
// starts there when the file allows it, and again each time the user turns telemetry on.
//
// The event builders are in events.hpp and feature_events.hpp, crash reports in
// crash_reports.hpp, the hooks that other parts of the core report through in hooks.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "api/telemetry_records.hpp"
#include "telemetry/analytics.hpp"
#include "telemetry/client.hpp"
#include "telemetry/probes.hpp"
#include "util/ticker.hpp"

namespace velkora::telemetry {

// Where the client runs and what it reads. The core gives its runtime; tests their own.
struct TelemetryHost {
    boost::asio::any_io_executor tasks;     // the worker and the probe tasks
    boost::asio::any_io_executor blocking;  // batch sends and the probes' reading
    // none: read from the environment and the configuration directory at each start of the client
    std::optional<AnalyticsSettings> analytics;
    util::TickerFactory batch_ticker;  // none: every 5 seconds
    ProbeSources probes;
};

// Installs the hooks of hooks.hpp, loads telemetry.json of `config_dir` (creating it when needed),
// starts a new session and, when the file allows it, the client; otherwise logs "telemetry
// disabled by user config". Clears the devices already reported as unknown. Never fails.
void init_telemetry(const std::filesystem::path& config_dir, TelemetryHost host);

// The enabled flag.
bool telemetry_enabled();

// Saves the choice in telemetry.json and turns telemetry on or off at once. Turning it off stops
// the probes and ends the worker without sending what it has not sent yet. The error is the save's
// text; the switch is in force in this process either way. Changes of the switch (this, the start
// and the end of the client) run one at a time and whole: of two requests at the same time, the
// one that comes second is in force, in the file and in the process.
std::expected<void, std::string> set_telemetry_enabled(const std::filesystem::path& config_dir, bool enabled);

// Starts the client once per enabling: the worker, the pending crash report, "app_started" and the
// three probes. Does nothing before `init_telemetry` or while the client runs.
void start_telemetry_client();

// Cancels the probe tasks.
void stop_telemetry_tasks();

// Ends everything that runs on the host (probes, worker) without waiting and forgets the host;
// for the end of the runtime whose executors the host names. The client can start again only
// after a new `init_telemetry`.
void release_telemetry_host();

// Never fails. A missing file is created with a new distinct id and telemetry on. A file that
// exists but cannot be read or parsed is kept aside as telemetry.json.bad and replaced by a new
// distinct id with telemetry off, so that a damaged file never turns telemetry back on.
api::TelemetryConfig load_telemetry_config(const std::filesystem::path& config_dir);
// Writes telemetry.json through telemetry.json.tmp. The errors: "Failed to create telemetry config
// '<tmp>': …", "Failed to write telemetry config '<tmp>': …", "Failed to move telemetry config
// '<tmp>' -> '<target>': …".
std::expected<void, std::string> save_telemetry_config(const std::filesystem::path& config_dir,
                                                       const api::TelemetryConfig& config);

// `short_hash` of the path's text as it is (no case folding, separators as they are).
std::string config_dir_hash(const std::filesystem::path& path);

// {"$set_once": {"app_version", "arch", "locale", "os"}}; the locale is the first preferred
// language ("en-US") or "unknown".
nlohmann::json person_properties();

// The session id; none before `init_telemetry`.
std::optional<std::string> current_session_id();
// Whole seconds since the session started; 0 without one.
std::uint64_t current_session_secs();

}  // namespace velkora::telemetry
