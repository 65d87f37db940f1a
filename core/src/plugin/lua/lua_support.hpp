#pragma once
// Thin helpers over the Lua 5.4 C API, shared by the plugin runtimes.
//
// Lua is the C library here: a Lua error is a longjmp, and a longjmp must never cross a C++ frame
// that owns an object with a destructor (a string, a lock, a vector). Every piece of code that
// touches a plugin state keeps to three rules:
//  - Code that owns C++ objects never calls a Lua function that can raise (anything that
//    allocates, the luaL_check* family, table access that may run a metamethod, calls). It runs
//    that Lua work through `protected_call`, whose body owns nothing and throws nothing.
//  - A host function (a C function that scripts call) is `host_function<Impl>`. `Impl` may check
//    its arguments with raising checks while it owns nothing yet; afterwards it returns the number
//    of results it left on the stack, or `kRaise` with the error value on top. The wrapper raises
//    from a frame that owns nothing and turns a C++ exception into a Lua error.
//  - Every entry from C++ into a state goes through `protected_call`; no Lua error ever reaches
//    C++ code, and no C++ exception ever reaches a Lua frame.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <lua.hpp>

namespace velkora::plugin::lua {

// Returned by a host function body: raise the value on top of the stack.
inline constexpr int kRaise = -1;

namespace detail {

template <class Body>
int trampoline(lua_State* L) {
    auto* body = static_cast<Body*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    return (*body)(L);
}

int traceback_handler(lua_State* L);

}  // namespace detail

// Runs `body(L)` in protected mode. The `nargs` values on top of the stack are its arguments (at
// 1..nargs inside the body); the body returns how many values it leaves, of which `nresults` stay
// on the stack (LUA_MULTRET: all). With `traceback`, a runtime error carries Lua's stack
// traceback. Returns the Lua status; on failure the error value is on top instead of the results
// (after a memory error, the garbage is collected).
// The body must own no C++ object with a destructor and must not throw. Needs three free stack
// slots (a C function always has them).
template <class Body>
int protected_call(lua_State* L, int nargs, int nresults, Body&& body, bool traceback = false) {
    using B = std::remove_reference_t<Body>;
    int handler = 0;
    if (traceback) {
        lua_pushcfunction(L, detail::traceback_handler);
        lua_insert(L, -(nargs + 1));
        handler = lua_gettop(L) - nargs;
    }
    lua_pushcfunction(L, &detail::trampoline<B>);
    lua_pushlightuserdata(L, const_cast<std::remove_const_t<B>*>(&body));
    lua_rotate(L, -(nargs + 2), 2);
    const int status = lua_pcall(L, nargs + 1, nresults, handler);
    if (handler != 0) lua_remove(L, handler);
    // Lua's string buffers ask the allocator without collecting first, so what a failed script
    // left behind is collected now rather than failing the next entry too.
    if (status == LUA_ERRMEM) lua_gc(L, LUA_GCCOLLECT);
    return status;
}

// The text of the error value on top of the stack (left there), prefixed by what failed:
// "syntax error: ", "runtime error: ", "memory error: ".
std::string error_text(lua_State* L, int status);

// Pops the error value on top and gives `error_text` of it.
std::string pop_error_text(lua_State* L, int status);

// Leaves the text on top of the stack: 1, or `kRaise` with the memory error on top.
int push_text(lua_State* L, std::string_view text);

// Leaves the text on top of the stack as the error to raise: always `kRaise`.
int raise_text(lua_State* L, std::string_view text);

// Pushes member `name` of a module table (the registry reference `module`, as an entry script
// gives it): 1 when it is a function, 0 when it is absent or nil (nothing pushed), and -1 (nothing
// pushed) when it is something else, with its type name in `other`. Raises like Lua's own table
// access: call it inside a protected body.
int push_module_callback(lua_State* L, int module, const char* name, const char** other = nullptr);

// ---- host functions ------------------------------------------------------------------------------

namespace detail {
int run_host_impl(lua_State* L, int (*impl)(lua_State*)) noexcept;
}

template <int (*Impl)(lua_State*)>
int host_function(lua_State* L) {
    const int results = detail::run_host_impl(L, Impl);
    if (results < 0) return lua_error(L);
    return results;
}

// Argument conversions of host functions; each raises a Lua error naming the argument (call them
// while the caller owns no C++ object). `function` and `name` name the call in the message.
//  - integer: integers as they are, other numbers (and numeric strings) truncated toward zero when
//    they lie inside the 64-bit range;
//  - unsigned: the same, and a negative value is an error;
//  - float: any number or numeric string, as a 32-bit float.
// The common case (an integer, or any number for a float) is read inline: scripts call some of
// these per LED and frame.
namespace detail {
lua_Integer integer_arg_other(lua_State* L, int index, const char* function, const char* name);
[[noreturn]] void float_arg_error(lua_State* L, int index, const char* function, const char* name);
}  // namespace detail

inline lua_Integer check_integer_arg(lua_State* L, int index, const char* function, const char* name) {
    int is_integer = 0;
    const lua_Integer exact = lua_tointegerx(L, index, &is_integer);
    if (is_integer) [[likely]]
        return exact;
    return detail::integer_arg_other(L, index, function, name);
}

std::uint64_t check_unsigned_arg(lua_State* L, int index, const char* function, const char* name);

inline float check_float_arg(lua_State* L, int index, const char* function, const char* name) {
    int is_number = 0;
    const lua_Number number = lua_tonumberx(L, index, &is_number);
    if (!is_number) [[unlikely]]
        detail::float_arg_error(L, index, function, name);
    return static_cast<float>(number);
}

// ---- shared C++ objects inside a state ---------------------------------------------------------

// Pushes a full userdata that holds one reference to `object`, released when Lua collects it (at
// the latest when the state closes). `type_name` names its metatable; one name per type. Raises on
// a memory error: call it inside a protected body.
template <class T>
void push_shared(lua_State* L, const std::shared_ptr<T>& object, const char* type_name) {
    if (luaL_newmetatable(L, type_name)) {
        lua_pushcfunction(L, [](lua_State* S) -> int {
            auto* held = static_cast<std::shared_ptr<T>*>(lua_touserdata(S, 1));
            if (held) std::shared_ptr<T>(std::move(*held)).reset();
            return 0;
        });
        lua_setfield(L, -2, "__gc");
    }
    void* memory = lua_newuserdatauv(L, sizeof(std::shared_ptr<T>), 0);
    new (memory) std::shared_ptr<T>(object);
    lua_rotate(L, -2, 1);
    lua_setmetatable(L, -2);
}

// The object held by a `push_shared` userdata at `index`, or null when the value is not one.
template <class T>
T* shared_at(lua_State* L, int index, const char* type_name) {
    auto* held = static_cast<std::shared_ptr<T>*>(luaL_testudata(L, index, type_name));
    return held ? held->get() : nullptr;
}

}  // namespace velkora::plugin::lua
