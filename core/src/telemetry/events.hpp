#pragma once
// The properties of the core's usage events, each built by a pure function of its inputs, and
// the reports that read the plugin registries or remember what they sent. Identifying texts
// (device ids, ports, serial port names, HID paths) are sent only as `short_hash`. Devices are
// read as their DeviceDto JSON views, as the lighting engine lists them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/device_candidate.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::telemetry {

// The first 8 bytes of the SHA-256 digest of the text's bytes, as 16 lowercase hexadecimal digits.
std::string short_hash(std::string_view text);

// ---- life cycle, devices, effects, connections -------------------------------------------------

// {"os": "linux", "arch", "app_version", "config_dir_hash"}
nlohmann::json app_started_properties(std::string_view config_dir_hash);
nlohmann::json app_shutdown_properties(std::uint64_t session_duration_secs);
// Of a device view: its hashed id, manufacturer, model, type, controller, outputs, LED count,
// output types, effect ("none" without one), brightness and power.
nlohmann::json device_connected_properties(const nlohmann::json& device);
// Hashes the device id, as the connect does, so both events name one device alike (the port only
// says where it was).
nlohmann::json device_disconnected_properties(std::string_view device_id);
nlohmann::json effect_usage_duration_properties(std::string_view device_id_hash, std::string_view effect_id,
                                                std::uint64_t duration_secs, std::string_view scope,
                                                std::string_view end_reason);
nlohmann::json ws_client_connected_properties(std::string_view executable_name);

// ---- installation --------------------------------------------------------------------------------

struct PluginCounts {
    std::size_t effects = 0;
    std::size_t controllers = 0;
    std::size_t extensions = 0;
};

// The "session_summary" properties with its "$set" block; counts the registries' plugins.
nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control);
nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control,
                                          const PluginCounts& plugins);

// The "plugin_inventory" properties: every plugin (effects, controllers, extensions, each in
// registry order, enabled or not) and the three counts.
nlohmann::json plugin_inventory_properties(const plugin::core::EffectRegistry& effects,
                                           const plugin::core::ControllerRegistry& controllers,
                                           const plugin::core::ExtensionRegistry& extensions);
// Sends "plugin_inventory" for the current registries.
void report_plugin_inventory();

// ---- interfaces that nothing drives ---------------------------------------------------------

// "serial:<hash of the port>:<vid>:<pid>:<interface>" or "hid:<hash of the path>:…"; ids as 4
// lowercase hexadecimal digits (0000 when absent), the interface in decimal (-1 when absent).
std::string unknown_device_key(const manager::DeviceCandidate& candidate);
nlohmann::json unknown_device_properties(const manager::DeviceCandidate& candidate, std::string_view reason);
// Sends "unknown_device_report" once per interface key and process (while telemetry is on); the
// key is remembered before the event is queued.
void report_unknown_device(const manager::DeviceCandidate& candidate, std::string_view reason);
// Forgets the interfaces reported so far (at the start of telemetry).
void clear_reported_unknown_devices();

}  // namespace velkora::telemetry
