/*
 * Forwards usage reports of the UI API to telemetry. `report_feature_use` binds one request's
 * context and a `FeatureTelemetry` into a short-lived host; telemetry asks its questions about
 * devices and effect parameters through that host and sends its events back through it. A new
 * connection takes a shorter path: the switch is checked, the front end's file name is read from
 * app.json and one event is sent.
 */
#include "server/feature_telemetry.hpp"

#include "api/app_config.hpp"

#include <system_error>

#include "api/params.hpp"
#include "json/record.hpp"
#include "manager/device_manager.hpp"
#include "platform/text_file.hpp"
#include "plugin/effect/catalogue.hpp"
#include "server/server_context.hpp"
#include "telemetry/events.hpp"
#include "telemetry/feature_events.hpp"
#include "telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace velkora::server {

using api::find_param;
namespace {

using api::PersistedAppConfigFile;

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps no data of its own: each call goes straight to telemetry, the device manager or the effect
// catalogue, so one instance can serve every caller.
class ProcessFeatureTelemetry final : public FeatureTelemetry {
public:
    bool enabled() const override { return telemetry::telemetry_enabled(); }

    void track_event(std::string_view event, json properties) override {
        telemetry::track_event(event, std::move(properties));
    }

    std::optional<json> device_view(const ServerContext& context, std::string_view port) const override {
        // A context without a manager counts as having no devices, here and in `device_count`.
        if (!context.manager) return std::nullopt;
        for (auto& device : manager::get_devices(*context.manager)) {
            const auto* device_port = find_param(device, "port");
            // The type is tested first because `get_ptr` gives null for a value that is not a
            // string.
            if (device_port != nullptr && device_port->is_string() && *device_port->get_ptr<const std::string*>() == port)
                return std::move(device);
        }
        return std::nullopt;
    }

    std::size_t device_count(const ServerContext& context) const override {
        return context.manager ? manager::get_devices(*context.manager).size() : 0;
    }

    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                                 std::string_view key) const override {
        return plugin::effect::classify_param_adjustment(effect_id, key);
    }
};

// Telemetry's view of the request: the server's telemetry and the context of the request.
class BoundFeatureHost final : public telemetry::FeatureUsageHost {
public:
    BoundFeatureHost(const ServerContext& context, FeatureTelemetry& telemetry) : context_(context), telemetry_(telemetry) {}

    bool enabled() const override { return telemetry_.enabled(); }
    void send(std::string_view event, json properties) override { telemetry_.track_event(event, std::move(properties)); }
    std::optional<json> get_device(std::string_view port) const override { return telemetry_.device_view(context_, port); }
    std::size_t device_count() const override { return telemetry_.device_count(context_); }
    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                                 std::string_view key) const override {
        return telemetry_.classify_param_adjustment(effect_id, key);
    }

private:
    // Both are references, so the host must not outlive the request that it was built for.
    const ServerContext& context_;
    FeatureTelemetry& telemetry_;
};

}  // namespace

std::shared_ptr<FeatureTelemetry> process_feature_telemetry() {
    // Built on the first call, which C++ makes thread-safe for a local static; later calls share
    // the same object.
    static const std::shared_ptr<FeatureTelemetry> process = std::make_shared<ProcessFeatureTelemetry>();
    return process;
}

std::string telemetry_value_text(const json& value) {
    if (value.is_string()) return *value.get_ptr<const std::string*>();
    if (value.is_null()) return "null";
    try {
        // The full qualification is needed: a bare `json` names nlohmann's type here, not the
        // namespace of the project.
        return ::velkora::json::write_compact(value);
    } catch (...) {
        return "<invalid>";
    }
}

void report_feature_use(const ServerContext& context, FeatureTelemetry& telemetry, std::string_view method,
                        const json& params) {
    // The host lives on this stack frame, so telemetry can use it only until the call below
    // returns.
    BoundFeatureHost host(context, telemetry);
    telemetry::report_feature_usage(method, params, host);
}

std::string configured_frontend_executable_name(const fs::path& config_dir) {
    constexpr std::string_view kUnknown = "unknown";
    const auto text = platform::read_utf8_file(config_dir / "app.json");
    if (!text) return std::string(kUnknown);
    const auto config = ::velkora::json::read<PersistedAppConfigFile>(*text);
    if (!config || !config->frontend_path) return std::string(kUnknown);
    const std::string_view trimmed = util::trim_unicode_whitespace(*config->frontend_path);
    // A trailing separator names a folder, not an executable. "/opt/ui/panel" goes on and gives
    // "panel", while "/opt/ui/" stops here as "unknown".
    if (trimmed.empty() || trimmed.back() == '/' || trimmed.back() == '\\') return std::string(kUnknown);
    const fs::path name = fs::path(std::string(trimmed)).filename();
    // A path such as "/opt/.." passes the check above, but its last component is "..", which names
    // no file.
    if (name.empty() || name == "." || name == "..") return std::string(kUnknown);
    return name.string();
}

// app.json is read again for each connection, so a changed path shows up with the next client.
void on_ws_client_connected(const fs::path& config_dir, FeatureTelemetry& telemetry) {
    if (!telemetry.enabled()) return;
    telemetry.track_event("ws_client_connected",
                          telemetry::ws_client_connected_properties(configured_frontend_executable_name(config_dir)));
}

}  // namespace velkora::server
