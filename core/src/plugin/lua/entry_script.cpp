/*
 * Compiles a plugin's script and runs it within one protected call, keeping the resulting table
 * alive through a registry reference. The callback records how far it got in a local struct, from
 * which the code after the call builds the reference or the error text.
 */
#include "plugin/lua/entry_script.hpp"

#include <fmt/format.h>

#include "platform/text_file.hpp"
#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::lua {

std::expected<int, std::string> run_entry_script(PluginLuaVm& vm, const std::filesystem::path& entry_path) {
    auto text = platform::read_file_bytes(entry_path);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string chunk_name = "@" + entry_path.string();
    // These four bytes open every binary Lua chunk; text put in front would hide them, so such a
    // file skips the expression attempt.
    const bool precompiled = text->starts_with("\x1bLua");
    // `{ a = 1 }` compiles as `return { a = 1 }`, while a file starting with `local M = {}` does
    // not and is loaded again as a block.
    const std::string as_expression = precompiled ? std::string() : "return " + *text;
    const char* mode = vm.chunk_mode();

    struct Outcome {
        bool compiled = false;
        const char* result_type = nullptr;  // set when the result is no table
        int ref = LUA_NOREF;
    } outcome;
    auto entry = vm.enter();
    lua_State* L = entry.state();
    const int status = protected_call(
        L, 0, 1,
        [&](lua_State* S) {
            int loaded = LUA_ERRSYNTAX;
            if (!precompiled) {
                loaded = luaL_loadbufferx(S, as_expression.data(), as_expression.size(), chunk_name.c_str(), mode);
                // Drops the expression attempt's error, so a reported syntax error refers to the
                // file's unchanged text.
                if (loaded != LUA_OK) lua_pop(S, 1);
            }
            if (loaded != LUA_OK) loaded = luaL_loadbufferx(S, text->data(), text->size(), chunk_name.c_str(), mode);
            // This is a normal return, so the status is LUA_OK and only `compiled`, still false,
            // tells that the value on the stack is an error.
            if (loaded != LUA_OK) return 1;  // the compile error
            outcome.compiled = true;
            lua_call(S, 0, 1);
            if (!lua_istable(S, -1)) {
                outcome.result_type = luaL_typename(S, -1);
                return 0;
            }
            // `luaL_ref` pops the table and keeps it from being collected until the reference is
            // released.
            outcome.ref = luaL_ref(S, LUA_REGISTRYINDEX);
            return 0;
        },
        true);
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    if (!outcome.compiled) return std::unexpected(pop_error_text(L, LUA_ERRSYNTAX));
    // The callback returned nothing but one result was asked for, so a nil is left to pop.
    lua_pop(L, 1);
    if (outcome.result_type != nullptr)
        return std::unexpected(fmt::format("error converting Lua {} to table", outcome.result_type));
    return outcome.ref;
}

}  // namespace velkora::plugin::lua
