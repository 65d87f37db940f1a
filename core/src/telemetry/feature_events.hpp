#pragma once
// The events of user-interface requests: after a request that changed the lighting, the layout
// or the plugin set has been answered successfully, `report_feature_usage` sends which feature
// was used (a method that its table does not name sends nothing). The UI API server calls it,
// only while telemetry is enabled, with a `FeatureUsageHost` that reads devices and sends events.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::telemetry {

class FeatureUsageHost {
public:
    virtual ~FeatureUsageHost() = default;
    // The enabled flag.
    virtual bool enabled() const = 0;
    // Adds the common properties and queues the event.
    virtual void send(std::string_view event, nlohmann::json properties) = 0;
    // The DeviceDto JSON view of the device at `port`, if there is one.
    virtual std::optional<nlohmann::json> get_device(std::string_view port) const = 0;
    // How many devices are listed.
    virtual std::size_t device_count() const = 0;
    // (parameter kind, adjustment category) of an effect's parameter, if both exist.
    virtual std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                                         std::string_view key) const = 0;
};

void report_feature_usage(std::string_view method, const nlohmann::json& params, FeatureUsageHost& host);

// "segment" when the request's "segmentId" is a text, else "output" when "outputId" is, else "device".
std::string_view feature_scope_level(const nlohmann::json& params);
// `short_hash` of the id of the device that the request's "port" names; none without one.
std::optional<std::string> feature_device_hash(const nlohmann::json& params, const FeatureUsageHost& host);
// The effect in force at the request's scope, read anew: of the segment when "outputId" and
// "segmentId" are texts, of the output when only "outputId" is, else of the device.
std::optional<std::string> feature_scope_effect(const nlohmann::json& params, const FeatureUsageHost& host);

// "feature_call_count" with {"feature_key", "action", "method", "scope" (when given),
// "device_id_hash" (when given)}; sent only while telemetry is enabled.
void track_feature_call(FeatureUsageHost& host, std::string_view feature_key, std::string_view action,
                        std::string_view method, std::optional<std::string_view> scope,
                        std::optional<std::string_view> device_id_hash);

// The property builders; texts are copied as given.
nlohmann::json effect_changed_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         std::string_view scope);
nlohmann::json power_toggled_properties(std::string_view device_id_hash, bool is_off, std::string_view scope);
nlohmann::json brightness_changed_properties(std::string_view device_id_hash, std::uint8_t value,
                                             std::string_view scope);
nlohmann::json params_updated_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         const std::vector<std::string>& param_keys);
nlohmann::json params_adjustment_properties(std::string_view device_id_hash, std::optional<std::string_view> effect_id,
                                            std::string_view param_key, std::string_view param_kind,
                                            std::string_view adjustment_category, std::string_view scope);
nlohmann::json controller_changed_properties(std::string_view device_id_hash, std::string_view new_controller_id);
nlohmann::json layout_modified_properties(std::string_view device_id_hash, std::string_view action);
nlohmann::json device_hash_properties(std::string_view device_id_hash);
nlohmann::json feature_call_properties(std::string_view feature_key, std::string_view action, std::string_view method,
                                       std::optional<std::string_view> scope,
                                       std::optional<std::string_view> device_id_hash);
nlohmann::json linked_control_toggled_properties(bool enabled, std::uint64_t device_count);
nlohmann::json plugin_toggled_properties(nlohmann::json plugin_ids, std::string_view plugin_type, bool enabled);

}  // namespace velkora::telemetry
