/*
 * Holds the telemetry session of the process and its on/off switch. `init_telemetry` loads the
 * config and stores the state with its host; only then can the client start, which launches the
 * worker, queues the start event and spawns the three probes. Turning telemetry off cancels the
 * probes, clears the flag and discards the worker, while the state stays for a later start.
 * Changes run under the switch mutex, and the state mutex is taken inside it for short accesses.
 */
#include "telemetry/telemetry.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "api/version.hpp"
#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text_file.hpp"
#include "platform/ui_language.hpp"
#include "telemetry/crash_reports.hpp"
#include "telemetry/events.hpp"
#include "telemetry/hooks.hpp"
#include "util/uuid.hpp"

namespace velkora::telemetry {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTelemetryTarget = "core_lib::telemetry";
constexpr std::string_view kConfigTarget = "core_lib::telemetry::config";

// One probe task: it runs on a strand of its own, where its cancellation is also raised.
struct ProbeTask {
    explicit ProbeTask(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    // A cancellation signal is not thread-safe, so it may be emitted only on the strand that runs
    // the coroutine.
    asio::cancellation_signal cancel;
};

struct TelemetryState {
    fs::path config_dir;
    std::string distinct_id;
    std::string config_dir_hash;
    std::string session_id;
    std::chrono::steady_clock::time_point session_started;
    std::vector<std::shared_ptr<ProbeTask>> probe_tasks;
    // Keeps a second start from launching another worker and another set of probes.
    bool client_started = false;
    std::optional<TelemetryHost> host;  // none once released
};

// Taken by every change of the switch (start-up, a request to turn telemetry on or off, the end
// of the host) for the whole change: its file, its flag and what runs on the host. One change
// never interleaves with another, so the last one taken is the one in force.
std::mutex g_switch_mutex;
// Guards `g_state`. When both mutexes are needed, `g_switch_mutex` is locked first; the reverse
// order could deadlock.
std::mutex g_state_mutex;
std::optional<TelemetryState> g_state;
// Atomic so that `telemetry_enabled` can read it without a lock.
std::atomic<bool> g_enabled{false};

// The completion handler holds the task, so strand and signal live as long as the coroutine even
// after the state has dropped its pointer. The handler also swallows the exception a cancelled or
// failed probe ends with.
std::shared_ptr<ProbeTask> spawn_probe(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    auto task = std::make_shared<ProbeTask>(executor);
    asio::co_spawn(task->strand, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {}));
    return task;
}

// Only posts the cancellation and does not wait, so a probe may still be running when this
// returns. Each posted handler keeps its task alive until it has run.
void cancel_probes(std::vector<std::shared_ptr<ProbeTask>> tasks) {
    for (auto& task : tasks)
        asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
}

api::TelemetryConfig new_config(bool enabled) { return api::TelemetryConfig{util::uuid_v4(), enabled}; }

// A telemetry.json that exists but is unusable is moved aside before anything replaces it.
void keep_unusable_config(const fs::path& path) {
    std::error_code ec;
    // Gives "telemetry.json.bad"; an earlier file of that name is replaced.
    fs::rename(path, fs::path(path) += ".bad", ec);
    if (ec) VLOG_WARN(kConfigTarget, "failed to keep the unusable telemetry config aside", {{"err", ec.message()}});
}

}  // namespace

std::string config_dir_hash(const fs::path& path) { return short_hash(path.string()); }

// Returns a config in every case. A missing file gives a new id with telemetry on; an unreadable
// or unparsable one gives a new id with telemetry off. A new config is saved at once, but a failed
// save is only logged and the config still applies.
api::TelemetryConfig load_telemetry_config(const fs::path& config_dir) {
    const fs::path path = config_dir / "telemetry.json";
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link counts as an existing, unusable
    // file and leads to "off", not to the default of a first start.
    const bool exists = fs::exists(fs::symlink_status(path, ec));
    api::TelemetryConfig config;
    if (!exists) {
        config = new_config(true);
    } else if (auto text = platform::read_utf8_file(path); !text) {
        VLOG_WARN(kConfigTarget, "failed to read telemetry config, creating a new one with telemetry off",
                  {{"err", text.error()}});
        keep_unusable_config(path);
        config = new_config(false);
    } else if (auto parsed = api::parse_telemetry_config_json(*text)) {
        return std::move(*parsed);
    } else {
        VLOG_WARN(kConfigTarget, "failed to parse telemetry config, creating a new one");
        keep_unusable_config(path);
        config = new_config(false);
    }
    if (auto saved = save_telemetry_config(config_dir, config); !saved)
        VLOG_WARN(kConfigTarget, "failed to save initial telemetry config", {{"err", saved.error()}});
    return config;
}

std::expected<void, std::string> save_telemetry_config(const fs::path& config_dir, const api::TelemetryConfig& config) {
    const fs::path target = config_dir / "telemetry.json";
    // Used only in the error messages; the writing itself is left to `write_file_atomic`.
    const fs::path tmp = fs::path(target) += ".tmp";
    std::string text;
    try {
        text = api::write_telemetry_config_json(config);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to serialize telemetry config: ") + e.what());
    }
    auto written = platform::write_file_atomic(target, text);
    if (written) return {};
    const auto& error = written.error();
    using Step = platform::AtomicWriteError::Step;
    switch (error.step) {
    case Step::Create: return std::unexpected("Failed to create telemetry config '" + tmp.string() + "': " + error.message);
    case Step::Write:
    case Step::Sync: return std::unexpected("Failed to write telemetry config '" + tmp.string() + "': " + error.message);
    case Step::Rename:
        return std::unexpected("Failed to move telemetry config '" + tmp.string() + "' -> '" + target.string() +
                               "': " + error.message);
    }
    return std::unexpected("Failed to write telemetry config '" + tmp.string() + "': " + error.message);
}

nlohmann::json person_properties() {
    std::string locale = platform::preferred_ui_language();
    if (locale.empty()) locale = "unknown";
    return {{"$set_once",
             {{"os", "linux"}, {"arch", platform::machine_info().machine}, {"locale", locale}, {"app_version", api::kCoreVersion}}}};
}

namespace {

// Takes the list out under the lock and cancels after releasing it. A second call finds an empty
// list and does nothing.
void stop_probes() {
    std::vector<std::shared_ptr<ProbeTask>> tasks;
    {
        std::lock_guard lock(g_state_mutex);
        if (g_state) tasks = std::exchange(g_state->probe_tasks, {});
    }
    cancel_probes(std::move(tasks));
}

// The caller holds g_switch_mutex.
void start_client() {
    // Copies of the state, taken under the lock so that the longer work below runs without it.
    std::string distinct_id;
    std::string dir_hash;
    fs::path config_dir;
    TelemetryHost host;
    {
        // The started mark and the flag change together.
        std::lock_guard lock(g_state_mutex);
        // Does nothing before initialisation, when already started, or once the host is released,
        // so repeated requests to turn telemetry on are harmless.
        if (!g_state || g_state->client_started || !g_state->host) return;
        g_state->client_started = true;
        g_enabled = true;
        // Each start of the client is a new session with its own id and clock, replacing the
        // values set at initialisation.
        g_state->session_id = util::uuid_v4();
        g_state->session_started = std::chrono::steady_clock::now();
        distinct_id = g_state->distinct_id;
        dir_hash = g_state->config_dir_hash;
        config_dir = g_state->config_dir;
        host = *g_state->host;
    }

    WorkerSetup worker{host.tasks, host.blocking, host.analytics, host.batch_ticker};
    // Settings given by the host win; otherwise they are loaded with the config folder and the
    // environment.
    if (!worker.analytics) worker.analytics = load_analytics_settings(config_dir, [](const char* name) { return std::getenv(name); });
    start_telemetry_worker(worker, distinct_id, person_properties());

    queue_pending_exception_report(config_dir);
    auto started = app_started_properties(dir_hash);
    enqueue_telemetry_event(TelemetryEvent{"app_started", merge_common_properties(std::move(started)), false});

    std::vector<std::shared_ptr<ProbeTask>> probes = {
        spawn_probe(host.tasks, report_system_hardware(host.blocking, host.probes)),
        spawn_probe(host.tasks, report_competitors(host.blocking, host.probes)),
        spawn_probe(host.tasks, performance_heartbeat_loop(host.probes)),
    };
    {
        // The probes ran unrecorded for a moment, but no stop could miss them: it would need
        // `g_switch_mutex`, which the caller holds.
        std::lock_guard lock(g_state_mutex);
        if (g_state) {
            for (auto& probe : probes) g_state->probe_tasks.push_back(std::move(probe));
            probes.clear();
        }
    }
    VLOG_INFO(kTelemetryTarget, "telemetry initialized");
}

// The caller holds g_switch_mutex.
void stop_client() {
    // Probes are cancelled first, and the worker is discarded only after the flag is off. Clearing
    // the started mark lets a later start build a new client.
    stop_probes();
    {
        std::lock_guard lock(g_state_mutex);
        g_enabled = false;
        if (g_state) g_state->client_started = false;
    }
    // What the worker has not sent yet is the user's no longer to send.
    discard_telemetry_worker();
}

}  // namespace

void init_telemetry(const fs::path& config_dir, TelemetryHost host) {
    std::lock_guard switch_lock(g_switch_mutex);
    install_telemetry_hooks();
    const auto config = load_telemetry_config(config_dir);
    std::vector<std::shared_ptr<ProbeTask>> previous_probes;
    {
        std::lock_guard lock(g_state_mutex);
        // Saved before the state is overwritten, since these pointers are what the old probes can
        // be cancelled with.
        if (g_state) previous_probes = std::move(g_state->probe_tasks);
        g_state = TelemetryState{config_dir,           config.distinct_id,
                                 config_dir_hash(config_dir), util::uuid_v4(),
                                 std::chrono::steady_clock::now(), {},
                                 false,                std::move(host)};
    }
    cancel_probes(std::move(previous_probes));
    clear_reported_unknown_devices();
    if (config.enabled) {
        start_client();
    } else {
        // An earlier initialisation may have left the flag on.
        g_enabled = false;
        VLOG_INFO(kTelemetryTarget, "telemetry disabled by user config");
    }
}

bool telemetry_enabled() { return g_enabled.load(); }

// Works from the stored state and does not read the config file again.
void start_telemetry_client() {
    std::lock_guard switch_lock(g_switch_mutex);
    start_client();
}

std::expected<void, std::string> set_telemetry_enabled(const fs::path& config_dir, bool enabled) {
    // One step from the file to the client: of two requests at the same time, the one that comes
    // second is the one in force, in the file and in this process.
    std::lock_guard switch_lock(g_switch_mutex);
    // Loaded again so that the id in the file survives and only the switch changes.
    auto config = load_telemetry_config(config_dir);
    config.enabled = enabled;
    auto saved = save_telemetry_config(config_dir, config);
    // A failed save does not stop the change: it still takes effect in this process, and the
    // caller gets the error.
    if (!saved) VLOG_WARN(kTelemetryTarget, "failed to persist telemetry enabled state", {{"err", saved.error()}});
    if (enabled)
        start_client();
    else
        stop_client();
    VLOG_INFO(kTelemetryTarget, "telemetry enabled state changed", {{"enabled", enabled}});
    return saved;
}

// Ends only the probes. The flag, the worker and the started mark stay, so
// `start_telemetry_client` does not bring the probes back.
void stop_telemetry_tasks() {
    std::lock_guard switch_lock(g_switch_mutex);
    stop_probes();
}

void release_telemetry_host() {
    std::lock_guard switch_lock(g_switch_mutex);
    stop_probes();
    discard_telemetry_worker();
    // Locked only now, because `stop_probes` locks the same non-recursive mutex.
    std::lock_guard lock(g_state_mutex);
    if (g_state) {
        // Without a host `start_client` returns early, so nothing is started on it again until the
        // next initialisation.
        g_state->host.reset();
        g_state->client_started = false;
    }
}

// There is an id from initialisation on, even while telemetry is off.
std::optional<std::string> current_session_id() {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) return std::nullopt;
    return g_state->session_id;
}

std::uint64_t current_session_secs() {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) return 0;
    // The steady clock keeps the length right when the system time is changed; the cast below
    // drops the fraction, so 59.9 seconds count as 59.
    const auto elapsed = std::chrono::steady_clock::now() - g_state->session_started;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace velkora::telemetry
