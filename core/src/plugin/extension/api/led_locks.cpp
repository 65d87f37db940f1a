/*
 * Gives extension scripts four functions that lock, unlock, colour and list LEDs by calling one
 * lock table. Registration picks the table and stores it, with the extension's id and `run` value,
 * in a shared state that the closures carry as an upvalue. A call reads its arguments from the Lua
 * stack, performs the table operation inside `call_host` and pushes the result. LED lists are read
 * leniently: an unusable element is left out and the rest still counts.
 */
#include "plugin/extension/api/led_locks.hpp"

#include <algorithm>
#include <memory>

#include "manager/device_manager.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/lua_support.hpp"

namespace velkora::plugin::extension::api {

namespace {

struct LedLockApi {
    std::string owner;
    std::shared_ptr<manager::engine::LedLockTable> table;
    std::uint64_t run = 0;
};

LedLockApi& api_of(lua_State* L) { return shared_upvalue<LedLockApi>(L); }

// Calls `each` with the stack index of every element of the sequence part of the table.
template <class Each>
void for_each_element(lua_State* L, int table, Each&& each) {
    // Made absolute because the loop pushes elements, which would shift a relative index.
    table = lua_absindex(L, table);
    // Stops at the first nil: {4, 7, nil, 9} yields 4 and 7. The reads are raw, so no metamethod
    // runs.
    for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
        // The callback must leave the stack as it found it, since the pop that follows removes the
        // top value.
        each(lua_gettop(L));
        lua_pop(L, 1);
    }
    // Removes the nil that ended the loop.
    lua_pop(L, 1);
}

std::optional<std::uint64_t> led_index(lua_State* L, int index) {
    auto value = to_integer(L, index);
    // Refused before the cast, which would turn -1 into 18446744073709551615.
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

std::uint8_t channel(lua_State* L, int entry, int position) {
    lua_rawgeti(L, entry, position);
    // A missing or unusable channel counts as 0, so {5, 255} sets LED 5 to pure red.
    const auto value = to_integer(L, -1).value_or(0);
    lua_pop(L, 1);
    // Clamped before narrowing: 300 becomes 255, where a bare cast would give 44.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

// Returns two numbers to the script: how many LEDs are held, then how many were refused.
int push_lock_counts(lua_State* L, const manager::engine::LockLedsResult& result) {
    lua_pushinteger(L, static_cast<lua_Integer>(result.held.size()));
    lua_pushinteger(L, static_cast<lua_Integer>(result.refused.size()));
    return 2;
}

// The arguments every LED-list function takes: port, output id and the table of LEDs (argument 3).
struct LedListCall {
    // The views own no bytes, so the argument strings must stay on the Lua stack while the call
    // runs.
    std::string_view port;
    std::string_view output_id;
    LedLockApi& api;
};

// Runs before `call_host` and before a list is built; its result has no destructor that a Lua
// error could skip.
LedListCall led_list_call(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    const std::string_view output_id = arg_bytes(L, 2);
    arg_table(L, 3);
    return {port, output_id, api_of(L)};
}

int l_lock_leds(lua_State* L) {
    const LedListCall call = led_list_call(L);
    return call_host(
        L,
        [&]() -> std::expected<manager::engine::LockLedsResult, std::string> {
            // Newly requested locks are passed with black as their colour; `run` goes to the table
            // here but not with an unlock or a colour change.
            return call.api.table->lock_leds(call.api.owner, call.port, call.output_id, read_led_indexes(L, 3),
                                             ::velkora::api::Color{0, 0, 0}, call.api.run);
        },
        push_lock_counts);
}

int l_unlock_leds(lua_State* L) {
    const LedListCall call = led_list_call(L);
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            call.api.table->unlock_leds(call.api.owner, call.port, call.output_id, read_led_indexes(L, 3));
            return {};
        },
        push_nothing);
}

int l_set_leds(lua_State* L) {
    const LedListCall call = led_list_call(L);
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            call.api.table->set_leds(call.api.owner, call.port, call.output_id, read_led_colors(L, 3));
            return {};
        },
        push_nothing);
}

int l_get_led_locks(lua_State* L) {
    const auto port = opt_bytes(L, 1);
    const auto output_id = opt_bytes(L, 2);
    auto& api = api_of(L);
    return call_host(
        L,
        [&]() -> std::expected<nlohmann::json, std::string> {
            // Makes owned strings of the optional filters; an absent argument stays absent instead
            // of becoming an empty string.
            const auto text = [](const std::optional<std::string_view>& v) {
                return v ? std::optional<std::string>(*v) : std::nullopt;
            };
            return ::velkora::api::led_locks_to_value(api.table->get_led_locks(text(port), text(output_id)));
        },
        push_json_result);
}

// Expects the `ext` table at stack index 1. `data` points at the caller's shared pointer, and the
// four closures get the same upvalue.
void build_led_locks(lua_State* L, void* data) {
    constexpr int ext = 1;
    push_shared(L, static_cast<const std::shared_ptr<LedLockApi>*>(data));
    const int shared = lua_gettop(L);
    set_closure(L, ext, "lock_leds", &l_lock_leds, shared);
    set_closure(L, ext, "unlock_leds", &l_unlock_leds, shared);
    set_closure(L, ext, "set_leds", &l_set_leds, shared);
    set_closure(L, ext, "get_led_locks", &l_get_led_locks, shared);
}

}  // namespace

std::vector<std::uint64_t> read_led_indexes(lua_State* L, int index) {
    std::vector<std::uint64_t> out;
    for_each_element(L, index, [&](int element) {
        if (auto led = led_index(L, element)) out.push_back(*led);
    });
    return out;
}

std::vector<std::pair<std::uint64_t, ::velkora::api::Color>> read_led_colors(lua_State* L, int index) {
    std::vector<std::pair<std::uint64_t, ::velkora::api::Color>> out;
    for_each_element(L, index, [&](int entry) {
        if (lua_type(L, entry) != LUA_TTABLE) return;
        lua_rawgeti(L, entry, 1);
        const auto led = led_index(L, -1);
        lua_pop(L, 1);
        // An entry without a usable index addresses no LED (rather than LED 0).
        if (!led) return;
        out.emplace_back(*led, ::velkora::api::Color{channel(L, entry, 2), channel(L, entry, 3), channel(L, entry, 4)});
    });
    return out;
}

std::expected<void, std::string> register_led_lock_api(lua_State* L, int ext_index, const ExtensionHostContext& context) {
    // A table given directly in the context wins over the manager's; with neither, registration
    // fails before `ext` is touched.
    std::shared_ptr<manager::engine::LedLockTable> table = context.led_locks;
    if (!table && context.manager) table = context.manager->led_locks;
    if (!table) return std::unexpected(std::string("no LED lock table for the extension"));
    // This local must live until `protected_build` returns, because the builder receives only its
    // address.
    auto shared = std::make_shared<LedLockApi>(LedLockApi{context.extension_id, std::move(table), context.run});
    return protected_build(L, ext_index, &build_led_locks, &shared);
}

}  // namespace velkora::plugin::extension::api
