#pragma once
// Lua values as JSON values: nil, functions, userdata and threads become null; booleans,
// integers, finite floats (a float stays a float) and UTF-8 strings map directly; a table with a
// string key becomes an object (number keys in their Lua text form), any other table an array
// of t[1] to t[n] for its largest positive integer key n (holes become null), or the empty object
// when it has none. Tables are read raw. Nesting deeper than `kMaxLuaJsonDepth`, a table that
// contains itself, and an array far sparser than its table are refused, never a crash.
//
// JSON values as Lua values: null becomes nil (a hole in an array, an absent member of an
// object), integers that fit a signed 64-bit integer become Lua integers and every other number a
// float, arrays sequences from index 1, objects tables keyed by their member names; no table gets
// a metatable.

#include <lua.hpp>

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velkora::plugin::extension::api {

inline constexpr int kMaxLuaJsonDepth = 200;

// The value at `index`; the error is the failure's text ("non-finite float"). Never raises a Lua
// error, so it may run while C++ objects are alive.
std::expected<nlohmann::json, std::string> lua_to_json(lua_State* L, int index);

// Pushes the Lua form of `value`. Raises a Lua error when the state runs out of memory or the
// value nests deeper than `kMaxLuaJsonDepth`: call it in protected mode, from frames that own
// nothing.
void push_json_value(lua_State* L, const nlohmann::json& value);

// `push_json_value` in protected mode: the Lua value is left on top of the stack, or nothing is
// pushed and the error text is given.
std::expected<void, std::string> json_to_lua(lua_State* L, const nlohmann::json& value);

// A pusher for `call_host`: the Lua form of the value as one result, or its failure raised.
int push_json_result(lua_State* L, const nlohmann::json& value);

}  // namespace velkora::plugin::extension::api
