/*
 * Turns the inventory into two shapes, a JSON value for interfaces and a Lua table tree for
 * plugins. The JSON shape comes straight from the record schemas. The Lua shape first becomes an
 * ordered JSON tree with renamed keys, which is then walked under lua_pcall. C++ exceptions are
 * caught before Lua errors are raised, and Lua errors are caught before C++ objects go out of
 * scope, so neither kind of unwinding crosses the other.
 */
#include "resource/system_inventory_forms.hpp"

#include <cctype>
#include <exception>
#include <optional>
#include <string>

#include <lua.hpp>

#include "json/record.hpp"

namespace velkora::resource {

namespace {

// The JSON form in the order of writing, its keys turned into snake_case for Lua.
json::OrderedValue lua_form(const json::OrderedValue& value) {
    // Arrays and objects are rebuilt recursively, so keys of records inside lists, such as the
    // memory modules, are renamed too; other values are copied as they are.
    if (value.is_array()) {
        json::OrderedValue out = json::OrderedValue::array();
        for (const auto& item : value) out.push_back(lua_form(item));
        return out;
    }
    if (!value.is_object()) return value;
    json::OrderedValue out = json::OrderedValue::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key;
        for (const char c : it.key()) {
            // Each upper-case letter becomes an underscore and its lower-case form: "baseClockMhz"
            // gives "base_clock_mhz". The cast to unsigned char is needed because std::isupper is
            // undefined for negative char values.
            if (std::isupper(static_cast<unsigned char>(c))) {
                key += '_';
                key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                key += c;
            }
        }
        out[key] = lua_form(it.value());
    }
    return out;
}

// Runs inside lua_pcall: only Lua calls from here on, so a Lua error unwinds no C++ object.
void push_tree(lua_State* L, const json::OrderedValue& value) {
    // Every nesting level leaves its unfinished table on the stack while its children are pushed,
    // so room is reserved again at each level.
    luaL_checkstack(L, 3, "system inventory too deep");
    if (value.is_object()) {
        const auto& object = value.get_ref<const json::OrderedValue::object_t&>();
        lua_createtable(L, 0, static_cast<int>(object.size()));
        for (std::size_t i = 0; i < object.size(); ++i) {
            // The entry is reached by index and held by reference, so no object with a destructor
            // is alive when a Lua call jumps out.
            const auto& entry = *(object.begin() + static_cast<std::ptrdiff_t>(i));
            push_tree(L, entry.second);
            // Pops the value just pushed and stores it in the table, which then lies on top again.
            lua_setfield(L, -2, entry.first.c_str());
        }
    } else if (value.is_array()) {
        const auto& array = value.get_ref<const json::OrderedValue::array_t&>();
        lua_createtable(L, static_cast<int>(array.size()), 0);
        for (std::size_t i = 0; i < array.size(); ++i) {
            push_tree(L, array[i]);
            // Lua sequences start at 1, so element 0 goes to index 1.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        lua_pushlstring(L, text.data(), text.size());
    } else if (value.is_number_unsigned()) {
        lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::uint64_t>()));
    } else if (value.is_number_integer()) {
        lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::int64_t>()));
    } else {
        // Storing nil in a new table leaves the key absent.
        lua_pushnil(L);
    }
}

int push_tree_protected(lua_State* L) {
    push_tree(L, *static_cast<const json::OrderedValue*>(lua_touserdata(L, 1)));
    return 1;
}

}  // namespace

nlohmann::json system_inventory_to_json(const SystemInventory& inventory) { return json::to_value(inventory); }

// Expects to be called from Lua or in protected mode, since both failure paths raise.
int push_system_inventory(lua_State* L, const SystemInventory& inventory) {
    // The tree is built and let go in this block; a Lua error is raised only after it.
    std::optional<int> status;
    try {
        const json::OrderedValue tree = lua_form(json::Codec<SystemInventory>::write<json::OrderedValue>(inventory));
        lua_pushcfunction(L, push_tree_protected);
        lua_pushlightuserdata(L, const_cast<json::OrderedValue*>(&tree));
        // Leaves exactly one value on the stack: the finished table or the error message.
        status = lua_pcall(L, 1, 1, 0);
    } catch (const std::exception&) {
    }
    // No status means a C++ exception came before the call finished, so there is no Lua message to
    // pass on.
    if (!status) return luaL_error(L, "not enough memory for the system inventory");
    // Raises the message that lua_pcall left on top, now that the tree is destroyed.
    if (*status != LUA_OK) return lua_error(L);
    return 1;
}

int system_inventory_to_lua(lua_State* L) {
    const SystemInventory* inventory = nullptr;
    try {
        inventory = &system_inventory();
    } catch (const std::exception&) {
        inventory = nullptr;
    }
    // Raised outside the try block, so the caught exception has already been released.
    if (inventory == nullptr) return luaL_error(L, "the system inventory could not be collected");
    return push_system_inventory(L, *inventory);
}

}  // namespace velkora::resource
