#pragma once
// The system inventory as the interfaces and plugins receive it: a JSON object with camelCase
// keys (the UI API's `get_system_info`) and a Lua table with snake_case keys (`host.system` of
// controller plugins, `ext.system` of extensions). Both hold the same fields in the same order:
// texts, integers, and lists as arrays or sequences from index 1.

#include <nlohmann/json.hpp>

#include "resource/system_inventory.hpp"

struct lua_State;

namespace velkora::resource {

// The JSON form; building it cannot fail.
nlohmann::json system_inventory_to_json(const SystemInventory& inventory);

// Pushes a new table tree of `inventory` and returns 1, or raises a Lua error (an allocation
// failure of the state). Call it from Lua (as a C function) or in protected mode.
int push_system_inventory(lua_State* state, const SystemInventory& inventory);

// `push_system_inventory` of this machine's inventory (`system_inventory`): a fresh table on every
// call, so that a script that changes it changes nothing else. A lua_CFunction.
int system_inventory_to_lua(lua_State* state);

}  // namespace velkora::resource
