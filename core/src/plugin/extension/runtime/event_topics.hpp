#pragma once
// What an extension's manifest permissions grant, and which broadcast events reach extensions.
//
// Permissions are plain strings compared whole, byte for byte: no case folding, no trimming, no
// prefix match; an unknown string grants nothing. The event table is fixed: seven events, each
// with the callback of the module table that receives its data, the permission it needs, or the
// system-state topic under which it goes to `on_system_state_changed`.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::plugin::extension::runtime {

inline constexpr std::string_view kNativePermission = "native";
inline constexpr std::string_view kSystemInfoPermission = "system:info";
inline constexpr std::string_view kMediaSessionPermission = "media:session";
inline constexpr std::string_view kNetworkPermission = "network";
inline constexpr std::string_view kNetworkTcpPermission = "network:tcp";
inline constexpr std::string_view kNetworkHttpPermission = "network:http";
inline constexpr std::string_view kProcessPermission = "process";
inline constexpr std::string_view kHidPermission = "hardware:hid";
inline constexpr std::string_view kSystemProcessPermission = "system:process";
inline constexpr std::string_view kWindowFocusPermission = "system:window-focus";

using PermissionList = std::vector<std::string>;

// Whether the list holds exactly this string.
bool has_permission(const PermissionList& permissions, std::string_view permission);

bool has_hid_permission(const PermissionList& permissions);
bool has_network_permission(const PermissionList& permissions);  // "network", "network:http" or "network:tcp"
bool has_media_session_permission(const PermissionList& permissions);
bool has_tcp_permission(const PermissionList& permissions);   // "network" or "network:tcp"
bool has_http_permission(const PermissionList& permissions);  // "network" or "network:http"
bool has_process_permission(const PermissionList& permissions);

struct ExtensionEventTopic {
    std::string_view name;
    std::optional<std::string_view> callback;
    std::optional<std::string_view> permission;
    std::optional<std::string_view> system_state_topic;
    // The data is the whole state the event names ("devices-changed": every device), so only the
    // newest one waiting for an extension counts.
    bool whole_state;
};

// The seven rows, in their fixed order.
std::span<const ExtensionEventTopic> extension_event_topics();

// The row of the event name (compared whole), or none.
const ExtensionEventTopic* event_topic_from_name(std::string_view name);
bool is_extension_event(std::string_view name);

// Whether an extension holding these permissions receives the event of this row.
bool topic_allowed(const ExtensionEventTopic& topic, const PermissionList& permissions);

struct SystemStateTopic {
    std::string id;
    std::string permission;
    bool supported = true;
};

// {"id", "permission", "supported"}, in this order.
std::expected<nlohmann::ordered_json, std::string> system_state_topic_descriptor(const SystemStateTopic& topic);

}  // namespace velkora::plugin::extension::runtime
