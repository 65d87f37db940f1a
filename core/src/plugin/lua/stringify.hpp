#pragma once
// How plugin `print` functions render Lua values as log text.

#include <string>

#include <lua.hpp>

namespace velkora::plugin::lua {

// The values at stack positions first..last (absolute), each rendered and joined with a tab; no
// values give the empty text. nil, booleans and integers as Lua writes them; floats in the
// shortest decimal form that reads back as the same double, never with an exponent or a trailing
// ".0" (NaN, inf, -inf); strings as their bytes, which must be UTF-8; the null light userdata as
// "null", other light userdata as "lightuserdata: 0x…"; everything else as Lua's `tostring` gives
// it. A value that cannot be rendered (not UTF-8, a failing `__tostring`) becomes
// "<failed to stringify lua value: …>" and leaves the others as they are. Never raises; the
// stack is left as it was.
std::string stringify_lua_value(lua_State* L, int first, int last);

}  // namespace velkora::plugin::lua
