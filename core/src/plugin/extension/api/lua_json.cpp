/*
 * Converts values between Lua and JSON in both directions. Towards JSON, a converter walks the Lua
 * value with calls that do not raise and returns failures as text, because it owns C++ objects
 * that a Lua error would jump over. Towards Lua, `push_json_at` may raise, so `json_to_lua` runs
 * it in a protected call and returns the error as text, while `push_json_value` lets it through to
 * its caller. Both walks stop at the same depth limit.
 */
#include "plugin/extension/api/lua_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "plugin/lua/lua_support.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

// An array may have at most this many elements more than four times the table's pairs.
constexpr lua_Integer kSparseSlack = 1024;

using Result = std::expected<nlohmann::json, std::string>;

Result failure(std::string text) { return std::unexpected(std::move(text)); }

// A number key as Lua's tostring writes it ("1", "2.5", "1e+20"), without asking Lua (which
// could raise while this code owns C++ objects).
std::string number_key_text(lua_State* L, int index) {
    if (lua_isinteger(L, index)) return std::to_string(static_cast<long long>(lua_tointeger(L, index)));
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.14g", static_cast<double>(lua_tonumber(L, index)));
    std::string text(buffer, static_cast<std::size_t>(std::max(length, 0)));
    // Fourteen digits can hide a fraction: the key 1.000000000000001 prints as "1" and becomes
    // "1.0", which keeps it apart from the integer key 1. A text with letters, such as "inf",
    // stays as it is.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// Reads the state with calls that never raise: type tests, raw reads, `lua_next` over keys it
// leaves alone, and `lua_tolstring` on strings only.
class Converter {
public:
    explicit Converter(lua_State* L) : L_(L) {}

    // `depth` counts the tables around this value. The Lua stack is left as it was, on failure
    // too.
    Result value(int index, int depth) {
        index = lua_absindex(L_, index);
        switch (lua_type(L_, index)) {
        case LUA_TBOOLEAN: return nlohmann::json(lua_toboolean(L_, index) != 0);
        case LUA_TNUMBER:
            // Integers and floats stay distinct: 3 becomes the JSON integer 3, and 3.0 a JSON
            // float.
            if (lua_isinteger(L_, index)) return nlohmann::json(static_cast<std::int64_t>(lua_tointeger(L_, index)));
            // JSON has no notation for NaN or infinity.
            if (!std::isfinite(lua_tonumber(L_, index))) return failure("non-finite float");
            return nlohmann::json(static_cast<double>(lua_tonumber(L_, index)));
        case LUA_TSTRING: return text(index, "string");
        case LUA_TTABLE: return table(index, depth);
        // Nil, functions, userdata and threads become null instead of failing the conversion.
        default: return nlohmann::json();
        }
    }

private:
    // Call it on strings only: `lua_tolstring` rewrites a number in place, and doing that to a key
    // would confuse `lua_next`.
    Result text(int index, const char* what) {
        std::size_t length = 0;
        const char* data = lua_tolstring(L_, index, &length);
        const std::string_view view(data, length);
        // nlohmann's JSON accepts such bytes but throws when it serialises them, so they are
        // refused here.
        if (!util::is_valid_utf8(view)) return failure(std::string("error converting Lua ") + what + " to JSON: invalid UTF-8");
        return nlohmann::json(std::string(view));
    }

    Result table(int index, int depth) {
        if (depth >= kMaxLuaJsonDepth) return failure("table nesting too deep to convert to JSON");
        const void* identity = lua_topointer(L_, index);
        // `open_` holds just the tables on the path to this one. A table that refers back to an
        // ancestor fails, while one that appears twice side by side is converted twice.
        if (!open_.insert(identity).second) return failure("table contains itself");
        // Room for the key and value of `lua_next` at this level; `lua_checkstack` returns 0 where
        // `luaL_checkstack` would raise.
        if (!lua_checkstack(L_, 4)) return failure("stack overflow converting to JSON");
        auto result = table_body(index, depth);
        open_.erase(identity);
        return result;
    }

    // A first pass over the keys decides between array and object, a second converts. `n` ends as
    // the largest positive integer key and `pairs` as the number of entries.
    Result table_body(int index, int depth) {
        lua_Integer n = 0;
        lua_Integer pairs = 0;
        bool has_string_key = false;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            // Drops the value and leaves the key on top, where the tests below look and `lua_next`
            // needs it.
            lua_pop(L_, 1);
            ++pairs;
            if (lua_type(L_, -1) == LUA_TSTRING) has_string_key = true;
            if (lua_isinteger(L_, -1) && lua_tointeger(L_, -1) > n) n = lua_tointeger(L_, -1);
        }
        // One string key makes the whole table an object: {10, 20, x=1} becomes an object with the
        // keys "1", "2" and "x".
        if (has_string_key) return object(index, depth);
        // With no positive integer key, as in an empty table, the result is an empty object, not
        // an empty array.
        if (n == 0) return nlohmann::json::object();
        // Keeps a huge index from allocating a huge array. A single entry at index 1024 passes; at
        // 1025 it is refused, as 256 exceeds 1. With 1000 entries the highest index accepted is
        // 4003.
        if (n > kSparseSlack && n / 4 > pairs)
            return failure("array too sparse to convert to JSON (index " + std::to_string(n) + ")");
        nlohmann::json array = nlohmann::json::array();
        for (lua_Integer i = 1; i <= n; ++i) {
            // A gap reads as nil and becomes null, so entries at 1 and 3 give an array of three
            // with null in the middle.
            lua_rawgeti(L_, index, i);
            auto element = value(-1, depth + 1);
            lua_pop(L_, 1);
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        return array;
    }

    Result object(int index, int depth) {
        nlohmann::json object = nlohmann::json::object();
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const int key_type = lua_type(L_, -2);
            std::string key;
            if (key_type == LUA_TSTRING) {
                auto converted = text(-2, "string key");
                if (!converted) {
                    // Removes key and value, so the stack is level again for the caller.
                    lua_pop(L_, 2);
                    return converted;
                }
                key = converted->get<std::string>();
            } else if (key_type == LUA_TNUMBER) {
                key = number_key_text(L_, -2);
            } else {
                lua_pop(L_, 2);
                return failure(std::string("error converting Lua ") + lua_typename(L_, key_type) + " to JSON object key");
            }
            auto member = value(-1, depth + 1);
            // Only the value goes; the key stays for the next `lua_next`, and the failure branch
            // below pops it as well.
            lua_pop(L_, 1);
            if (!member) {
                lua_pop(L_, 1);
                return member;
            }
            // The integer key 1 and the string key "1" share one name here; whichever is visited
            // later replaces the other.
            object[std::move(key)] = std::move(*member);
        }
        return object;
    }

    lua_State* L_;
    std::unordered_set<const void*> open_;
};

// Leaves exactly one new value on the stack, or raises. It holds only references and iterators
// across calls that may raise, so a jump out skips no needed cleanup.
void push_json_at(lua_State* L, const nlohmann::json& value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::boolean: lua_pushboolean(L, value.get_ref<const nlohmann::json::boolean_t&>() ? 1 : 0); return;
    case Type::number_integer: lua_pushinteger(L, value.get_ref<const nlohmann::json::number_integer_t&>()); return;
    case Type::number_unsigned: {
        const auto number = value.get_ref<const nlohmann::json::number_unsigned_t&>();
        // Above 9223372036854775807 a Lua integer would wrap, so the number becomes a float and
        // may lose low digits.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max()))
            lua_pushinteger(L, static_cast<lua_Integer>(number));
        else
            lua_pushnumber(L, static_cast<lua_Number>(number));
        return;
    }
    case Type::number_float: lua_pushnumber(L, value.get_ref<const nlohmann::json::number_float_t&>()); return;
    case Type::string: {
        const std::string& text = value.get_ref<const std::string&>();
        lua_pushlstring(L, text.data(), text.size());
        return;
    }
    case Type::array:
    case Type::object: break;
    default: lua_pushnil(L); return;
    }
    if (depth >= kMaxLuaJsonDepth) luaL_error(L, "JSON value nested too deeply to convert to Lua");
    luaL_checkstack(L, 4, "converting JSON to Lua");
    // `lua_createtable` takes an int, so the size is capped at 1048576. It is only a hint, and
    // larger tables grow as they fill.
    const int size_hint = static_cast<int>(std::min<std::size_t>(value.size(), std::size_t{1} << 20));
    if (value.is_array()) {
        lua_createtable(L, size_hint, 0);
        lua_Integer position = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            ++position;
            // The position has already advanced, so [1, null, 3] fills slots 1 and 3 and leaves a
            // hole. Lua's length operator may then give 1 or 3.
            if (it->is_null()) continue;
            push_json_at(L, *it, depth + 1);
            lua_rawseti(L, -2, position);
        }
        return;
    }
    lua_createtable(L, 0, size_hint);
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A Lua table cannot store nil, so a null member is simply absent.
        if (it.value().is_null()) continue;
        const std::string& key = it.key();
        lua_pushlstring(L, key.data(), key.size());
        push_json_at(L, it.value(), depth + 1);
        lua_rawset(L, -3);
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> lua_to_json(lua_State* L, int index) {
    if (!lua_checkstack(L, 4)) return failure("stack overflow converting to JSON");
    // A new converter for each call starts with an empty set of open tables.
    return Converter(L).value(index, 0);
}

void push_json_value(lua_State* L, const nlohmann::json& value) { push_json_at(L, value, 0); }

std::expected<void, std::string> json_to_lua(lua_State* L, const nlohmann::json& value) {
    // The callback captures just this pointer; `value` outlives the protected call.
    const nlohmann::json* source = &value;
    const int status = lua::protected_call(L, 0, 1, [source](lua_State* S) {
        push_json_value(S, *source);
        return 1;
    });
    if (status != LUA_OK) return std::unexpected(lua::pop_error_text(L, status));
    return {};
}

// Returns 1 with the converted value on top, or -1 with the error text there instead, so the
// caller must check the sign before using the top value.
int push_json_result(lua_State* L, const nlohmann::json& value) {
    auto pushed = json_to_lua(L, value);
    if (pushed) return 1;
    lua_pushlstring(L, pushed.error().data(), pushed.error().size());
    return -1;
}

}  // namespace velkora::plugin::extension::api
