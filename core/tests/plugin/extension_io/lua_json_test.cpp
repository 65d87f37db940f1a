/*
 * Feeds Lua values written as one-line scripts to the JSON converter and compares the compact
 * text, or the error text, with the expected string. A C function registered as a Lua global joins
 * the two sides, so a failed conversion comes back as an ordinary result.
 */
#include "plugin/extension/api/lua_json.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "plugin/extension_io/lua_fixture.hpp"

namespace api = velkora::plugin::extension::api;

namespace {

// encode(v): the compact JSON text of v, or "error: " and the failure.
int encode(lua_State* L) {
    // Pads a missing argument with nil and drops extra ones, so index 1 exists for the conversion.
    lua_settop(L, 1);
    auto value = api::lua_to_json(L, 1);
    const std::string text = value ? velkora::json::write_compact(*value) : "error: " + value.error();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

TEST(LuaToJson, ConvertsByTheTableRules) {
    velkora::test::ExtLua lua;
    lua_register(lua.state(), "encode", &encode);
    // Holes become null, so a lone index 3 gives two nulls first. `1e9 // 1` is a float, which Lua
    // turns into the integer key 1000000000.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"encode({})", "{}"},
        {"encode({1, 2, nil, 4})", "[1,2,null,4]"},
        {"encode({[3] = 'x'})", "[null,null,\"x\"]"},
        {"encode({a = 1, [1] = 'b'})", "{\"1\":\"b\",\"a\":1}"},
        {"encode({[true] = 1})", "{}"},
        {"encode({x = 1, [true] = 2})", "error: error converting Lua boolean to JSON object key"},
        {"encode(1.0)", "1.0"},
        {"encode(1)", "1"},
        {"encode(0/0)", "error: non-finite float"},
        {"encode(print)", "null"},
        {"encode(setmetatable({}, {__index = function() return 1 end}))", "{}"},
        {"encode('\\xff')", "error: error converting Lua string to JSON: invalid UTF-8"},
        {"local t = {} t.self = t return encode(t)", "error: table contains itself"},
        {"encode({[1e9 // 1] = 1})", "error: array too sparse to convert to JSON (index 1000000000)"},
        {"local t = {} for i = 1, 300 do t = {t} end return encode(t)",
         "error: table nesting too deep to convert to JSON"},
    };
    for (auto [code, expected] : cases) {
        // Chunks that start with "local" hold their own return.
        const std::string chunk = code.starts_with("local") ? std::string(code) : "return " + std::string(code);
        EXPECT_EQ(lua.run(chunk), expected) << code;
    }
}

}  // namespace
