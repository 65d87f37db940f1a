#pragma once
// Lua values as JSON values: nil, functions, userdata and threads become null; booleans,
// integers, finite floats (a float stays a float) and UTF-8 strings map directly; a table with a
// string key becomes an object (number keys in their Lua text form), any other table an array
// of t[1] to t[n] for its largest positive integer key n (holes become null), or the empty object
// when it has none. Tables are read raw. Nesting deeper than `kMaxLuaJsonDepth`, a table that
// contains itself, and an array far sparser than its table are refused, never a crash.

#include <lua.hpp>

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velkora::plugin::extension::api {

inline constexpr int kMaxLuaJsonDepth = 200;

// The value at `index`; the error is the failure's text ("non-finite float").
std::expected<nlohmann::json, std::string> lua_to_json(lua_State* L, int index);

}  // namespace velkora::plugin::extension::api
