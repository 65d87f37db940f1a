/*
 * Answers two questions about an extension's permission list: which kinds of access it grants, and
 * whether a broadcast event may be delivered. The access checks all go through one helper that
 * looks for any accepted string. Events are looked up by name in a constant table, and
 * topic_allowed then judges the row that was found. The descriptor builder stands apart and turns
 * a system-state topic into JSON.
 */
#include "plugin/extension/runtime/event_topics.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace velkora::plugin::extension::runtime {

namespace {

bool has_any(const PermissionList& permissions, std::initializer_list<std::string_view> accepted) {
    return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& held) {
        return std::find(accepted.begin(), accepted.end(), held) != accepted.end();
    });
}

// The count in the array type must change with the rows: one row too many does not compile, while
// one too few leaves a value-initialised row with an empty name.
constexpr std::array<ExtensionEventTopic, 7> kTopics = {{
    {"devices-changed", "on_devices_changed", std::nullopt, std::nullopt, true},
    {"led-locks-changed", "on_led_locks_changed", std::nullopt, std::nullopt, false},
    {"system.process.changed", std::nullopt, kSystemProcessPermission, "process", false},
    {"system.focus.changed", std::nullopt, kWindowFocusPermission, "window_focus", false},
    {"system.media.changed", "on_system_media_changed", kMediaSessionPermission, std::nullopt, false},
    {"system.media.playback_changed", "on_system_media_playback_changed", kMediaSessionPermission, std::nullopt, false},
    {"system.media.timeline_changed", "on_system_media_timeline_changed", kMediaSessionPermission, std::nullopt, false},
}};

}  // namespace

bool has_permission(const PermissionList& permissions, std::string_view permission) {
    return has_any(permissions, {permission});
}

bool has_hid_permission(const PermissionList& permissions) { return has_any(permissions, {kHidPermission}); }

bool has_network_permission(const PermissionList& permissions) {
    return has_any(permissions, {kNetworkPermission, kNetworkHttpPermission, kNetworkTcpPermission});
}

bool has_media_session_permission(const PermissionList& permissions) {
    return has_any(permissions, {kMediaSessionPermission});
}

bool has_tcp_permission(const PermissionList& permissions) {
    return has_any(permissions, {kNetworkPermission, kNetworkTcpPermission});
}

bool has_http_permission(const PermissionList& permissions) {
    return has_any(permissions, {kNetworkPermission, kNetworkHttpPermission});
}

// "process" and "system:process" are separate strings, so this permission does not open the event
// "system.process.changed".
bool has_process_permission(const PermissionList& permissions) { return has_any(permissions, {kProcessPermission}); }

std::span<const ExtensionEventTopic> extension_event_topics() { return kTopics; }

const ExtensionEventTopic* event_topic_from_name(std::string_view name) {
    for (const auto& topic : kTopics)
        if (topic.name == name) return &topic;
    return nullptr;
}

bool is_extension_event(std::string_view name) { return event_topic_from_name(name) != nullptr; }

bool topic_allowed(const ExtensionEventTopic& topic, const PermissionList& permissions) {
    // A row without a permission passes even for an empty list: "devices-changed" reaches an
    // extension that holds nothing, while "system.media.changed" needs "media:session".
    return !topic.permission || has_permission(permissions, *topic.permission);
}

std::expected<nlohmann::ordered_json, std::string> system_state_topic_descriptor(const SystemStateTopic& topic) {
    try {
        // ordered_json keeps its keys in insertion order, so the order of these assignments is the
        // order in the output.
        nlohmann::ordered_json descriptor = nlohmann::ordered_json::object();
        descriptor["id"] = topic.id;
        descriptor["permission"] = topic.permission;
        descriptor["supported"] = topic.supported;
        return descriptor;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace velkora::plugin::extension::runtime
