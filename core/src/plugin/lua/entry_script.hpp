#pragma once
// Running a plugin's entry script: the file must evaluate to a table, the plugin's module table,
// in which the runtimes look every callback up by name at each use.

#include <expected>
#include <filesystem>
#include <string>

#include "plugin/lua/vm.hpp"

namespace velkora::plugin::lua {

// Reads the file and evaluates it: first as the expression "return <text>", and when that does
// not compile, as a block; a precompiled file (refused by safe states) is loaded as it is. The
// result is a reference in the state's registry to the table the script gives. Errors: the read
// error, "syntax error: …", "runtime error: …" (with a traceback), or
// "error converting Lua <type> to table".
std::expected<int, std::string> run_entry_script(PluginLuaVm& vm, const std::filesystem::path& entry_path);

}  // namespace velkora::plugin::lua
