#pragma once
// A plain Lua state with the globals `ext` and `ext.net`, for running the host functions of
// extensions from small scripts.

#include <lua.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <string_view>

#include "plugin/extension/host_context.hpp"

namespace velkora::test {

class ExtLua {
public:
    ExtLua() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        lua_newtable(L_);
        lua_newtable(L_);
        lua_setfield(L_, -2, "net");
        lua_pushcfunction(L_, &sleep_for_test);
        lua_setfield(L_, -2, "sleep_for_test");
        lua_setglobal(L_, "ext");
        context_.extension_id = "test.extension";
    }
    ~ExtLua() { lua_close(L_); }
    ExtLua(const ExtLua&) = delete;
    ExtLua& operator=(const ExtLua&) = delete;

    lua_State* state() const { return L_; }
    plugin::extension::ExtensionHostContext& context() { return context_; }

    // Calls `registrar(L, index of the table, context)` with `ext` or `ext.net` and gives back
    // what it returned.
    template <class Registrar>
    auto register_into(bool net, Registrar registrar) {
        lua_getglobal(L_, "ext");
        if (net) lua_getfield(L_, -1, "net");
        auto result = registrar(L_, -1, context_);
        lua_settop(L_, 0);
        return result;
    }

    // Runs the chunk; the text of its first result (tostring), or "error: " and the error text.
    std::string run(std::string_view code) {
        lua_settop(L_, 0);
        if (luaL_loadbufferx(L_, code.data(), code.size(), "=test", "t") != LUA_OK || lua_pcall(L_, 0, 1, 0) != LUA_OK) {
            std::string error = "error: ";
            error += lua_tostring(L_, -1) != nullptr ? lua_tostring(L_, -1) : "(not a string)";
            lua_settop(L_, 0);
            return error;
        }
        size_t length = 0;
        const char* text = luaL_tolstring(L_, -1, &length);
        std::string out(text, length);
        lua_settop(L_, 0);
        return out;
    }

private:
    static int sleep_for_test(lua_State* L) {
        std::this_thread::sleep_for(std::chrono::milliseconds(luaL_checkinteger(L, 1)));
        return 0;
    }

    lua_State* L_;
    plugin::extension::ExtensionHostContext context_;
};

}  // namespace velkora::test
