#include "plugin/extension/api/lua_json.hpp"

#include <cmath>
#include <unordered_set>

#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

// An array may have at most this many elements more than four times the table's pairs.
constexpr lua_Integer kSparseSlack = 1024;

using Result = std::expected<nlohmann::json, std::string>;

class Converter {
public:
    explicit Converter(lua_State* L) : L_(L) {}

    Result value(int index, int depth) {
        index = lua_absindex(L_, index);
        switch (lua_type(L_, index)) {
        case LUA_TBOOLEAN: return nlohmann::json(lua_toboolean(L_, index) != 0);
        case LUA_TNUMBER:
            if (lua_isinteger(L_, index)) return nlohmann::json(static_cast<std::int64_t>(lua_tointeger(L_, index)));
            if (!std::isfinite(lua_tonumber(L_, index))) return std::unexpected(std::string("non-finite float"));
            return nlohmann::json(static_cast<double>(lua_tonumber(L_, index)));
        case LUA_TSTRING: return text(index, "string");
        case LUA_TTABLE: return table(index, depth);
        default: return nlohmann::json();
        }
    }

private:
    Result text(int index, const char* what) {
        size_t length = 0;
        const char* data = lua_tolstring(L_, index, &length);
        const std::string_view view(data, length);
        if (!util::is_valid_utf8(view))
            return std::unexpected(std::string("error converting Lua ") + what + " to JSON: invalid UTF-8");
        return nlohmann::json(std::string(view));
    }

    Result table(int index, int depth) {
        if (depth >= kMaxLuaJsonDepth) return std::unexpected(std::string("table nesting too deep to convert to JSON"));
        const void* identity = lua_topointer(L_, index);
        if (!open_.insert(identity).second) return std::unexpected(std::string("table contains itself"));
        if (!lua_checkstack(L_, 4)) return std::unexpected(std::string("stack overflow converting to JSON"));
        auto result = table_body(index, depth);
        open_.erase(identity);
        return result;
    }

    Result table_body(int index, int depth) {
        lua_Integer n = 0;
        lua_Integer pairs = 0;
        bool has_string_key = false;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            lua_pop(L_, 1);
            ++pairs;
            if (lua_type(L_, -1) == LUA_TSTRING) has_string_key = true;
            if (lua_isinteger(L_, -1) && lua_tointeger(L_, -1) > n) n = lua_tointeger(L_, -1);
        }
        if (has_string_key) {
            nlohmann::json object = nlohmann::json::object();
            lua_pushnil(L_);
            while (lua_next(L_, index) != 0) {
                const int key_type = lua_type(L_, -2);
                if (key_type != LUA_TSTRING && key_type != LUA_TNUMBER) {
                    lua_pop(L_, 2);
                    return std::unexpected(std::string("error converting Lua ") + lua_typename(L_, key_type) +
                                           " to JSON object key");
                }
                lua_pushvalue(L_, -2);  // a copy: converting the key itself would upset lua_next
                auto key = text(-1, "string key");
                lua_pop(L_, 1);
                if (!key) {
                    lua_pop(L_, 2);
                    return key;
                }
                auto member = value(-1, depth + 1);
                lua_pop(L_, 1);
                if (!member) {
                    lua_pop(L_, 1);
                    return member;
                }
                object[key->get<std::string>()] = std::move(*member);
            }
            return object;
        }
        if (n == 0) return nlohmann::json::object();
        if (n > kSparseSlack && n / 4 > pairs)
            return std::unexpected("array too sparse to convert to JSON (index " + std::to_string(n) + ")");
        nlohmann::json array = nlohmann::json::array();
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L_, index, i);
            auto element = value(-1, depth + 1);
            lua_pop(L_, 1);
            if (!element) return element;
            array.push_back(std::move(*element));
        }
        return array;
    }

    lua_State* L_;
    std::unordered_set<const void*> open_;
};

}  // namespace

std::expected<nlohmann::json, std::string> lua_to_json(lua_State* L, int index) {
    if (!lua_checkstack(L, 4)) return std::unexpected(std::string("stack overflow converting to JSON"));
    return Converter(L).value(index, 0);
}

}  // namespace velkora::plugin::extension::api
