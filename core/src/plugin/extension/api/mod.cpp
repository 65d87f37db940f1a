#include "plugin/extension/api/mod.hpp"

#include "plugin/extension/api/base.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::extension::api {

namespace {

std::expected<void, std::string> register_groups(lua_State* L, int ext, const ExtensionDescriptor& descriptor,
                                                 const ExtensionHostContext& context, ExtensionHostHandles&) {
    const auto& permissions = descriptor.meta.permissions;

    if (auto base = prepare_extension_runtime(L, ext, descriptor, context); !base) return base;
    // Then, for every extension: notifications, devices, LED locks, effect and display queries,
    // media (with "media:session"), system-state topics and the scope functions.

    if (runtime::has_network_permission(permissions)) {
        lua_pushvalue(L, ext);
        const int status = lua::protected_call(L, 1, 0, [](lua_State* S) {
            lua_newtable(S);
            lua_setfield(S, 1, "net");
            return 0;
        });
        if (status != LUA_OK) return std::unexpected("failed to set ext.net: " + lua::pop_error_text(L, status));
        // The TCP functions (with "network" or "network:tcp") and the HTTP functions (with
        // "network" or "network:http") go into `ext.net`.
    }
    // Then the process functions (with "process") and the HID functions (with "hardware:hid").
    return {};
}

}  // namespace

std::expected<void, std::string> build_extension_host_api(lua_State* L, const ExtensionDescriptor& descriptor,
                                                          const ExtensionHostContext& context,
                                                          ExtensionHostHandles& handles) {
    const int base = lua_gettop(L);
    int status = lua::protected_call(L, 0, 1, [](lua_State* S) {
        lua_newtable(S);
        return 1;
    });
    if (status != LUA_OK) return std::unexpected("failed to create ext: " + lua::pop_error_text(L, status));
    const int ext = lua_gettop(L);
    auto registered = register_groups(L, ext, descriptor, context, handles);
    if (registered) {
        status = lua::protected_call(L, 1, 0, [](lua_State* S) {
            lua_setglobal(S, "ext");
            return 0;
        });
        if (status != LUA_OK) registered = std::unexpected("failed to set the global ext: " + lua::pop_error_text(L, status));
    }
    lua_settop(L, base);
    return registered;
}

}  // namespace velkora::plugin::extension::api
