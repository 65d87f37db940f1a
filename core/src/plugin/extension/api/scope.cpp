#include "plugin/extension/api/scope.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "manager/device_manager.hpp"
#include "manager/engine/linked_control.hpp"
#include "manager/engine/scope_operations.hpp"
#include "manager/engine/scope_setters.hpp"
#include "manager/inventory.hpp"
#include "plugin/extension/api/devices.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/lua_support.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

namespace engine = manager::engine;
using engine::OptionalId;
using Done = std::expected<void, std::string>;

// ---- the target ---------------------------------------------------------------------------------

struct ScopeTarget {
    std::string port;
    OptionalId output_id;
    OptionalId segment_id;
};

// An output or segment id, trimmed; a blank one is absent.
OptionalId scope_id(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// An id key of the scope table; a value that is not text counts as absent.
OptionalId scope_table_id(const OptionReader& reader, const char* key) {
    auto text = reader.string(key);
    if (!text || !*text) return std::nullopt;
    return scope_id(std::string_view(**text));
}

// The scope table of argument 1 (checked to be a table by the caller).
std::expected<ScopeTarget, std::string> read_extension_scope(lua_State* L) {
    const OptionReader reader(L, 1);
    auto port = reader.string("port");
    if (!port) return std::unexpected(std::move(port.error()));
    if (!*port) return std::unexpected(reader.conversion_error("port", "string", LUA_TNIL));
    ScopeTarget scope{std::move(**port), scope_table_id(reader, "output_id"), scope_table_id(reader, "segment_id")};
    if (scope.segment_id && !scope.output_id)
        return std::unexpected(std::string("segment_id requires output_id in extension scope"));
    return scope;
}

// ---- value arguments (raise Lua errors) -------------------------------------------------------------

// A display or audio device index: nil or absent follows the parent; a negative one is refused.
std::optional<std::uint64_t> opt_index(lua_State* L, int arg, const char* name) {
    const auto value = opt_integer(L, arg);
    if (value && *value < 0) {
        lua_pushfstring(L, "%s must be >= 0", name);
        lua_error(L);
    }
    return value ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value)) : std::nullopt;
}

bool flag_arg(lua_State* L, int arg) { return lua_toboolean(L, arg) != 0; }

// ---- after a change -----------------------------------------------------------------------------

// Whether linked control carries the change to every device.
enum class Linked { no, yes };

ExtensionHostContext& context_of(lua_State* L) { return shared_upvalue<ExtensionHostContext>(L); }

// Makes the change and, once it succeeded, saves the device, syncs the linked devices where asked
// and announces the change. `change` (context, scope) returns Done.
template <class Change>
Done change_scope(const ExtensionHostContext& context, const ScopeTarget& scope, Linked linked, const Change& change) {
    if (auto done = change(context, scope); !done) return done;
    manager::save_device_config(*context.manager, scope.port);
    if (linked == Linked::yes && manager::is_linked_control_enabled(*context.manager))
        engine::sync_linked_scopes(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                   context.event_sink);
    announce_devices_changed(context);
    return {};
}

// A setter at the scope table of argument 1. Its value arguments are read before this is called.
template <class Change>
int scope_setter(lua_State* L, Linked linked, const Change& change) {
    static_assert(std::is_trivially_destructible_v<Change>, "capture by reference");
    auto& context = context_of(L);
    return call_host(
        L,
        [&]() -> Done {
            auto scope = read_extension_scope(L);
            if (!scope) return std::unexpected(std::move(scope.error()));
            return change_scope(context, *scope, linked, change);
        },
        push_nothing);
}

// ---- the functions ----------------------------------------------------------------------------------

// The screen or audio device state of the scope, as its JSON record.
template <auto get_state, auto to_value>
int l_scope_state(lua_State* L) {
    arg_table(L, 1);
    auto& context = context_of(L);
    return call_host(
        L,
        [&]() -> std::expected<nlohmann::json, std::string> {
            auto scope = read_extension_scope(L);
            if (!scope) return std::unexpected(std::move(scope.error()));
            auto state = get_state(*context.manager, scope->port, scope->output_id, scope->segment_id);
            if (!state) return std::unexpected(std::move(state.error()));
            return to_value(*state);
        },
        push_json_result);
}

int l_set_scope_screen_index(lua_State* L) {
    arg_table(L, 1);
    const auto index = opt_index(L, 2, "screen_index");
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::set_scope_screen_index(*c.manager, s.port, s.output_id, s.segment_id, index, c.event_sink);
    });
}

int l_set_scope_screen_region(lua_State* L) {
    arg_table(L, 1);
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) -> Done {
        auto value = lua_to_json(L, 2);
        if (!value) return std::unexpected(std::move(value.error()));
        auto region = ::velkora::api::screen_region_from_value(*value);
        if (!region) return std::unexpected("invalid screen region: " + region.error());
        if (auto set = engine::set_scope_screen_region(*c.manager, s.port, s.output_id, s.segment_id, *region); !set)
            return set;
        // The runner picks the new region up; a failure here leaves the region set but unsaved.
        return manager::refresh_runner_state(*c.manager, s.port, c.event_sink);
    });
}

int l_set_scope_audio_device_index(lua_State* L) {
    arg_table(L, 1);
    const auto index = opt_index(L, 2, "audio_device_index");
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::set_scope_audio_device_index(*c.manager, s.port, s.output_id, s.segment_id, index,
                                                    c.event_sink);
    });
}

// Selects the effect (none: the scope follows its parent again) and merges the params of
// argument `params_arg` when they are given. The params are converted and checked first, so that
// params that cannot be applied leave the scope as it was.
Done apply_scope_effect(lua_State* L, const ExtensionHostContext& c, const ScopeTarget& s,
                        std::optional<std::string_view> effect_id, int params_arg) {
    std::optional<nlohmann::json> params;
    if (arg_given(L, params_arg)) {
        auto value = lua_to_json(L, params_arg);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!value->is_object()) return std::unexpected(std::string(engine::kParamsNotObjectError));
        params = std::move(*value);
    }
    const std::optional<std::string> id = effect_id ? std::optional<std::string>(*effect_id) : std::nullopt;
    if (auto set = engine::set_scope_effect(*c.manager, s.port, s.output_id, s.segment_id, id, c.event_sink); !set)
        return set;
    if (!params) return {};
    return engine::update_scope_effect_params(*c.manager, s.port, s.output_id, s.segment_id, *params);
}

int l_set_scope_effect(lua_State* L) {
    arg_table(L, 1);
    const auto effect_id = opt_bytes(L, 2);
    return scope_setter(L, Linked::yes, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return apply_scope_effect(L, c, s, effect_id, 3);
    });
}

int l_update_scope_effect_params(lua_State* L) {
    arg_table(L, 1);
    return scope_setter(L, Linked::yes, [&](const ExtensionHostContext& c, const ScopeTarget& s) -> Done {
        // Anything but an object, nil included, is the engine's to refuse.
        auto params = lua_to_json(L, 2);
        if (!params) return std::unexpected(std::move(params.error()));
        return engine::update_scope_effect_params(*c.manager, s.port, s.output_id, s.segment_id, *params);
    });
}

int l_reset_scope_effect_params(lua_State* L) {
    arg_table(L, 1);
    return scope_setter(L, Linked::yes, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::reset_scope_effect_params(*c.manager, s.port, s.output_id, s.segment_id);
    });
}

int l_set_scope_mode_paused(lua_State* L) {
    arg_table(L, 1);
    const bool paused = flag_arg(L, 2);
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::set_scope_mode_paused(*c.manager, s.port, s.output_id, s.segment_id, paused, c.event_sink);
    });
}

int l_set_scope_power(lua_State* L) {
    arg_table(L, 1);
    const bool off = flag_arg(L, 2);
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::set_scope_power(*c.manager, s.port, s.output_id, s.segment_id, off, c.event_sink);
    });
}

int l_set_scope_brightness(lua_State* L) {
    arg_table(L, 1);
    // 0 to 255 is accepted; the engine is given at most 100, which already is full brightness.
    const auto brightness = static_cast<std::uint8_t>(std::min<std::int64_t>(arg_integer_in(L, 2, 0, 255), 100));
    return scope_setter(L, Linked::no, [&](const ExtensionHostContext& c, const ScopeTarget& s) {
        return engine::set_scope_brightness(*c.manager, s.port, s.output_id, s.segment_id, brightness);
    });
}

// (port, effect id[, params[, output id[, segment id]]]): a segment id without an output id is
// left to the engine to refuse.
int l_set_effect(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    const std::string_view effect_id = arg_bytes(L, 2);
    const auto output_id = opt_bytes(L, 4);
    const auto segment_id = opt_bytes(L, 5);
    auto& context = context_of(L);
    return call_host(
        L,
        [&]() -> Done {
            const ScopeTarget scope{std::string(port), scope_id(output_id), scope_id(segment_id)};
            return change_scope(context, scope, Linked::yes,
                                [&](const ExtensionHostContext& c, const ScopeTarget& s) {
                                    return apply_scope_effect(L, c, s, effect_id, 3);
                                });
        },
        push_nothing);
}

// ---- registration -----------------------------------------------------------------------------------

using Entry = std::pair<const char*, lua_CFunction>;

constexpr Entry kBeforeReset[] = {
    {"get_scope_screen_state",
     &l_scope_state<&engine::get_scope_screen_state, &::velkora::api::screen_state_to_value>},
    {"get_scope_audio_device_state",
     &l_scope_state<&engine::get_scope_audio_device_state, &::velkora::api::audio_device_state_to_value>},
    {"set_scope_screen_index", &l_set_scope_screen_index},
    {"set_scope_screen_region", &l_set_scope_screen_region},
    {"set_scope_audio_device_index", &l_set_scope_audio_device_index},
    {"set_scope_effect", &l_set_scope_effect},
    {"update_scope_effect_params", &l_update_scope_effect_params},
};
constexpr Entry kReset[] = {{"reset_scope_effect_params", &l_reset_scope_effect_params}};
constexpr Entry kAfterReset[] = {
    {"set_scope_mode_paused", &l_set_scope_mode_paused},
    {"set_scope_power", &l_set_scope_power},
    {"set_scope_brightness", &l_set_scope_brightness},
    {"set_effect", &l_set_effect},
};

struct Group {
    const std::shared_ptr<ExtensionHostContext>* shared;
    std::span<const Entry> entries;
};

void build_group(lua_State* L, void* data) {
    constexpr int ext = 1;
    const auto& group = *static_cast<const Group*>(data);
    push_shared(L, group.shared);
    const int shared = lua_gettop(L);
    for (const auto& [name, function] : group.entries) set_closure(L, ext, name, function, shared);
}

Done register_group(lua_State* L, int ext_index, const ExtensionHostContext& context, std::span<const Entry> entries) {
    auto shared = std::make_shared<ExtensionHostContext>(context);
    Group group{&shared, entries};
    return protected_build(L, ext_index, &build_group, &group);
}

}  // namespace

std::expected<void, std::string> register_scope_api(lua_State* L, int ext_index, const ExtensionHostContext& context) {
    if (auto set = register_group(L, ext_index, context, kBeforeReset); !set) return set;
    if (auto set = register_reset_scope_params_api(L, ext_index, context); !set) return set;
    return register_group(L, ext_index, context, kAfterReset);
}

std::expected<void, std::string> register_reset_scope_params_api(lua_State* L, int ext_index,
                                                                 const ExtensionHostContext& context) {
    return register_group(L, ext_index, context, kReset);
}

}  // namespace velkora::plugin::extension::api
