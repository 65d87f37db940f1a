#pragma once
// The base entries of an extension's host table `ext`, which every extension has: `system` (only
// with the permission "system:info"), `data_dir` (the extension's data folder, created here,
// written with forward slashes), `plugin` (the extension's own description), `sleep`, the log
// functions `trace`, `debug`, `info`, `log`, `warn` and `error`, `page_emit`, `json_encode` and
// `json_decode`, set in this order.
//
// `ext.sleep(ms)` blocks the extension's thread, and returns early once the extension is being
// stopped. `ext.page_emit(value)` sends the value to the extension's page as the event
// "ext-page-message:<id>". The log functions write "extension log" with the fields
// `extension_id` and `msg`.
//
// Log target: core_lib::plugin::extension::api::base.

#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "plugin/extension/descriptor.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// Adds the base entries to the table at `ext_index`. The error names the entry that could not be
// set; entries set before it stay.
std::expected<void, std::string> prepare_extension_runtime(lua_State* L, int ext_index,
                                                           const ExtensionDescriptor& descriptor,
                                                           const ExtensionHostContext& context);

// Sets `ext[name]` to a log function bound to the extension id and the level.
std::expected<void, std::string> register_log_function(lua_State* L, int ext_index, const char* name,
                                                       std::string_view extension_id, logging::Level level);

}  // namespace velkora::plugin::extension::api
