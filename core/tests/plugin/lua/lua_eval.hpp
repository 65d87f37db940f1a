#pragma once
// Running snippets of Lua in a plugin state from the tests.

#include <expected>
#include <string>
#include <string_view>

#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/stringify.hpp"
#include "plugin/lua/vm.hpp"

namespace velkora::plugin::lua::test {

// Runs the text chunk and gives its results rendered as `print` renders them, or the error text.
inline std::expected<std::string, std::string> eval(PluginLuaVm& vm, std::string_view code) {
    auto entry = vm.enter();
    lua_State* L = entry.state();
    const int base = lua_gettop(L);
    const int status = protected_call(
        L, 0, LUA_MULTRET,
        [code](lua_State* S) {
            if (luaL_loadbufferx(S, code.data(), code.size(), "=test", "t") != LUA_OK) return lua_error(S);
            lua_call(S, 0, LUA_MULTRET);
            return lua_gettop(S);
        },
        false);
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    std::string text = stringify_lua_value(L, base + 1, lua_gettop(L));
    lua_settop(L, base);
    return text;
}

// The raw bytes of the chunk's first result, which must be a string.
inline std::string eval_bytes(PluginLuaVm& vm, std::string_view code) {
    auto entry = vm.enter();
    lua_State* L = entry.state();
    std::string bytes;
    const int status = protected_call(L, 0, 1, [code](lua_State* S) {
        if (luaL_loadbufferx(S, code.data(), code.size(), "=test", "t") != LUA_OK) return lua_error(S);
        lua_call(S, 0, 1);
        return 1;
    });
    if (status == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L, -1, &size);
        bytes.assign(data, size);
    }
    lua_pop(L, 1);
    return bytes;
}

}  // namespace velkora::plugin::lua::test
