#pragma once
// The scope functions of `ext`, for every extension: what any device, output or segment shows,
// changed exactly as the user interface changes it. Set in this order: `get_scope_screen_state`,
// `get_scope_audio_device_state`, `set_scope_screen_index`, `set_scope_screen_region`,
// `set_scope_audio_device_index`, `set_scope_effect`, `update_scope_effect_params`,
// `reset_scope_effect_params` (its own registrar), `set_scope_mode_paused`, `set_scope_power`,
// `set_scope_brightness` and `set_effect`.
//
// Every function but `set_effect` takes a scope table {port, output_id, segment_id} first: the
// port is required and used as given, the two ids are trimmed and count as absent when empty or
// not text, and a segment id without an output id is refused ("segment_id requires output_id in
// extension scope"). `set_effect(port, effect_id[, params[, output_id[, segment_id]]])` is
// `set_scope_effect` with positional arguments.
//
// A setter converts its values (params and regions to JSON) before anything changes, calls the
// lighting engine's scope operation, then saves the device's configuration, copies an effect or
// params change to the linked devices while linked control is on, and announces
// "devices-changed". An error of any step before the save is raised and nothing is saved or
// announced. Brightness takes 0 to 255 and stores at most 100.

#include <lua.hpp>

#include <expected>
#include <string>

#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// Every scope function; `reset_scope_effect_params` through the registrar below, at its place.
std::expected<void, std::string> register_scope_api(lua_State* L, int ext_index, const ExtensionHostContext& context);

// `reset_scope_effect_params` alone.
std::expected<void, std::string> register_reset_scope_params_api(lua_State* L, int ext_index,
                                                                 const ExtensionHostContext& context);

}  // namespace velkora::plugin::extension::api
