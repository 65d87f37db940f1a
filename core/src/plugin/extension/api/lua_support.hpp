#pragma once
// The small toolkit the extension host functions are written with, over the plain Lua C API.
//
// Lua raises errors with longjmp, which skips C++ destructors and unlocks nothing. So a host
// function keeps to three steps:
//   1. read its arguments with the `arg_*` readers (they raise Lua's own argument errors, so they
//      run while only trivially destructible locals exist);
//   2. do its work in `call_host`, which runs the C++ operation with every exception caught and
//      leaves its locals behind before any Lua error is raised;
//   3. push the results (inside `call_host`, through its push function).
// Every failure reaches the script as a Lua error whose value is the plain failure text.
//
// Option tables are read raw (no metamethods), so reading them never raises.

#include <lua.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>
#include <utility>

#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::extension::api {

// --- shared state of a group of functions --------------------------------------------------

// Pushes a userdata that holds `*shared` (a copy) and releases it when collected.
template <class T>
void push_shared(lua_State* L, const std::shared_ptr<T>* shared) {
    ::velkora::plugin::lua::push_shared(L, *shared, typeid(T).name());
}

// The object behind upvalue 1 of the running C closure (pushed with `push_shared`).
template <class T>
T& shared_upvalue(lua_State* L) {
    return **static_cast<std::shared_ptr<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Sets `table[name]` to a C closure of `fn` whose upvalue 1 is the value at `shared_index`.
// Leaves the function on the stack when `keep` is true (to store it under a second name).
void set_closure(lua_State* L, int table_index, const char* name, lua_CFunction fn, int shared_index,
                 bool keep = false);

// Runs `build(L, data)` in protected mode with the table at `table_index` as stack index 1 of
// that call: a Lua error (out of memory) becomes the error text.
std::expected<void, std::string> protected_build(lua_State* L, int table_index, void (*build)(lua_State*, void*),
                                                 void* data);

// --- argument readers (raise Lua argument errors) -------------------------------------------

// An integer: a Lua integer, a float within the 64-bit range (cut toward zero) or numeric text.
std::int64_t arg_integer(lua_State* L, int arg);
// As arg_integer; nil or absent gives none.
std::optional<std::int64_t> opt_integer(lua_State* L, int arg);
// An integer within [min, max], else "number out of range".
std::int64_t arg_integer_in(lua_State* L, int arg, std::int64_t min, std::int64_t max);
std::optional<std::int64_t> opt_integer_in(lua_State* L, int arg, std::int64_t min, std::int64_t max);
// A non-negative integer (sizes, counts, milliseconds).
inline std::uint64_t arg_unsigned(lua_State* L, int arg) {
    return static_cast<std::uint64_t>(arg_integer_in(L, arg, 0, INT64_MAX));
}
inline std::optional<std::uint64_t> opt_unsigned(lua_State* L, int arg) {
    auto v = opt_integer_in(L, arg, 0, INT64_MAX);
    return v ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v)) : std::nullopt;
}
// Bytes: a string, or a number in its Lua text form. The view lives as long as the argument.
std::string_view arg_bytes(lua_State* L, int arg);
// As arg_bytes; nil or absent gives none.
std::optional<std::string_view> opt_bytes(lua_State* L, int arg);
// A table (its absolute index is the argument number).
void arg_table(lua_State* L, int arg);
// True when the argument is present and not nil.
inline bool arg_given(lua_State* L, int arg) { return !lua_isnoneornil(L, arg); }

// "<what>: <size> bytes asked, more than the limit of <limit>" when a read asks for too much.
std::expected<void, std::string> check_request_size(std::uint64_t size, std::uint64_t limit, std::string_view what);

// --- option tables (never raise) ------------------------------------------------------------

// Reads fields of the options table given as argument `arg`; failures are texts in the form of
// Lua's argument errors ("bad argument #1 (field 'port': integer expected, got string)").
class OptionReader {
public:
    OptionReader(lua_State* L, int arg) : L_(L), arg_(arg), index_(lua_absindex(L, arg)) {}

    // The field pushed on the stack, and its type; the caller pops it (`Field` does).
    class Field {
    public:
        Field(lua_State* L, int table, const char* key) : L_(L) {
            lua_pushstring(L, key);
            type_ = lua_rawget(L, table);
        }
        ~Field() { lua_pop(L_, 1); }
        Field(const Field&) = delete;
        Field& operator=(const Field&) = delete;
        int type() const { return type_; }
        bool absent() const { return type_ == LUA_TNIL; }

    private:
        lua_State* L_;
        int type_;
    };

    std::expected<std::optional<std::string>, std::string> string(const char* key) const;
    std::expected<std::optional<std::int64_t>, std::string> integer(const char* key) const;
    std::expected<std::optional<bool>, std::string> boolean(const char* key) const;

    // "bad argument #<arg> (field '<key>': <expected> expected, got <type>)"
    std::string conversion_error(const char* key, const char* expected, int type) const;

    lua_State* state() const { return L_; }
    int index() const { return index_; }

private:
    lua_State* L_;
    int arg_;
    int index_;
};

// The integer at `index` by the rules of arg_integer; none when it does not convert.
std::optional<std::int64_t> to_integer(lua_State* L, int index);

// --- running the work -----------------------------------------------------------------------

namespace detail {
template <class Op, class Push>
int run_host_op(lua_State* L, Op& op, Push& push) noexcept {
    try {
        auto result = op();
        if (!result) {
            const std::string& error = result.error();
            lua_pushlstring(L, error.data(), error.size());
            return -1;
        }
        if constexpr (std::is_void_v<typename decltype(result)::value_type>)
            return push(L);
        else
            return push(L, *result);
    } catch (const std::bad_alloc&) {
        lua_pushliteral(L, "not enough memory");
    } catch (const std::exception& e) {
        lua_pushstring(L, e.what());
    } catch (...) {
        lua_pushliteral(L, "internal error");
    }
    return -1;
}
}  // namespace detail

// Runs `op` (returning std::expected<T, std::string>) and pushes its value with `push`
// (returning the number of results), or raises its error text as a Lua error.
template <class Op, class Push>
int call_host(lua_State* L, Op op, Push push) {
    static_assert(std::is_trivially_destructible_v<Op> && std::is_trivially_destructible_v<Push>,
                  "capture by reference: nothing may need destroying when the error is raised");
    const int results = detail::run_host_op(L, op, push);
    if (results < 0) return lua_error(L);
    return results;
}

// Pushers for the usual results.
inline int push_nothing(lua_State*) { return 0; }
inline int push_integer(lua_State* L, std::int64_t value) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
    return 1;
}
inline int push_bytes(lua_State* L, const std::string& bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}
inline int push_boolean(lua_State* L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
}

}  // namespace velkora::plugin::extension::api
