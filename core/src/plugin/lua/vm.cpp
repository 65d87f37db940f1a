/*
 * Creates the Lua state a plugin runs in and bounds its memory and running time.
 * create_plugin_lua_vm fills a Core, and create_state opens the libraries, then installs the print
 * function and the module searcher. Each use of the state holds an Entry, which locks the Core and
 * lists it with the StopWatcher. When a stop or interrupt is due, the watcher arms stop_hook,
 * which raises a Lua error once the grace runs out. limited_alloc charges each allocation to the
 * Core, which both the allocator and the hook reach by a raw pointer.
 */
#include "plugin/lua/vm.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/fatal.hpp"
#include "platform/thread_name.hpp"
#include "plugin/extension/native_modules.hpp"
#include "plugin/lua/child_process.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/module_search.hpp"
#include "plugin/lua/stringify.hpp"

namespace velkora::plugin::lua {

namespace {

constexpr std::string_view kVmTarget = "core_lib::plugin::core::bootstrap";

// The stop hook runs every kHookInterval instructions; once the owner is stopping, a script gets
// kStopGraceHooks more runs of it before it is ended.
constexpr int kHookInterval = 1000;
// Together with kHookInterval this leaves a script about a million instructions: the first 1000
// hook runs only count, and the next one raises. Time spent inside C functions is not counted,
// since the hook runs on Lua instructions.
constexpr std::uint32_t kStopGraceHooks = 1000;

}  // namespace

// The allocator and the state's extra space hold the address of this object, so it must stay in
// one place while the state lives; moving the owning unique_ptr is fine. The mutex is recursive
// because the thread inside the state may enter it again.
struct PluginLuaVm::Core {
    std::recursive_mutex mutex;
    std::string plugin_id;
    std::string log_scope;
    fs::path plugin_dir;
    std::string plugin_dir_text;
    bool native = false;
    // Bytes held by the state now. Never exceeds memory_limit, which lets limited_alloc subtract
    // the two without wrapping.
    std::size_t memory_used = 0;
    std::size_t memory_limit = 0;
    std::atomic<bool> stop{false};
    RunningFlagSource running_source = nullptr;
    CallInterruptSource interrupt_source = nullptr;
    // Written by the entering thread under the watcher's mutex; read there and by the hook.
    std::shared_ptr<const std::atomic<bool>> owner_running;
    CallInterrupt interrupt;
    std::atomic<bool> hooked{false};  // the stop hook is armed on the main thread
    // Touched only by the thread inside the state.
    int depth = 0;
    std::uint32_t stopping_hooks = 0;
    bool ended_a_call = false;  // the stop hook raised during this entry
    bool closing = false;       // lua_close runs
    lua_State* L = nullptr;
    std::optional<extension::NativeLibraryGuard> native_guard;

    // Without a running flag from the owner, only stop counts.
    bool owner_stopping() const { return stop.load() || (owner_running && !owner_running->load()); }
    bool should_stop() const { return owner_stopping() || interrupt.due(); }
    ~Core();
};

namespace {

using Core = PluginLuaVm::Core;

// Works for coroutines too: Lua starts a new thread's extra space as a copy of the main thread's.
Core* core_of(lua_State* L) { return *static_cast<Core**>(lua_getextraspace(L)); }

// The state's allocator. A null return means failure to Lua, which then collects garbage and
// retries or raises a memory error, except when new_size is 0, where it is the normal answer to a
// free.
void* limited_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) noexcept {
    auto* core = static_cast<Core*>(ud);
    // For a new block Lua passes the kind of object in old_size, not a size, so it must not enter
    // the count.
    const std::size_t old_bytes = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        core->memory_used -= old_bytes;
        return nullptr;
    }
    // Only growth is checked, so shrinking is never refused for the limit. With a limit of 100 and
    // 90 used, growing a block from 20 to 40 needs 20 more while 10 are left, and is refused. The
    // old block then stays valid and counted.
    if (new_size > old_bytes && new_size - old_bytes > core->memory_limit - core->memory_used) return nullptr;
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    core->memory_used = core->memory_used - old_bytes + new_size;
    return grown;
}

// Lua calls this when an error has no protected call to land in. Returning from it would make Lua
// abort the process.
int panic(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    platform::fatal(fmt::format("unprotected error in Lua: {}", message ? message : "(no message)"));
}

void stop_hook(lua_State* L, lua_Debug*);

[[noreturn]] void raise_stop(lua_State* L, Core* core) {
    // From now on every instruction raises, so a script cannot catch the error and go on.
    core->stopping_hooks = kStopGraceHooks;
    lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
    // hooked describes the main thread only, so a raise inside a coroutine leaves it alone.
    if (L == core->L) core->hooked.store(true);
    core->ended_a_call = true;
    luaL_error(L, core->owner_stopping() ? "plugin is stopping" : "plugin call interrupted");
    __builtin_unreachable();  // luaL_error does not return
}

// Runs on the thread that executes the script, as a count hook of the main thread or of a
// coroutine. All of them share stopping_hooks, so switching between coroutines does not renew the
// grace.
void stop_hook(lua_State* L, lua_Debug*) {
    Core* core = core_of(L);
    if (!core->should_stop()) {
        if (L == core->L) {  // armed for a stop that is no longer due; coroutines keep theirs
            lua_sethook(L, nullptr, 0, 0);
            core->hooked.store(false);
        }
        return;
    }
    if (core->stopping_hooks < kStopGraceHooks) {
        ++core->stopping_hooks;
        return;
    }
    raise_stop(L, core);
}

// Setting hooked keeps the watcher from arming again on its next scan, which would put the
// interval of 1 set by raise_stop back to kHookInterval.
void arm(Core& core) {
    lua_sethook(core.L, stop_hook, LUA_MASKCOUNT, kHookInterval);
    core.hooked.store(true);
}

// Arms the stop hook of states whose owner stops while a script runs in them: `lua_sethook` is
// the one Lua call made for use from outside the running thread (as on a signal). States are
// listed while they are entered; the list and every arming share one mutex, so a state is never
// armed from here once its entry has ended.
class StopWatcher {
public:
    static StopWatcher& instance() {
        static StopWatcher* watcher = new StopWatcher;  // never destroyed: its thread runs to the end
        return *watcher;
    }

    // Called by the outermost Entry with the core's mutex held. The hook may still be armed from
    // an earlier entry, so it is brought in line with the new flag and interrupt: armed at once
    // when a stop is already due, otherwise removed so that the script runs without hook cost.
    void entered(Core& core, std::shared_ptr<const std::atomic<bool>> owner_running, CallInterrupt interrupt) {
        std::lock_guard lock(mutex_);
        start_locked();
        core.owner_running = std::move(owner_running);
        core.interrupt = interrupt;
        entered_.push_back(&core);
        if (core.should_stop()) {
            arm(core);
        } else if (core.hooked.load()) {
            lua_sethook(core.L, nullptr, 0, 0);
            core.hooked.store(false);
        }
    }

    // The core must be in the list, as the result of find is erased unchecked. Taking the mutex
    // also waits for a scan in progress, so the watcher no longer uses the core once this returns.
    void left(Core& core) {
        std::lock_guard lock(mutex_);
        entered_.erase(std::find(entered_.begin(), entered_.end(), &core));
        core.interrupt = {};  // its counter may go once the entry has ended
    }

    // Notifies without the mutex, so a wake-up can fall between two waits; the scan then comes
    // with the 20 ms timeout.
    void wake() { wake_.notify_one(); }

private:
    void start_locked() {
        if (started_) return;
        // Set before the thread is spawned, so a failed start is logged once and not repeated.
        // States are then still armed on entry when a stop is already due.
        started_ = true;
        auto thread = platform::spawn_named_thread("lua-stop-watcher", [this] { run(); });
        if (thread) thread->detach();
        else VLOG_ERROR(kVmTarget, "failed to start Lua stop watcher", {{"err", thread.error()}});
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The wait releases the mutex, which is when entries can begin and end. An early
            // wake-up only costs one more scan.
            wake_.wait_for(lock, std::chrono::milliseconds(20));
            for (Core* core : entered_)
                if (!core->hooked.load() && core->should_stop()) arm(*core);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Core*> entered_;
    bool started_ = false;
};

// ---- safe states ----------------------------------------------------------------------------------

int loadlib_disabled(lua_State* L) { return luaL_error(L, "package.loadlib is disabled in safe mode"); }

// A searcher that returns a string adds it to the error text of require, so the search goes on
// instead of failing here.
int c_searcher_disabled(lua_State* L) {
    lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
    return 1;
}

// load(chunk [, chunkname [, mode [, env]]]) with the mode forced to text. Upvalue: the original.
int load_text_only(lua_State* L) {
    // The arguments stay at the bottom of the stack while copies are passed on, so everything
    // above given after the call is a result. For example, load(f, "x", "b", env) calls the
    // original with f, "x", "t" and env.
    const int given = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    if (given >= 2) lua_pushvalue(L, 2); else lua_pushnil(L);
    lua_pushliteral(L, "t");
    // Passed only when the script gave it: Lua's load tells an absent environment from a nil one,
    // and a nil would become the chunk's environment.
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
    // Leaves exactly one slot below the chunk, whether the script gave no argument or several, so
    // the results are all but the first value. A missing name is a null file, which makes Lua read
    // standard input.
    lua_settop(L, 1);
    if (luaL_loadfilex(L, file, "t") != LUA_OK) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

// Lua's searcher over `package.path`, loading text only. Upvalues: `package`, the original
// `package.searchpath`.
int text_path_searcher(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    // Read on each call, so a script's change to package.path takes effect. The search function is
    // an upvalue, so replacing package.searchpath changes nothing here.
    lua_getfield(L, lua_upvalueindex(1), "path");
    const char* path = lua_tostring(L, -1);
    if (path == nullptr) return luaL_error(L, "'package.path' must be a string");
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushstring(L, name);
    lua_pushstring(L, path);
    lua_call(L, 2, 2);
    // On failure searchpath gives nil and a message, and the message on top is the one result. On
    // success the file name is at -2 and a nil above it.
    if (lua_isnil(L, -2)) return 1;  // the "no file" lines
    const char* file = lua_tostring(L, -2);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushstring(L, file);
    return 2;
}

// coroutine.create with the stop hook armed on the new coroutine, which the watcher cannot reach.
// Upvalue: the original.
int create_hooked(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    // Sets the full interval whatever hook the coroutine took over from its creator. This hook
    // stays for the coroutine's life, since stop_hook removes only the main thread's.
    if (lua_State* co = lua_tothread(L, -1)) lua_sethook(co, stop_hook, LUA_MASKCOUNT, kHookInterval);
    return 1;
}

// coroutine.wrap likewise: the coroutine is the first upvalue of the function Lua's wrap gives.
int wrap_hooked(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    // For a C function the upvalue's name is the empty string, and null means there is no such
    // upvalue, in which case nothing was pushed to pop.
    if (lua_getupvalue(L, -1, 1) != nullptr) {
        if (lua_State* co = lua_tothread(L, -1)) lua_sethook(co, stop_hook, LUA_MASKCOUNT, kHookInterval);
        lua_pop(L, 1);
    }
    return 1;
}

void open_library(lua_State* L, const char* name, lua_CFunction open) {
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
}

// Wraps global `name` (or field `name` of the table on top) in `wrapper`, the original as upvalue.
void wrap_field(lua_State* L, int table, const char* name, lua_CFunction wrapper) {
    // The index must be absolute: this push would shift what a negative one refers to. The closure
    // then takes the pushed original as its upvalue.
    lua_getfield(L, table, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, table, name);
}

void hook_coroutines(lua_State* L) {
    lua_getglobal(L, LUA_COLIBNAME);
    wrap_field(L, lua_gettop(L), "create", create_hooked);
    wrap_field(L, lua_gettop(L), "wrap", wrap_hooked);
    lua_pop(L, 1);
}

// Opens the standard libraries except debug, then replaces the entries that could load binary
// chunks or C modules. With debug, a script could read the original load functions out of the
// wrappers' upvalues or remove the stop hook.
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
    // Lua's own list has four searchers: preload, Lua files, C modules and the all-in-one C
    // loader. Slots 2 and 3 are replaced above, and clearing the last one leaves a list of three
    // without a gap.
    lua_pushnil(L);
    lua_rawseti(L, searchers, 4);
    lua_settop(L, globals - 1);
}

// ---- generic print ------------------------------------------------------------------------------

// Upvalues: the log scope and the plugin id. Never raises.
int generic_print_impl(lua_State* L) {
    // Nothing may be thrown out of a print, so a failure while rendering or logging just drops
    // that line.
    try {
        const std::string text = stringify_lua_value(L, 1, lua_gettop(L));
        const char* scope = lua_tostring(L, lua_upvalueindex(1));
        const char* id = lua_tostring(L, lua_upvalueindex(2));
        VLOG_INFO(kVmTarget, "plugin log", {{"log_scope", scope}, {"plugin_id", id}, {"message", text}});
    } catch (...) {
    }
    return 0;
}

// ---- native states --------------------------------------------------------------------------------

std::expected<void, std::string> install_plugin_lua_env(lua_State* L, const Core& core,
                                                        const api::PluginNativeManifest& native) {
    // Puts the plugin's module folders in front of the existing package.cpath, so its own
    // libraries are found first. Folders /p and /p/lib with an old value of "x" give
    // "/p/?.so;/p/lib/?.so;x".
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
    // The type is checked first, so lua_tostring has nothing to convert and cannot raise outside a
    // protected call. An empty old path is left out, which avoids a trailing semicolon.
    if (lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) > 0) {
        if (!cpath.empty()) cpath += ';';
        cpath += lua_tostring(L, -1);
    }
    lua_pop(L, 1);
    // The body only borrows cpath; the string belongs to the outer frame, which a Lua error in
    // here does not cross.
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

PluginLuaVm::Entry PluginLuaVm::enter() { return Entry(*core_, nullptr); }
PluginLuaVm::Entry PluginLuaVm::enter(CallInterrupt interrupt) { return Entry(*core_, &interrupt); }

// Blocks while another thread is inside the state. A nested entry on the same thread only raises
// depth: the outer entry's interrupt stays in force, the one passed in is ignored, and the grace
// is not renewed.
PluginLuaVm::Entry::Entry(Core& core, const CallInterrupt* interrupt) : core_(core) {
    core_.mutex.lock();
    if (core_.depth++ == 0) {
        core_.stopping_hooks = 0;
        core_.ended_a_call = false;
        const CallInterrupt in_force = interrupt != nullptr       ? *interrupt
                                       : core_.interrupt_source ? core_.interrupt_source()
                                                                : CallInterrupt{};
        // The sources are called while the arguments are built, before entered takes the watcher's
        // mutex, so their code never runs under it.
        StopWatcher::instance().entered(core_, core_.running_source ? core_.running_source() : nullptr, in_force);
    }
}

PluginLuaVm::Entry::~Entry() {
    // Unlisted before the mutex is released; otherwise another thread could enter and be listed
    // while this entry is still being removed.
    if (--core_.depth == 0) StopWatcher::instance().left(core_);
    core_.mutex.unlock();
}

lua_State* PluginLuaVm::Entry::state() const { return core_.L; }
bool PluginLuaVm::Entry::stopped() const { return core_.ended_a_call; }

PluginLuaVm::Core::~Core() {
    if (L != nullptr) {
        // Finalizers are the script's code too: a looping one must not hang the close.
        stop.store(true);
        stopping_hooks = 0;
        closing = true;
        arm(*this);
        // Closing still frees through limited_alloc, which updates memory_used, so it happens here
        // in the body, while the members exist.
        lua_close(L);
    }
    // The libraries go after the state: modules loaded in it may still use them until it closes.
    native_guard.reset();
}

const std::string& PluginLuaVm::plugin_id() const { return core_->plugin_id; }
const fs::path& PluginLuaVm::plugin_dir() const { return core_->plugin_dir; }
bool PluginLuaVm::is_native() const { return core_->native; }
const char* PluginLuaVm::chunk_mode() const { return core_->native ? "bt" : "t"; }
// Returns without waiting for the script to end. The flag is set before the wake-up so that the
// scan it causes sees it. Nothing here clears it again, so later entries start with the hook
// armed.
void PluginLuaVm::request_stop() {
    core_->stop.store(true);
    StopWatcher::instance().wake();
}
bool PluginLuaVm::stop_requested() const { return core_->stop.load(); }
// Waits for an entry held by another thread. The new source is first asked at the next outermost
// entry.
void PluginLuaVm::set_running_flag_source(RunningFlagSource source) {
    std::lock_guard lock(core_->mutex);
    core_->running_source = source;
}
void PluginLuaVm::set_call_interrupt_source(CallInterruptSource source) {
    std::lock_guard lock(core_->mutex);
    core_->interrupt_source = source;
}

// Lets host code notice a due stop without using up the grace that the hook counts. Outside an
// entry there is no call to end, so the answer is false.
bool call_should_end(lua_State* L) noexcept {
    const Core* core = core_of(L);
    return core != nullptr && core->depth > 0 && core->should_stop();
}

void end_call(lua_State* L) { raise_stop(L, core_of(L)); }

bool state_closing(lua_State* L) noexcept {
    const Core* core = core_of(L);
    return core != nullptr && core->closing;
}

// Unlike end_call this returns: it uses up the grace and sets the interval to 1, so the error
// comes from the hook when the main thread next runs Lua instructions. The hook still lets the
// script go on if no stop is due by then.
void end_call_soon(lua_State* L) noexcept {
    Core* core = core_of(L);
    if (core == nullptr || core->depth == 0) return;
    core->stopping_hooks = kStopGraceHooks;
    lua_sethook(core->L, stop_hook, LUA_MASKCOUNT, 1);
    core->hooked.store(true);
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
        // Must be set before create_state: with the initial limit of 0, the first request of
        // lua_newstate would be refused and no state would be made.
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
    // Stored at once, so that each error return below closes the state when core is destroyed. The
    // error text is a C++ string built before that, so it outlives the state.
    core->L = L;
    *static_cast<Core**>(lua_getextraspace(L)) = core.get();
    lua_atpanic(L, panic);

    if (native != nullptr) {
        VLOG_INFO(kVmTarget, "creating Lua VM with native C module support",
                  {{"log_scope", core->log_scope}, {"plugin_id", core->plugin_id}});
        // The body holds no C++ object, so a memory error in any of these calls can unwind through
        // it and come back as a status.
        int status = protected_call(L, 0, 0, [](lua_State* S) {
            luaL_openlibs(S);
            hook_coroutines(S);
            install_child_process_functions(S);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
        if (auto env = install_plugin_lua_env(L, *core, *native); !env) return std::unexpected(std::move(env.error()));
        auto guard = extension::preload_native_dlls(core->plugin_dir, *native);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The Core keeps the guard, whose release comes after lua_close in the destructor.
        core->native_guard = std::move(*guard);
    } else {
        const int status = protected_call(L, 0, 0, [](lua_State* S) {
            open_safe_libraries(S);
            hook_coroutines(S);
            install_child_process_functions(S);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    }

    const Core& bound = *core;
    // Comes after the libraries are open, because the base library sets a print of its own. The
    // closure stays on the stack and is the one argument of the next protected call, which makes
    // it global.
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
    // Also needs the package library, whose searchers table it extends. In a safe state the order
    // becomes preload, plugin folder, text files on package.path, and the C module refusal.
    status = protected_call(L, 0, 0, [&bound, mode](lua_State* S) {
        install_module_searcher(S, bound.plugin_dir_text, mode);
        return 0;
    });
    if (status != LUA_OK) return std::unexpected(pop_error_text(L, status));
    return core;
}

}  // namespace

}  // namespace velkora::plugin::lua
