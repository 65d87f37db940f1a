#include "telemetry/telemetry.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "api/telemetry_records.hpp"
#include <fstream>
#include "logging/log.hpp"
#include "platform/fatal.hpp"
#include "platform/text_file.hpp"

namespace velkora::telemetry {

namespace {

constexpr std::string_view kTarget = "core_lib::telemetry";

std::atomic<bool> g_enabled{false};

// The crash hook runs on the way out of the process: written beside the target, then renamed.
void write_report_file(const std::filesystem::path& path, const std::string& text) {
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

}  // namespace

void init_telemetry(const std::filesystem::path& config_dir) {
    // No analytics client exists yet, so nothing is sent whatever the file says.
    g_enabled = false;
    std::error_code ec;
    const auto path = config_dir / "telemetry.json";
    if (!std::filesystem::exists(path, ec)) return;
    auto text = platform::read_file_bytes(path);
    if (!text) return;
    auto config = api::parse_telemetry_config_json(*text);
    if (config && !config->enabled) VLOG_INFO(kTarget, "telemetry disabled by user config");
}

void install_crash_hook(const std::filesystem::path& config_dir) {
    auto previous = std::make_shared<platform::CrashHook>();
    *previous = platform::set_crash_hook([config_dir, previous](const platform::FatalReport& fatal) {
        api::CrashDetails details;
        if (!fatal.message.empty()) details.message = std::string(fatal.message);
        details.file = std::string(fatal.file);
        if (fatal.location) {
            details.line = fatal.location->line();
            details.column = fatal.location->column();
        }
        details.stack_trace = std::string(fatal.stack_trace);
        if (fatal.thread_name) details.thread_name = std::string(*fatal.thread_name);
        const auto report = api::crash_exception_report(details, std::chrono::system_clock::now());
        write_report_file(config_dir / "telemetry_exception.json", api::write_exception_report_json(report));
        if (*previous) (*previous)(fatal);
    });
}

bool telemetry_enabled() { return g_enabled.load(); }

void report_runtime_error(std::string_view, std::string_view, std::optional<std::string_view>) {}

void report_plugin_inventory() {}

void stop_telemetry_tasks() {}

void track_event(std::string_view, nlohmann::json) {}

nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control) {
    return {{"device_count", devices.size()}, {"linked_control", linked_control}};
}

nlohmann::json effect_usage_duration_properties(std::string_view hashed_device_id, std::string_view effect_id,
                                                std::uint64_t duration_secs, std::string_view scope_key,
                                                std::string_view end_reason) {
    return {{"device_id_hash", hashed_device_id},
            {"effect_id", effect_id},
            {"duration_secs", duration_secs},
            {"scope", scope_key},
            {"end_reason", end_reason}};
}

std::uint64_t current_session_secs() { return 0; }

nlohmann::json app_shutdown_properties(std::uint64_t session_duration_secs) {
    return {{"session_duration_secs", session_duration_secs}};
}

boost::asio::awaitable<void> shutdown_telemetry_client() {
    g_enabled = false;
    VLOG_INFO(kTarget, "telemetry shut down");
    co_return;
}

}  // namespace velkora::telemetry
