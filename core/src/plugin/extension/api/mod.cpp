/*
 * Builds the `ext` table on the Lua stack, lets the function groups add to it and publishes it as
 * a global once they have all succeeded. The first failing group ends the build with its error
 * text. Groups that open sockets, streams or processes also leave a closing function in `handles`,
 * which the caller can use even after a failed build.
 */
#include "plugin/extension/api/mod.hpp"

#include "plugin/extension/api/base.hpp"
#include "plugin/extension/api/devices.hpp"
#include "plugin/extension/api/hid.hpp"
#include "plugin/extension/api/http.hpp"
#include "plugin/extension/api/http_stream.hpp"
#include "plugin/extension/api/led_locks.hpp"
#include "plugin/extension/api/process.hpp"
#include "plugin/extension/api/scope.hpp"
#include "plugin/extension/api/system_queries.hpp"
#include "plugin/extension/api/tcp.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::extension::api {

namespace {

// Expects `ext` to be an absolute index, since values are pushed while it is in use. An early
// return may leave `net` on the stack; `build_extension_host_api` restores the top on both
// outcomes.
std::expected<void, std::string> register_groups(lua_State* L, int ext, const ExtensionDescriptor& descriptor,
                                                 const ExtensionHostContext& context, ExtensionHostHandles& handles) {
    const auto& permissions = descriptor.meta.permissions;

    if (auto base = prepare_extension_runtime(L, ext, descriptor, context); !base) return base;
    if (auto set = register_notification_api(L, ext, context); !set) return set;
    if (auto set = register_devices_api(L, ext, context); !set) return set;
    if (auto set = register_led_lock_api(L, ext, context); !set) return set;
    if (auto set = register_effect_api(L, ext); !set) return set;
    if (runtime::has_media_session_permission(permissions))
        if (auto set = register_media_api(L, ext); !set) return set;
    if (auto set = register_system_state_api(L, ext, permissions); !set) return set;
    if (auto set = register_scope_api(L, ext, context); !set) return set;

    if (runtime::has_network_permission(permissions)) {
        // The copy of `ext` becomes index 1 of the protected call. There the new table is
        // duplicated, because `lua_setfield` consumes one copy and the other is returned for the
        // registrars below.
        lua_pushvalue(L, ext);
        const int status = lua::protected_call(L, 1, 1, [](lua_State* S) {
            lua_newtable(S);
            lua_pushvalue(S, -1);
            lua_setfield(S, 1, "net");
            return 1;
        });
        if (status != LUA_OK) return std::unexpected("failed to set ext.net: " + lua::pop_error_text(L, status));
        const int net = lua_gettop(L);
        if (runtime::has_tcp_permission(permissions)) {
            auto sockets = register_tcp_api(L, net, context);
            if (!sockets) return std::unexpected(std::move(sockets.error()));
            // Stored before the next group runs, so a failure in the HTTP group still leaves a way
            // to close the sockets.
            handles.close_sockets = [table = std::move(*sockets)] { close_sockets(*table); };
        }
        if (runtime::has_http_permission(permissions)) {
            auto streams = register_http_api(L, net, context);
            if (!streams) return std::unexpected(std::move(streams.error()));
            handles.close_http_streams = [table = std::move(*streams)] { close_http_streams(*table); };
        }
        // Drops the stack's reference to the table, which stays reachable as `ext.net`.
        lua_settop(L, net - 1);
    }
    if (runtime::has_process_permission(permissions)) {
        auto processes = register_process_api(L, ext, context);
        if (!processes) return std::unexpected(std::move(processes.error()));
        // The function shares ownership of the process table, so it can still be called after the
        // Lua state has released its own reference.
        handles.close_processes = [table = std::move(*processes)] { close_extension_processes(*table); };
    }
    if (runtime::has_hid_permission(permissions)) {
        auto hid = register_hid_access_api(L, ext, context);
        if (!hid) return std::unexpected(std::move(hid.error()));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> build_extension_host_api(lua_State* L, const ExtensionDescriptor& descriptor,
                                                          const ExtensionHostContext& context,
                                                          ExtensionHostHandles& handles) {
    const int base = lua_gettop(L);
    // Creating a table can raise an out of memory error, so it runs in protected mode and the
    // failure comes back as a status.
    int status = lua::protected_call(L, 0, 1, [](lua_State* S) {
        lua_newtable(S);
        return 1;
    });
    if (status != LUA_OK) return std::unexpected("failed to create ext: " + lua::pop_error_text(L, status));
    const int ext = lua_gettop(L);
    auto registered = register_groups(L, ext, descriptor, context, handles);
    if (registered) {
        // Takes the top of the stack as its argument, so each group must have left the stack
        // balanced; a leftover value would become the global instead of `ext`.
        status = lua::protected_call(L, 1, 0, [](lua_State* S) {
            lua_setglobal(S, "ext");
            return 0;
        });
        if (status != LUA_OK) registered = std::unexpected("failed to set the global ext: " + lua::pop_error_text(L, status));
    }
    // Removes `ext` and any leftovers, so the caller finds the stack as it was on success and on
    // failure.
    lua_settop(L, base);
    return registered;
}

}  // namespace velkora::plugin::extension::api
