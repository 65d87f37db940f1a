/*
 * Renders a range of Lua stack values as one tab-separated line of text. Simple types are written
 * directly by append_value, while tables, functions and other objects go through Lua's own
 * conversion in protected mode, since that may run script code. Strings from either route pass the
 * same UTF-8 check before they reach the output.
 */
#include "plugin/lua/stringify.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "plugin/lua/lua_support.hpp"
#include "util/text.hpp"

namespace velkora::plugin::lua {

namespace {

// Whole floats look like integers here: 2.0 gives "2", and 1e21 is written out with all its
// digits.
void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        // Fixed notation, shortest round trip: the longest is a subnormal, about 330 characters.
        char buffer[512];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        out.append(buffer, written.ptr);
    }
}

// Why the bytes are not UTF-8, or nothing when they are.
std::string utf8_problem(std::string_view bytes) {
    // Steps by the length of each decoded character, so the reported offset is zero-based and
    // marks where the bad sequence starts.
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = util::decode_utf8_at(bytes, i);
        if (!c) return fmt::format("invalid UTF-8 at byte {}", i);
        i += c->length;
    }
    return {};
}

// One bad byte replaces the whole string with the placeholder; no part of the string is kept.
void append_checked_text(std::string& out, std::string_view bytes) {
    if (std::string problem = utf8_problem(bytes); !problem.empty())
        out += fmt::format("<failed to stringify lua value: {}>", problem);
    else
        out.append(bytes);
}

// What Lua's `tostring` gives, run in protected mode since `__tostring` is the script's code.
void append_tostring(std::string& out, lua_State* L, int index) {
    // The protected call consumes this copy, so the caller's value stays in its slot.
    lua_pushvalue(L, index);
    const int status = protected_call(L, 1, 1, [](lua_State* S) {
        luaL_tolstring(S, 1, nullptr);
        return 1;
    });
    if (status != LUA_OK) {
        std::string message;
        // Only real strings are read: lua_tolstring would convert a number in place, which
        // allocates and could raise outside protected mode. An error value that is a table gives
        // "(error object is a table value)".
        if (lua_type(L, -1) == LUA_TSTRING) {
            std::size_t size = 0;
            const char* bytes = lua_tolstring(L, -1, &size);
            message.assign(bytes, size);
        } else {
            message = fmt::format("(error object is a {} value)", luaL_typename(L, -1));
        }
        lua_pop(L, 1);
        out += fmt::format("<failed to stringify lua value: {}>", message);
        return;
    }
    std::size_t size = 0;
    // The bytes belong to the Lua string, so it is popped only after they have been copied to out.
    const char* bytes = lua_tolstring(L, -1, &size);
    const std::string_view text(bytes, size);
    append_checked_text(out, text);
    lua_pop(L, 1);
}

// The index must be absolute, because append_tostring pushes onto the stack while using it.
void append_value(std::string& out, lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNIL: out += "nil"; break;
        case LUA_TBOOLEAN: out += lua_toboolean(L, index) ? "true" : "false"; break;
        case LUA_TNUMBER:
            if (lua_isinteger(L, index))
                out += std::to_string(lua_tointeger(L, index));
            else
                append_float(out, lua_tonumber(L, index));
            break;
        case LUA_TSTRING: {
            std::size_t size = 0;
            const char* bytes = lua_tolstring(L, index, &size);
            append_checked_text(out, std::string_view(bytes, size));
            break;
        }
        case LUA_TLIGHTUSERDATA: {
            const void* pointer = lua_touserdata(L, index);
            if (pointer == nullptr)
                out += "null";
            else
                out += fmt::format("lightuserdata: 0x{:x}", reinterpret_cast<std::uintptr_t>(pointer));
            break;
        }
        default: append_tostring(out, L, index); break;
    }
}

}  // namespace

std::string stringify_lua_value(lua_State* L, int first, int last) {
    std::string out;
    for (int index = first; index <= last; ++index) {
        if (index != first) out += '\t';
        append_value(out, L, index);
    }
    return out;
}

}  // namespace velkora::plugin::lua
