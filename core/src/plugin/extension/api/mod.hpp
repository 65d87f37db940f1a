#pragma once
// The assembly of an extension's host table `ext`: the registrars of the function groups run in
// a fixed order, each only when the manifest's permissions allow it, and the finished table
// becomes the global `ext`. The handle tables that the extension's thread closes when it stops
// are kept here.

#include <lua.hpp>

#include <expected>
#include <functional>
#include <string>

#include "plugin/extension/descriptor.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// How the thread closes what the script opened, each set only when its group was registered;
// closed in this order after the script's last callback.
struct ExtensionHostHandles {
    std::function<void()> close_processes;
    std::function<void()> close_sockets;
    std::function<void()> close_http_streams;
};

// Builds `ext` in the state (which the caller has entered) and sets the global. `handles` is
// filled as the groups register, so that what a failed build opened can still be closed.
std::expected<void, std::string> build_extension_host_api(lua_State* L, const ExtensionDescriptor& descriptor,
                                                          const ExtensionHostContext& context,
                                                          ExtensionHostHandles& handles);

}  // namespace velkora::plugin::extension::api
