/*
 * Turns the name given to require into a file inside the plugin folder and loads it as a chunk.
 * install_module_searcher puts a closure into package.searchers; when Lua calls it,
 * module_searcher_impl asks resolve_lua_module for a path, then returns the loaded chunk, returns
 * the list of tried paths so that require goes on to the next searcher, or raises. The lookup
 * itself touches no Lua state.
 */
#include "plugin/lua/module_search.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "logging/log_line.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/lua/lua_support.hpp"
#include "util/text.hpp"

namespace velkora::plugin::lua {

LuaModuleLookup resolve_lua_module(const fs::path& plugin_dir, std::string_view name) {
    std::string normal(util::trim_unicode_whitespace(name));
    std::replace_if(normal.begin(), normal.end(), [](char c) { return c == '.' || c == '\\'; }, '/');
    const auto first = normal.find_first_not_of('/');
    if (first == std::string::npos) return LuaModuleNotFound{};
    // In "//ab/" the first other character is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters
    // remain; slashes in the middle stay.
    normal = normal.substr(first, normal.find_last_not_of('/') - first + 1);

    const std::string candidates[] = {normal + ".lua", normal + "/init.lua", "lib/" + normal + ".lua",
                                      "lib/" + normal + "/init.lua"};
    std::string tried;
    for (const std::string& candidate : candidates) {
        auto path = core::resolve_plugin_path(plugin_dir, candidate, "Lua module");
        // A path error ends the whole search; the remaining candidates are not tried.
        if (!path) return LuaModuleFailed{std::move(path.error())};
        std::error_code ec;
        if (fs::is_regular_file(*path, ec)) return LuaModuleFound{std::move(*path)};
        tried += fmt::format("\n\tno file '{}'", path->string());
    }
    return LuaModuleNotFound{std::move(tried)};
}

namespace {

// Upvalues: the plugin folder and the chunk mode, both strings.
int module_searcher_impl(lua_State* L) {
    // This check may raise, so it comes before the first C++ object of the frame.
    std::size_t size = 0;
    const char* raw = luaL_checklstring(L, 1, &size);
    const char* dir = lua_tostring(L, lua_upvalueindex(1));
    const char* mode = lua_tostring(L, lua_upvalueindex(2));
    const std::string name = logging::utf8_lossy(std::string_view(raw, size));
    const LuaModuleLookup lookup = resolve_lua_module(fs::path(dir), name);
    if (const auto* failed = std::get_if<LuaModuleFailed>(&lookup)) return raise_text(L, failed->error);
    if (const auto* missing = std::get_if<LuaModuleNotFound>(&lookup)) return push_text(L, missing->message);

    const std::string path = std::get<LuaModuleFound>(lookup).path.string();
    bool loaded = false;
    const int status = protected_call(L, 0, 1, [&](lua_State* S) {
        // A file that cannot be loaded is reported by the return value, not raised, so the
        // protected call still ends with LUA_OK; loaded tells the two apart.
        if (luaL_loadfilex(S, path.c_str(), mode) == LUA_OK) {
            loaded = true;
            return 1;
        }
        lua_pushfstring(S, "error loading module '%s' from file '%s':\n\t%s", name.c_str(), path.c_str(),
                        lua_tostring(S, -1));
        return 1;
    });
    // Either way the error value is already on top, as kRaise requires.
    if (status != LUA_OK || !loaded) return kRaise;
    return 1;
}

}  // namespace

void install_module_searcher(lua_State* L, std::string_view plugin_dir, const char* mode) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    lua_pushlstring(L, plugin_dir.data(), plugin_dir.size());
    lua_pushstring(L, mode);
    lua_pushcclosure(L, host_function<module_searcher_impl>, 2);
    // A positional insert at 2: the entries from 2 on move up by one.
    for (lua_Integer i = static_cast<lua_Integer>(lua_rawlen(L, -2)); i >= 2; --i) {
        // Going down from the end overwrites nothing unsaved: with three entries, 3 moves to 4,
        // then 2 to 3.
        lua_rawgeti(L, -2, i);
        lua_rawseti(L, -3, i + 1);
    }
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
}

}  // namespace velkora::plugin::lua
