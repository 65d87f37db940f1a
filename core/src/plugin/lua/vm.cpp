#include "plugin/lua/vm.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/fatal.hpp"
#include "plugin/extension/native_modules.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/module_search.hpp"
#include "plugin/lua/stringify.hpp"

namespace velkora::plugin::lua {

namespace {

constexpr std::string_view kTarget = "core_lib::plugin::core::bootstrap";

// The stop hook runs every kHookInterval instructions; once the owner is stopping, a script gets
// kStopGraceHooks more runs of it before it is ended.
constexpr int kHookInterval = 1000;
constexpr std::uint32_t kStopGraceHooks = 1000;

}  // namespace

struct PluginLuaVm::Core {
    std::recursive_mutex mutex;
    std::string plugin_id;
    std::string log_scope;
    fs::path plugin_dir;
    std::string plugin_dir_text;
    bool native = false;
    std::size_t memory_used = 0;
    std::size_t memory_limit = 0;
    std::atomic<bool> stop{false};
    StopCheck stop_check = nullptr;
    // Touched only by the thread inside the state.
    std::uint32_t stopping_hooks = 0;
    bool hook_tightened = false;
    lua_State* L = nullptr;
    std::optional<extension::NativeLibraryGuard> native_guard;

    ~Core() {
        if (L != nullptr) {
            // Finalizers are the script's code too: a looping one must not hang the close.
            stop.store(true);
            stopping_hooks = 0;
            lua_close(L);
        }
        // The libraries go after the state: modules loaded in it may still use them until it closes.
        native_guard.reset();
    }
};

namespace {

using Core = PluginLuaVm::Core;

Core* core_of(lua_State* L) { return *static_cast<Core**>(lua_getextraspace(L)); }

void* limited_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept {
    auto* core = static_cast<Core*>(ud);
    const std::size_t old_bytes = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        core->memory_used -= old_bytes;
        return nullptr;
    }
    if (new_size > old_bytes && new_size - old_bytes > core->memory_limit - core->memory_used) return nullptr;
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    core->memory_used = core->memory_used - old_bytes + new_size;
    return grown;
}

int panic(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    platform::fatal(fmt::format("unprotected error in Lua: {}", message ? message : "(no message)"));
}

void stop_hook(lua_State* L, lua_Debug*) {
    Core* core = core_of(L);
    const StopCheck check = core->stop_check;
    if (!core->stop.load(std::memory_order_relaxed) && !(check && check())) return;
    if (core->stopping_hooks < kStopGraceHooks) {
        ++core->stopping_hooks;
        return;
    }
    // From now on every instruction raises, so a script cannot catch the error and go on.
    lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
    core->hook_tightened = true;
    luaL_error(L, "plugin is stopping");
}

// ---- safe states ----------------------------------------------------------------------------------

int loadlib_disabled(lua_State* L) { return luaL_error(L, "package.loadlib is disabled in safe mode"); }

int c_searcher_disabled(lua_State* L) {
    lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
    return 1;
}

// load(chunk [, chunkname [, mode [, env]]]) with the mode forced to text. Upvalue: the original.
int load_text_only(lua_State* L) {
    const int given = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (given >= 2) lua_pushvalue(L, 2); else lua_pushnil(L);
    lua_pushliteral(L, "t");
    if (given >= 4) lua_pushvalue(L, 4);
    lua_call(L, given >= 4 ? 4 : 3, LUA_MULTRET);
    return lua_gettop(L) - given;
}

// loadfile([filename [, mode [, env]]]) with the mode forced to text. Upvalue: the original.
int loadfile_text_only(lua_State* L) {
    const int given = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    if (given >= 1) lua_pushvalue(L, 1); else lua_pushnil(L);
    lua_pushliteral(L, "t");
    if (given >= 3) lua_pushvalue(L, 3);
    lua_call(L, given >= 3 ? 3 : 2, LUA_MULTRET);
    return lua_gettop(L) - given;
}

int dofile_text_only(lua_State* L) {
    const char* file = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (luaL_loadfilex(L, file, "t") != LUA_OK) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

// Lua's searcher over `package.path`, loading text only. Upvalues: `package`, the original
// `package.searchpath`.
int text_path_searcher(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    const char* path = lua_tostring(L, -1);
    if (path == nullptr) return luaL_error(L, "'package.path' must be a string");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushstring(L, name);
    lua_pushstring(L, path);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) return 1;  // the "no file" lines
    const char* file = lua_tostring(L, -2);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushstring(L, file);
    return 2;
}

void open_library(lua_State* L, const char* name, lua_CFunction open) {
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

// Wraps global `name` (or field `name` of the table on top) in `wrapper`, the original as upvalue.
void wrap_field(lua_State* L, int table, const char* name, lua_CFunction wrapper) {
    lua_getfield(L, table, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, table, name);
}

void open_safe_libraries(lua_State* L) {
    open_library(L, LUA_GNAME, luaopen_base);
    open_library(L, LUA_COLIBNAME, luaopen_coroutine);
    open_library(L, LUA_TABLIBNAME, luaopen_table);
    open_library(L, LUA_IOLIBNAME, luaopen_io);
    open_library(L, LUA_OSLIBNAME, luaopen_os);
    open_library(L, LUA_STRLIBNAME, luaopen_string);
    open_library(L, LUA_UTF8LIBNAME, luaopen_utf8);
    open_library(L, LUA_MATHLIBNAME, luaopen_math);
    open_library(L, LUA_LOADLIBNAME, luaopen_package);

    lua_pushglobaltable(L);
    const int globals = lua_gettop(L);
    wrap_field(L, globals, "load", load_text_only);
    wrap_field(L, globals, "loadfile", loadfile_text_only);
    lua_pushcfunction(L, dofile_text_only);
    lua_setfield(L, globals, "dofile");

    lua_getfield(L, globals, "package");
    const int package = lua_gettop(L);
    lua_pushcfunction(L, loadlib_disabled);
    lua_setfield(L, package, "loadlib");
    lua_getfield(L, package, "searchers");
    const int searchers = lua_gettop(L);
    lua_pushvalue(L, package);
    lua_getfield(L, package, "searchpath");
    lua_pushcclosure(L, text_path_searcher, 2);
    lua_rawseti(L, searchers, 2);
    lua_pushcfunction(L, c_searcher_disabled);
    lua_rawseti(L, searchers, 3);
    lua_pushnil(L);
    lua_rawseti(L, searchers, 4);
    lua_settop(L, globals - 1);
}

// ---- generic print ------------------------------------------------------------------------------

// Upvalues: the log scope and the plugin id. Never raises.
int generic_print_impl(lua_State* L) {
    try {
        const std::string text = stringify_lua_value(L, 1, lua_gettop(L));
        const char* scope = lua_tostring(L, lua_upvalueindex(1));
        const char* id = lua_tostring(L, lua_upvalueindex(2));
        VLOG_INFO(kTarget, "plugin log", {{"log_scope", scope}, {"plugin_id", id}, {"message", text}});
    } catch (...) {
    }
    return 0;
}

// ---- native states --------------------------------------------------------------------------------

std::expected<void, std::string> install_plugin_lua_env(lua_State* L, const Core& core,
                                                        const api::PluginNativeManifest& native) {
    auto folders = extension::resolve_native_path(core.plugin_dir, {".", "lib"}, native.module_dirs, "module");
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::string cpath;
    for (const fs::path& folder : *folders) {
        if (!cpath.empty()) cpath += ';';
        cpath += folder.string();
        if (!cpath.ends_with('/')) cpath += '/';
        cpath += "?.so";
    }
    int status = protected_call(L, 0, 1, [](lua_State* S) {
        lua_getglobal(S, "package");
        lua_getfield(S, -1, "cpath");
        return 1;
    });
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    if (lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) > 0) {
        if (!cpath.empty()) cpath += ';';
        cpath += lua_tostring(L, -1);
    }
    lua_pop(L, 1);
    status = protected_call(L, 0, 0, [&cpath](lua_State* S) {
        lua_getglobal(S, "package");
        lua_pushlstring(S, cpath.data(), cpath.size());
        lua_setfield(S, -2, "cpath");
        return 0;
    });
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    return {};
}

std::expected<std::unique_ptr<Core>, std::string> create_state(std::unique_ptr<Core> core,
                                                               const api::PluginNativeManifest* native);

}  // namespace

// ---- PluginLuaVm ----------------------------------------------------------------------------------

PluginLuaVm::PluginLuaVm(std::unique_ptr<Core> core) : core_(std::move(core)) {}
PluginLuaVm::PluginLuaVm(PluginLuaVm&&) noexcept = default;
PluginLuaVm& PluginLuaVm::operator=(PluginLuaVm&&) noexcept = default;
PluginLuaVm::~PluginLuaVm() = default;

PluginLuaVm::Entry PluginLuaVm::enter() {
    std::unique_lock lock(core_->mutex);
    core_->stopping_hooks = 0;
    if (core_->hook_tightened) {
        lua_sethook(core_->L, stop_hook, LUA_MASKCOUNT, kHookInterval);
        core_->hook_tightened = false;
    }
    return Entry(std::move(lock), core_->L);
}

const std::string& PluginLuaVm::plugin_id() const { return core_->plugin_id; }
const fs::path& PluginLuaVm::plugin_dir() const { return core_->plugin_dir; }
bool PluginLuaVm::is_native() const { return core_->native; }
const char* PluginLuaVm::chunk_mode() const { return core_->native ? "bt" : "t"; }
void PluginLuaVm::request_stop() { core_->stop.store(true); }
bool PluginLuaVm::stop_requested() const { return core_->stop.load(); }
void PluginLuaVm::set_stop_check(StopCheck check) {
    std::lock_guard lock(core_->mutex);
    core_->stop_check = check;
}

std::expected<PluginLuaVm, std::string> create_plugin_lua_vm(std::string_view plugin_id, const fs::path& plugin_dir,
                                                             std::string_view log_scope,
                                                             const api::PluginNativeManifest* native,
                                                             const VmLimits& limits) {
    try {
        auto core = std::make_unique<Core>();
        core->plugin_id = plugin_id;
        core->log_scope = log_scope;
        core->plugin_dir = plugin_dir;
        core->plugin_dir_text = plugin_dir.string();
        core->native = native != nullptr;
        core->memory_limit = limits.memory_bytes;
        auto created = create_state(std::move(core), native);
        if (!created) return std::unexpected(std::move(created.error()));
        return PluginLuaVm(std::move(*created));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("not enough memory"));
    }
}

namespace {

std::expected<std::unique_ptr<Core>, std::string> create_state(std::unique_ptr<Core> core,
                                                               const api::PluginNativeManifest* native) {
    lua_State* L = lua_newstate(limited_alloc, core.get());
    if (L == nullptr) return std::unexpected(std::string("not enough memory"));
    core->L = L;
    *static_cast<Core**>(lua_getextraspace(L)) = core.get();
    lua_atpanic(L, panic);
    lua_sethook(L, stop_hook, LUA_MASKCOUNT, kHookInterval);

    if (native != nullptr) {
        VLOG_INFO(kTarget, "creating Lua VM with native C module support",
                  {{"log_scope", core->log_scope}, {"plugin_id", core->plugin_id}});
        int status = protected_call(L, 0, 0, [](lua_State* S) {
            luaL_openlibs(S);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
        if (auto env = install_plugin_lua_env(L, *core, *native); !env) return std::unexpected(std::move(env.error()));
        auto guard = extension::preload_native_dlls(core->plugin_dir, *native);
        if (!guard) return std::unexpected(std::move(guard.error()));
        core->native_guard = std::move(*guard);
    } else {
        const int status = protected_call(L, 0, 0, [](lua_State* S) {
            open_safe_libraries(S);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    }

    const Core& bound = *core;
    int status = protected_call(L, 0, 1, [&bound](lua_State* S) {
        lua_pushlstring(S, bound.log_scope.data(), bound.log_scope.size());
        lua_pushlstring(S, bound.plugin_id.data(), bound.plugin_id.size());
        lua_pushcclosure(S, host_function<generic_print_impl>, 2);
        return 1;
    });
    if (status != LUA_OK) return std::unexpected("Failed to install lua print: " + pop_error_text(L, status));
    status = protected_call(L, 1, 0, [](lua_State* S) {
        lua_setglobal(S, "print");
        return 0;
    });
    if (status != LUA_OK) return std::unexpected("Failed to register lua print: " + pop_error_text(L, status));

    const char* mode = core->native ? "bt" : "t";
    status = protected_call(L, 0, 0, [&bound, mode](lua_State* S) {
        install_module_searcher(S, bound.plugin_dir_text, mode);
        return 0;
    });
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    return core;
}

}  // namespace

}  // namespace velkora::plugin::lua
