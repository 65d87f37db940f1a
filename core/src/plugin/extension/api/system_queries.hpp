#pragma once
// The smaller groups of `ext`, each set by a registrar of its own:
//  - notifications (every extension): `notify(title, description[, level])` and
//    `notify_persistent(id, title, description)` publish "notification" (a persistent one always
//    with the level "info"), `dismiss_persistent(id)` publishes "notification-dismiss";
//  - effects, displays and audio devices (every extension): `get_effects`, `get_effect_params`,
//    `get_displays`, `get_audio_devices`;
//  - media (only with "media:session"): `get_media_session([size])`, also named
//    `get_current_media`: the current session with its album art scaled to at most `size` (else
//    192) pixels on its longer side, or nil without a session;
//  - system state (every extension; each topic checks its own permission):
//    `list_system_state_topics` and `get_system_state(topic)`.

#include <lua.hpp>

#include <expected>
#include <string>

#include "plugin/extension/host_context.hpp"
#include "plugin/extension/runtime/event_topics.hpp"

namespace velkora::plugin::extension::api {

std::expected<void, std::string> register_notification_api(lua_State* L, int ext_index,
                                                            const ExtensionHostContext& context);
std::expected<void, std::string> register_effect_api(lua_State* L, int ext_index);
std::expected<void, std::string> register_media_api(lua_State* L, int ext_index);
std::expected<void, std::string> register_system_state_api(lua_State* L, int ext_index,
                                                            const runtime::PermissionList& permissions);

}  // namespace velkora::plugin::extension::api
