/*
 * Helpers that carry values between Lua and the C++ host functions: they install closures, run
 * table building in protected mode and convert arguments and option fields. The `arg_*` and
 * `opt_*` readers report a bad value by raising a Lua error from the running host function, while
 * `OptionReader` and `protected_build` return the failure as text. Integers from both arguments
 * and option fields go through `to_integer`, so they follow the same conversion rules.
 */
#include "plugin/extension/api/lua_support.hpp"

#include <cmath>

namespace velkora::plugin::extension::api {

namespace {

// Lives in the frame of `protected_build` and reaches `run_build` as a light userdata; the pointer
// stays valid because the protected call ends before that frame does.
struct BuildCall {
    void (*build)(lua_State*, void*);
    void* data;
};

// Removing the userdata moves the table from index 2 to index 1, where the build functions expect
// it.
int run_build(lua_State* L) {
    auto* call = static_cast<BuildCall*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    call->build(L, call->data);
    return 0;
}

// Cuts toward zero, so -3.7 gives -3. NaN, the infinities and values such as 2^63 give none,
// because converting them to a 64-bit integer is undefined behaviour in C++.
std::optional<std::int64_t> float_to_integer(lua_Number value) {
    if (!std::isfinite(value)) return std::nullopt;
    const lua_Number cut = std::trunc(value);
    // [-2^63, 2^63): both bounds are exact doubles.
    if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(cut);
}

[[noreturn]] void raise_arg(lua_State* L, int arg, const char* expected) {
    luaL_typeerror(L, arg, expected);
    std::abort();  // luaL_typeerror does not return
}

}  // namespace

void set_closure(lua_State* L, int table_index, const char* name, lua_CFunction fn, int shared_index, bool keep) {
    // Made absolute before the pushes below, which would shift a relative index. `shared_index` is
    // used before anything is pushed, so it may be relative.
    table_index = lua_absindex(L, table_index);
    lua_pushvalue(L, shared_index);
    lua_pushcclosure(L, fn, 1);
    // `lua_setfield` pops one copy of the closure; the second one is what stays for the caller.
    if (keep) lua_pushvalue(L, -1);
    lua_setfield(L, table_index, name);
}

std::expected<void, std::string> protected_build(lua_State* L, int table_index, void (*build)(lua_State*, void*),
                                                 void* data) {
    table_index = lua_absindex(L, table_index);
    BuildCall call{build, data};
    // `run_build` relies on this order: the call record first, then the table.
    lua_pushcfunction(L, &run_build);
    lua_pushlightuserdata(L, &call);
    lua_pushvalue(L, table_index);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) return {};
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    // The error value need not be a string, and then the fixed text stands in. The text is copied
    // before the pop, since Lua may collect the string afterwards.
    std::string error = text != nullptr ? std::string(text, length) : std::string("error while building the host table");
    lua_pop(L, 1);
    return std::unexpected(std::move(error));
}

std::optional<std::int64_t> to_integer(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        if (lua_isinteger(L, index)) return static_cast<std::int64_t>(lua_tointeger(L, index));
        return float_to_integer(lua_tonumber(L, index));
    case LUA_TSTRING: {
        const char* text = lua_tostring(L, index);
        // Pushes the parsed number, so the recursion below meets a number and goes one level deep
        // at most. "0x10" gives 16 and "12.9" gives 12; the script's own string is left unchanged.
        if (lua_stringtonumber(L, text) == 0) return std::nullopt;
        auto value = to_integer(L, -1);
        lua_pop(L, 1);
        return value;
    }
    default: return std::nullopt;
    }
}

std::int64_t arg_integer(lua_State* L, int arg) {
    auto value = to_integer(L, arg);
    if (!value) {
        // The float 1e30 gets the text about representation, whereas a boolean gets the type
        // error.
        if (lua_type(L, arg) == LUA_TNUMBER || lua_type(L, arg) == LUA_TSTRING)
            luaL_argerror(L, arg, "number has no integer representation");
        raise_arg(L, arg, "integer");
    }
    return *value;
}

std::optional<std::int64_t> opt_integer(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) return std::nullopt;
    return arg_integer(L, arg);
}

std::int64_t arg_integer_in(lua_State* L, int arg, std::int64_t min, std::int64_t max) {
    const std::int64_t value = arg_integer(L, arg);
    // The bounds are inclusive and apply after the cut: -0.5 with a `min` of 0 becomes 0 and
    // passes.
    if (value < min || value > max) luaL_argerror(L, arg, "number out of range");
    return value;
}

std::optional<std::int64_t> opt_integer_in(lua_State* L, int arg, std::int64_t min, std::int64_t max) {
    if (lua_isnoneornil(L, arg)) return std::nullopt;
    return arg_integer_in(L, arg, min, max);
}

std::string_view arg_bytes(lua_State* L, int arg) {
    const int type = lua_type(L, arg);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) raise_arg(L, arg, "string");
    size_t length = 0;
    // Turns a number into a string in its stack slot, so the view points at text which that slot
    // keeps alive. The explicit length preserves zero bytes within the data.
    const char* data = lua_tolstring(L, arg, &length);
    return {data, length};
}

std::optional<std::string_view> opt_bytes(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) return std::nullopt;
    return arg_bytes(L, arg);
}

void arg_table(lua_State* L, int arg) { luaL_checktype(L, arg, LUA_TTABLE); }

std::expected<void, std::string> check_request_size(std::uint64_t size, std::uint64_t limit, std::string_view what) {
    if (size <= limit) return {};
    return std::unexpected(std::string(what) + ": " + std::to_string(size) + " bytes asked, more than the limit of " +
                           std::to_string(limit));
}

std::string OptionReader::conversion_error(const char* key, const char* expected, int type) const {
    return "bad argument #" + std::to_string(arg_) + " (field '" + key + "': " + expected + " expected, got " +
           lua_typename(L_, type) + ")";
}

std::expected<std::optional<std::string>, std::string> OptionReader::string(const char* key) const {
    Field field(L_, index_, key);
    if (field.absent()) return std::optional<std::string>();
    if (field.type() != LUA_TSTRING && field.type() != LUA_TNUMBER)
        return std::unexpected(conversion_error(key, "string", field.type()));
    size_t length = 0;
    const char* data = lua_tolstring(L_, -1, &length);
    // The bytes are copied while `field` still holds the value on the stack. A number is converted
    // in the pushed copy, not in the options table.
    return std::optional<std::string>(std::string(data, length));
}

std::expected<std::optional<std::int64_t>, std::string> OptionReader::integer(const char* key) const {
    Field field(L_, index_, key);
    if (field.absent()) return std::optional<std::int64_t>();
    // `to_integer` pops whatever it pushes, so the field is on top again when `field` pops it.
    auto value = to_integer(L_, -1);
    if (!value) return std::unexpected(conversion_error(key, "integer", field.type()));
    return std::optional<std::int64_t>(*value);
}

std::expected<std::optional<bool>, std::string> OptionReader::boolean(const char* key) const {
    Field field(L_, index_, key);
    if (field.absent()) return std::optional<bool>();
    // Truthiness is not applied: 0 or "yes" is refused, and only nil counts as absent.
    if (field.type() != LUA_TBOOLEAN) return std::unexpected(conversion_error(key, "boolean", field.type()));
    return std::optional<bool>(lua_toboolean(L_, -1) != 0);
}

}  // namespace velkora::plugin::extension::api
