#pragma once
// Usage telemetry of the UI API: what a successful request reports (the feature table of the
// methods that change lighting, layout or the plugin set) and the event of a new connection.
//
// Everything goes through `FeatureTelemetry`, the narrow view of telemetry and of the lighting
// engine that these reports read; the core's own is `process_feature_telemetry`, tests give a
// recording one. Reports never change a reply and never wait: events are queued.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velkora::server {

struct ServerContext;

class FeatureTelemetry {
public:
    virtual ~FeatureTelemetry() = default;

    // The process-wide telemetry switch.
    virtual bool enabled() const = 0;
    // Queues an event (the common properties are added by telemetry); dropped when disabled.
    virtual void track_event(std::string_view event, nlohmann::json properties) = 0;

    // The lighting engine's view of the device at `port` (its DeviceDto as JSON), if any.
    virtual std::optional<nlohmann::json> device_view(const ServerContext& context, std::string_view port) const = 0;
    // How many devices the lighting engine lists.
    virtual std::size_t device_count(const ServerContext& context) const = 0;
    // (control kind, adjustment category) of an effect's declared parameter.
    virtual std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                                         std::string_view key) const = 0;
};

// The core's telemetry and lighting engine.
std::shared_ptr<FeatureTelemetry> process_feature_telemetry();

// A value as log fields show it: a text without quotes, null as "null", anything else as its
// compact JSON text ("<invalid>" when it cannot be written).
std::string telemetry_value_text(const nlohmann::json& value);

// The feature events of one successful request of `method` (telemetry's feature table; nothing
// for a method outside it). The caller has checked that telemetry is enabled.
void report_feature_use(const ServerContext& context, FeatureTelemetry& telemetry, std::string_view method,
                        const nlohmann::json& params);

// The executable name reported for a new connection: the file name of app.json's
// `frontendPath` in `config_dir`, "unknown" when there is none that qualifies.
std::string configured_frontend_executable_name(const std::filesystem::path& config_dir);

// "ws_client_connected" for a connection that finished its handshake; reads app.json only while
// telemetry is enabled. Never fails.
void on_ws_client_connected(const std::filesystem::path& config_dir, FeatureTelemetry& telemetry);

}  // namespace velkora::server
