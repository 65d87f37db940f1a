/*
 * Converts the device configuration record from JSON text, where failure comes back as an error
 * string, and to pretty text or a JSON value.
 */
#include "api/device_config.hpp"

namespace velkora::api {

std::expected<PersistedDeviceConfig, std::string> parse_persisted_device_config(std::string_view text) {
    return json::read<PersistedDeviceConfig>(text);
}

std::string write_persisted_device_config_json(const PersistedDeviceConfig& config) {
    return json::to_pretty(config);
}

json::Value persisted_device_config_to_value(const PersistedDeviceConfig& config) { return json::to_value(config); }

}  // namespace velkora::api
