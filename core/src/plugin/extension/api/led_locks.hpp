#pragma once
// The LED lock functions of `ext`, for every extension: `lock_leds`, `unlock_leds`, `set_leds`
// and `get_led_locks`, set in this order, over the core's one `LedLockTable`. The calling
// extension owns the locks it takes; LED indexes count from 0 within an output. Malformed
// elements of index lists and colour entries are skipped, never raised: an index must be an
// integer of 0 or more, and a colour entry without such an index addresses no LED.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "api/device_dto.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// The indexes of the sequence part of the table at `index`. Never raises.
std::vector<std::uint64_t> read_led_indexes(lua_State* L, int index);
// The colour entries of the sequence part of the table at `index`, each channel clamped to
// 0..255. Never raises.
std::vector<std::pair<std::uint64_t, ::velkora::api::Color>> read_led_colors(lua_State* L, int index);

std::expected<void, std::string> register_led_lock_api(lua_State* L, int ext_index, const ExtensionHostContext& context);

}  // namespace velkora::plugin::extension::api
