#pragma once
// How `require` finds a plugin's own Lua modules: the module name becomes a path inside the plugin
// folder, tried as "<name>.lua", "<name>/init.lua", "lib/<name>.lua" and "lib/<name>/init.lua".

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <lua.hpp>

namespace velkora::plugin::lua {

namespace fs = std::filesystem;

struct LuaModuleFound {
    fs::path path;
};
// Every tried path as a line "\n\tno file '<path>'", the shape of Lua's own searcher messages;
// empty when no path was tried.
struct LuaModuleNotFound {
    std::string message;
};
// The name cannot form a path inside the plugin folder.
struct LuaModuleFailed {
    std::string error;
};
using LuaModuleLookup = std::variant<LuaModuleFound, LuaModuleNotFound, LuaModuleFailed>;

// The name is trimmed of white space; dots and backslashes become slashes, and slashes at both
// ends are dropped (so "..util" is "util"). The first candidate that names a regular file wins.
LuaModuleLookup resolve_lua_module(const fs::path& plugin_dir, std::string_view name);

// Puts the plugin's searcher, bound to the plugin folder's path text, at position 2 of
// `package.searchers`; it loads modules with the chunk mode `mode`. Raises on failure: call it
// inside a protected body.
void install_module_searcher(lua_State* L, std::string_view plugin_dir, const char* mode);

}  // namespace velkora::plugin::lua
