/*
 * Converts failures between Lua and C++ and checks numeric arguments of host functions. C++
 * exceptions are caught and become an error value on the Lua stack, with `kRaise` returned as the
 * signal instead of an error being raised on the spot. The argument checks, by contrast, raise
 * directly through `luaL_error` and do not return on bad input.
 */
#include "plugin/lua/lua_support.hpp"

#include <cmath>
#include <new>

namespace velkora::plugin::lua {

namespace detail {

int traceback_handler(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        // An error object with `__tostring` gives its own text, without a traceback. A table
        // without one becomes "(error object is a table value)" and does get a traceback.
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    // Level 1 starts the traceback at the function that raised the error, leaving out this
    // handler.
    luaL_traceback(L, L, message, 1);
    return 1;
}

int run_host_impl(lua_State* L, int (*impl)(lua_State*)) noexcept {
    // `std::bad_alloc` derives from `std::exception`, so its handler has to come first to be
    // reached.
    try {
        return impl(L);
    } catch (const std::bad_alloc&) {
        return raise_text(L, "not enough memory");
    } catch (const std::exception& e) {
        return raise_text(L, e.what());
    } catch (...) {
        return raise_text(L, "unknown C++ exception");
    }
}

}  // namespace detail

// Reads the error value on top of the stack and leaves it there; `pop_error_text` also removes it.
std::string error_text(lua_State* L, int status) {
    std::string text;
    switch (status) {
        case LUA_ERRSYNTAX: text = "syntax error: "; break;
        case LUA_ERRRUN: text = "runtime error: "; break;
        case LUA_ERRMEM: text = "memory error: "; break;
        default: break;
    }
    // Tests for a real string, because `lua_tolstring` would convert a number in place, which
    // allocates and can itself raise.
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* bytes = lua_tolstring(L, -1, &size);
        text.append(bytes, size);
    } else {
        text += "(error object is a ";
        text += luaL_typename(L, -1);
        text += " value)";
    }
    return text;
}

std::string pop_error_text(lua_State* L, int status) {
    std::string text = error_text(L, status);
    lua_pop(L, 1);
    return text;
}

// Pushing a string allocates and may raise, hence the protected call. Either way one value is left
// on the stack: the text, or the error that prevented it.
int push_text(lua_State* L, std::string_view text) {
    const int status = protected_call(L, 0, 1, [text](lua_State* S) {
        lua_pushlstring(S, text.data(), text.size());
        return 1;
    });
    return status == LUA_OK ? 1 : kRaise;
}

int raise_text(lua_State* L, std::string_view text) {
    (void)push_text(L, text);
    return kRaise;
}

// Gives 1 with the function on the stack, 0 when the module is no table or the field is nil, and
// -1 for another type, whose name goes to `other`. Nothing is left on the stack for 0 and -1. The
// field lookup can run an `__index` metamethod and so raise.
int push_module_callback(lua_State* L, int module, const char* name, const char** other) {
    if (lua_rawgeti(L, LUA_REGISTRYINDEX, module) != LUA_TTABLE) {
        lua_pop(L, 1);
        return 0;
    }
    const int type = lua_getfield(L, -1, name);
    lua_remove(L, -2);
    if (type == LUA_TFUNCTION) return 1;
    if (other != nullptr && type != LUA_TNIL) *other = lua_typename(L, type);
    lua_pop(L, 1);
    return type == LUA_TNIL ? 0 : -1;
}

namespace {

[[noreturn]] void arg_error(lua_State* L, int index, const char* function, const char* name, const char* problem) {
    luaL_error(L, "bad argument #%d '%s' to '%s' (%s)", index, name, function, problem);
    std::abort();  // luaL_error does not return
}

[[noreturn]] void type_error(lua_State* L, int index, const char* function, const char* name) {
    const char* got = lua_isnone(L, index) ? "no value" : luaL_typename(L, index);
    luaL_error(L, "bad argument #%d '%s' to '%s' (number expected, got %s)", index, name, function, got);
    std::abort();
}

}  // namespace

namespace detail {

// Not an integer: a float or a numeric string, truncated toward zero when it lies in range.
lua_Integer integer_arg_other(lua_State* L, int index, const char* function, const char* name) {
    int is_number = 0;
    const lua_Number number = lua_tonumberx(L, index, &is_number);
    if (!is_number) type_error(L, index, function, name);
    // The 64-bit range, as doubles: [-2^63, 2^63).
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        arg_error(L, index, function, name, "number has no integer representation");
    // The cast drops the fraction: 3.7 and the string "3.7" give 3, and -3.7 gives -3.
    return static_cast<lua_Integer>(number);
}

void float_arg_error(lua_State* L, int index, const char* function, const char* name) {
    type_error(L, index, function, name);
}

}  // namespace detail

std::uint64_t check_unsigned_arg(lua_State* L, int index, const char* function, const char* name) {
    const lua_Integer value = check_integer_arg(L, index, function, name);
    // Tested before the cast, which would turn -1 into 18446744073709551615.
    if (value < 0) arg_error(L, index, function, name, "value must not be negative");
    return static_cast<std::uint64_t>(value);
}

}  // namespace velkora::plugin::lua
