#pragma once
// The Lua state of one plugin instance (a controller plugin driving a device, an effect instance,
// a running extension), shared by the three plugin runtimes.
//
// A safe state (every controller and effect plugin, and extensions without the permission
// "native") has the standard libraries without `debug` and loads no native code: `package.loadlib`
// fails, Lua's C searchers are gone, and every chunk it loads must be Lua text (precompiled chunks
// are not checked by the VM, so a crafted one could corrupt the core's memory). A native state
// has every standard library, loads text and precompiled chunks, searches the plugin's native
// module folders first on `package.cpath` and keeps the plugin's preloaded libraries for its life.
// Both have a generic `print` ("plugin log") and the plugin's own module search at position 2 of
// `package.searchers`.
//
// A state is entered by one thread at a time through `enter()`, which holds its re-entrant lock;
// host functions run inside that entry. Each state has an allocation cap (a script that takes more
// gets the Lua error "not enough memory") and a stop flag: once its owner is stopping, a script
// that runs on gets a grace of about a million instructions and is then ended with a Lua error at
// every instruction, so an endless callback cannot hang its owner's shutdown. A call can also be
// ended alone, while its owner goes on: an entry made under a `CallInterrupt` whose counter moves
// on meanwhile, whose deadline passes, or whose caller's own check holds, ends the same way
// ("plugin call interrupted"), and the next entry runs as usual.
// The instruction hook that does this is armed only when a stop is due (by the entering thread,
// or within a few milliseconds by a watcher thread while a script runs), so scripts run at full
// speed otherwise; coroutines carry it from their creation.
//
// C code that waits on a plugin's behalf (a device transfer, a socket, a child process, a name
// lookup) cannot be reached by the hook: it waits in slices of at most `kWaitSlice`, asks
// `call_should_end` between them and, once that holds, gives up and ends the call with
// `end_call`, as the hook would have.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "api/plugin_manifest.hpp"
#include "util/clock.hpp"

namespace velkora::plugin::lua {

namespace fs = std::filesystem;

inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{512} << 20;

// The longest slice that a wait in C on a plugin's behalf waits before it asks again whether the
// call is to end.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

struct VmLimits {
    std::size_t memory_bytes = kDefaultMemoryLimit;
};

// The running flag of the owner on the entering thread (none when it has none); the owner is
// stopping once the flag is false.
using RunningFlagSource = std::shared_ptr<const std::atomic<bool>> (*)() noexcept;

// A reason to end one call into a state while its owner goes on: the call is due to end once
// `*counter` no longer holds `expected` (say, the settings its caller acted on have changed
// under it), once `*clock` reads `deadline` or later (a time limit), or once `check(context)`
// holds (a rule of the caller's own, such as a grace that runs from a moment it notes). Without
// a counter, a clock and a check there is none. All are read from other threads while the call
// runs (the state's watcher, every few milliseconds), so a check must be cheap and thread-safe.
struct CallInterrupt {
    const std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t expected = 0;
    const util::Clock* clock = nullptr;
    util::SteadyTime deadline{};
    bool (*check)(const void* context) noexcept = nullptr;
    const void* context = nullptr;

    bool due() const noexcept {
        if (counter != nullptr && counter->load(std::memory_order_relaxed) != expected) return true;
        if (clock != nullptr && (*clock)() >= deadline) return true;
        return check != nullptr && check(context);
    }
};

// The interrupt in force on the entering thread, read at each entry; its counter must outlive
// every entry made under it.
using CallInterruptSource = CallInterrupt (*)() noexcept;

class PluginLuaVm {
public:
    struct Core;

    // The state's lock, held by one entry from C++ into the state.
    class Entry {
    public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
        lua_State* state() const;
        // Whether the stop hook has ended a call during this entry (its owner stopping, or its
        // interrupt due).
        bool stopped() const;

    private:
        friend class PluginLuaVm;
        Entry(Core& core, const CallInterrupt* interrupt);
        Core& core_;
    };

    PluginLuaVm(PluginLuaVm&&) noexcept;
    PluginLuaVm& operator=(PluginLuaVm&&) noexcept;
    ~PluginLuaVm();  // closes the state, then lets the native libraries go

    // Locks the state for one entry from C++ and gives a stopping owner's grace anew.
    Entry enter();
    // The same, with the calls of this entry (and of the entries made inside it) ended once
    // `interrupt` is due, instead of the interrupt source's; its counter and clock must outlive
    // the entry. Inside another entry, the outer one's interrupt stays in force.
    Entry enter(CallInterrupt interrupt);

    const std::string& plugin_id() const;
    const fs::path& plugin_dir() const;
    bool is_native() const;
    // The load mode of the state's chunks: "t" (safe) or "bt" (native).
    const char* chunk_mode() const;

    // Any thread: the owner is stopping.
    void request_stop();
    bool stop_requested() const;
    // Where each entry finds the owner's running flag; set it before the first entry.
    void set_running_flag_source(RunningFlagSource source);
    // Where each entry finds the interrupt of its call (none: calls end only with their owner).
    void set_call_interrupt_source(CallInterruptSource source);

private:
    friend std::expected<PluginLuaVm, std::string> create_plugin_lua_vm(std::string_view, const fs::path&,
                                                                        std::string_view,
                                                                        const api::PluginNativeManifest*,
                                                                        const VmLimits&);
    explicit PluginLuaVm(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
};

// A new state for the plugin, its log records marked with `log_scope` ("plugins" or
// "extensions"). A native section makes it a native state. The error is the text of what failed:
// a native folder or library, the `print` or the module search.
std::expected<PluginLuaVm, std::string> create_plugin_lua_vm(std::string_view plugin_id, const fs::path& plugin_dir,
                                                             std::string_view log_scope,
                                                             const api::PluginNativeManifest* native,
                                                             const VmLimits& limits = {});

// On the thread inside a state (a host function, or C code it calls): whether the call in
// progress is due to end, its owner stopping or its interrupt due. False outside every entry.
bool call_should_end(lua_State* L) noexcept;
// Ends the call in progress as the stop hook does: raises "plugin is stopping" (or "plugin call
// interrupted" when only the interrupt is due), marks the entry stopped, and raises again at the
// next instruction should the script catch it. Call it from a host function only, with nothing
// on the C++ stack that needs a destructor.
[[noreturn]] void end_call(lua_State* L);

// Whether the state is being closed (its finalizers run): C code that waits on a plugin's behalf
// gives up at once then.
bool state_closing(lua_State* L) noexcept;
// Ends the call in progress at its next instruction, as `end_call` would end it now: for C code
// that cannot raise where it is (inside a C library that called it back) and fails its call
// instead.
void end_call_soon(lua_State* L) noexcept;

}  // namespace velkora::plugin::lua
