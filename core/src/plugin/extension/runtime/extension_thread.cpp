/*
 * Runs one extension on its thread: creates the Lua state, builds the host table, evaluates the
 * entry script, and then turns queued work into calls of the module's callbacks until a stop or a
 * closed queue. run_extension_thread owns what the thread was given and calls run_extension, which
 * sets up a Session for the loop and the clean-up. The session's calls of callbacks are protected,
 * so a script error comes back as text and is logged, while C++ exceptions take the separate path
 * through report_panic. Another thread can stop and await the run through ExtensionStopControl.
 */
#include "plugin/extension/runtime/extension_thread.hpp"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/device_manager.hpp"
#include "manager/inventory.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/mod.hpp"
#include "plugin/extension/host_context.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "plugin/lua/entry_script.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/vm.hpp"

namespace velkora::plugin::extension::runtime {

// ---- stop control -------------------------------------------------------------------------------

void ExtensionStopControl::request_stop() {
    // The flag goes down before the signal, so a script whose blocking wait is ended by the signal
    // already finds the flag false. Neither wakes the extension's queue: a thread idle in
    // receiver.wait() stays there until a message or frame arrives or a queue closes.
    running_->store(false);
    signal_->request();
}

void ExtensionStopControl::mark_finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
}

bool ExtensionStopControl::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool ExtensionStopControl::wait_finished_until(util::SteadyTime deadline) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and once more at the deadline, so a thread that has
    // already ended gives true even when the deadline lies in the past.
    return ended_.wait_until(lock, deadline, [this] { return finished_; });
}

namespace {

// The running flag of the extension on its own thread: the Lua state's stop hook reads it.
thread_local std::shared_ptr<const std::atomic<bool>> t_running;
// One plain function can serve as the flag source for every extension, because each thread reads
// its own t_running. The result is null on a thread that has not set it.
std::shared_ptr<const std::atomic<bool>> extension_running_flag() noexcept { return t_running; }

std::string panic_message(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown panic";
    }
}

// The installed fault reporter. Never destroyed: extension threads may fault until the process
// ends.
struct InstalledFaultReporter {
    std::mutex mutex;
    ExtensionFaultReporter report;
};

InstalledFaultReporter& installed_fault_reporter() {
    static InstalledFaultReporter* const installed = new InstalledFaultReporter;
    return *installed;
}

void report_panic(const std::string& id, const std::string& message) {
    VLOG_ERROR(kRuntimeTarget, "extension thread panicked", {{"extension_id", id}, {"panic_message", message}});
    ExtensionFaultReporter report;
    {
        auto& installed = installed_fault_reporter();
        std::lock_guard lock(installed.mutex);
        // Copied under the lock and called after its release: a slow reporter holds up nobody
        // else, and one that installs another reporter does not deadlock on this mutex.
        report = installed.report;
    }
    if (report) report("extension." + id, message);
}

// The device id of every logical device that holds a controller of the owner's run, by port.
std::map<std::string, std::string> owned_device_ids(manager::DeviceManager& manager, const std::string& owner,
                                                    std::uint64_t run) {
    std::map<std::string, std::string> ids;
    std::lock_guard lock(manager.table.mutex);
    // The key is the port of the logical device, not that of the matching candidate, and one match
    // is enough: a device with two candidates of the run still gives one entry.
    for (const auto& [port, device] : manager.table.devices)
        for (const auto& [candidate_port, candidate] : device.candidates)
            if (manager::belongs_to_run(candidate, owner, run)) ids[port] = device.device_id;
    return ids;
}

// One running extension on its thread, from the built host table to the clean-up.
class Session {
public:
    Session(ExtensionThreadStart& start, lua::PluginLuaVm& vm, const api::ExtensionHostHandles& handles)
        : start_(start), vm_(vm), handles_(handles), id_(start.descriptor.meta.id) {}

    void run(int module) {
        module_ = module;
        call("on_start");
        for (bool running = true; running;) {
            // While a callback runs, the thread is not waiting here, so frames offered meanwhile
            // are refused and events queue up. A slow script therefore misses frames but gets its
            // queued events late.
            ExtensionWork work = start_.receiver.wait();
            if (auto* frame = std::get_if<ExtensionFrame>(&work)) {
                deliver_frame(*frame);
            } else if (auto* message = std::get_if<ExtensionMessage>(&work)) {
                running = handle(*message);
            } else if (std::holds_alternative<FrameQueueClosed>(work)) {
                VLOG_WARN(kRuntimeTarget, "extension frame channel disconnected", {{"extension_id", id_}});
                running = false;
            } else {
                VLOG_WARN(kRuntimeTarget, "extension event channel disconnected", {{"extension_id", id_}});
                running = false;
            }
        }
        call("on_stop");
    }

    // Closes what the script opened, removes its devices and releases its LED locks.
    void clean_up() noexcept {
        try {
            // The clean-up also follows a failed host table build, so a handle may still be empty
            // here.
            if (handles_.close_processes) handles_.close_processes();
            if (handles_.close_sockets) handles_.close_sockets();
            if (handles_.close_http_streams) handles_.close_http_streams();
            release_run_holdings(start_.manager, start_.event_sink, start_.led_locks, id_, start_.run);
        } catch (...) {
            report_panic(id_, panic_message(std::current_exception()));
        }
        VLOG_INFO(kRuntimeTarget, "extension stopped", {{"extension_id", id_}});
    }

private:
    // False for the stop.
    bool handle(ExtensionMessage& message) {
        return std::visit(
            [this](auto& m) {
                using M = std::decay_t<decltype(m)>;
                // Events leave the queue from the front, so messages queued ahead of the stop have
                // been handled by now.
                if constexpr (std::is_same_v<M, StopMessage>) {
                    return false;
                } else {
                    if constexpr (std::is_same_v<M, ScanDevicesMessage>) call("on_scan_devices");
                    if constexpr (std::is_same_v<M, PageMessage>) call_with_payload("on_page_message", m.data);
                    if constexpr (std::is_same_v<M, EventMessage>) deliver_event(m);
                    return true;
                }
            },
            message);
    }

    // Calls module[name] with the `nargs` values on top of the stack (taken off), preceded by
    // `topic` when given. Gives the error text of a call that raised.
    std::optional<std::string> call_field(lua_State* L, const char* name, int nargs, const char* topic = nullptr) {
        // Copied to a local so that the lambda holds only numbers and pointers: a Lua error may
        // leave it by longjmp, which runs no destructors.
        const int module = module_;
        const int status = lua::protected_call(
            L, nargs, 0,
            [module, name, nargs, topic](lua_State* S) {
                if (lua::push_module_callback(S, module, name) != 1) return 0;
                // lua_call needs the function below its arguments. With one payload and the topic
                // "process" the stack goes from [data] to [function, data] and then to [function,
                // "process", data], and count from 1 to 2.
                lua_insert(S, 1);
                int count = nargs;
                if (topic != nullptr) {
                    lua_pushstring(S, topic);
                    lua_insert(S, 2);
                    ++count;
                }
                lua_call(S, count, 0);
                return 0;
            },
            true);
        if (status == LUA_OK) return std::nullopt;
        return lua::pop_error_text(L, status);
    }

    void warn_failed(const char* callback, const std::string& error) {
        VLOG_WARN(kRuntimeTarget, "lua callback failed", {{"extension_id", id_}, {"callback", callback}, {"err", error}});
    }

    void call(const char* name) {
        auto entry = vm_.enter();
        if (auto error = call_field(entry.state(), name, 0)) warn_failed(name, *error);
    }

    void call_with_payload(const char* name, const nlohmann::json& data, const char* topic = nullptr) {
        auto entry = vm_.enter();
        lua_State* L = entry.state();
        // Data that fails to convert costs only this one delivery: the callback is not called and
        // the loop goes on.
        if (auto converted = api::json_to_lua(L, data); !converted) {
            VLOG_WARN(kRuntimeTarget, "failed to convert JSON payload",
                      {{"extension_id", id_}, {"callback", name}, {"err", converted.error()}});
            return;
        }
        if (auto error = call_field(L, name, 1, topic)) warn_failed(name, *error);
    }

    // "devices-changed" becomes on_devices_changed(data), and "system.focus.changed" becomes
    // on_system_state_changed("window_focus", data). An unknown name or a missing permission drops
    // the event without a log record.
    void deliver_event(const EventMessage& event) {
        const ExtensionEventTopic* topic = event_topic_from_name(event.name);
        if (topic == nullptr || !topic_allowed(*topic, start_.descriptor.meta.permissions)) return;
        // A string_view need not end in a null character, so a std::string copy is made; the
        // temporary lives until the call has returned.
        if (topic->callback) call_with_payload(std::string(*topic->callback).c_str(), event.data);
        if (topic->system_state_topic)
            call_with_payload("on_system_state_changed", event.data, std::string(*topic->system_state_topic).c_str());
    }

    void deliver_frame(const ExtensionFrame& frame) {
        auto entry = vm_.enter();
        lua_State* L = entry.state();
        const int module = module_;
        // The frame is reached through a pointer and stays alive in run() until this call is over.
        // The tables are built inside the protected function because each push may raise a memory
        // error, which then comes back as a status.
        const ExtensionFrame* source = &frame;
        const int status = lua::protected_call(
            L, 0, 0,
            [module, source](lua_State* S) {
                if (lua::push_module_callback(S, module, "on_device_frame") != 1) return 0;
                lua_pushlstring(S, source->port.data(), source->port.size());
                // The cap limits only the space reserved up front and keeps the cast within int; a
                // table with more entries still grows as it is filled.
                lua_createtable(S, 0, static_cast<int>(std::min<std::size_t>(source->outputs.size(), 1 << 16)));
                for (const manager::OutputColors& output : source->outputs) {
                    lua_pushlstring(S, output.id.data(), output.id.size());
                    // Cuts the list to whole groups of three: 8 values give 8 / 3 * 3 = 6, and the
                    // last two are left out.
                    const std::size_t values = output.colors.size() / 3 * 3;
                    lua_createtable(S, static_cast<int>(std::min<std::size_t>(values, 1 << 24)), 0);
                    for (std::size_t i = 0; i < values; ++i) {
                        lua_pushinteger(S, output.colors[i]);
                        lua_rawseti(S, -2, static_cast<lua_Integer>(i + 1));
                    }
                    lua_rawset(S, -3);
                }
                lua_call(S, 2, 0);
                return 0;
            },
            true);
        if (status != LUA_OK) {
            const std::string error = lua::pop_error_text(L, status);
            VLOG_WARN(kRuntimeTarget, "on_device_frame callback failed", {{"extension_id", id_}, {"err", error}});
        }
    }

    ExtensionThreadStart& start_;
    lua::PluginLuaVm& vm_;
    const api::ExtensionHostHandles& handles_;
    const std::string& id_;
    int module_ = LUA_NOREF;
};

void run_extension(ExtensionThreadStart& start) {
    const ExtensionDescriptor& descriptor = start.descriptor;
    const std::string& id = descriptor.meta.id;
    logging::Span span("extension.runtime", {{"extension_id", id}});

    // Declared ahead of the Lua state, which is given a pointer to it, so it is destroyed after
    // that state. Without the permission it stays empty and the pointer is null.
    std::optional<::velkora::api::PluginNativeManifest> native;
    if (has_permission(descriptor.meta.permissions, kNativePermission)) native = native_section(descriptor);
    auto vm = lua::create_plugin_lua_vm(id, descriptor.meta.dir, "extensions", native ? &*native : nullptr);
    if (!vm) {
        VLOG_ERROR(kRuntimeTarget, "failed to prepare Lua runtime", {{"extension_id", id}, {"err", vm.error()}});
        return;
    }
    // Must be set before the entry script runs, because the stop hook finds the flag through this
    // thread's variable.
    t_running = start.control->running();
    vm->set_running_flag_source(&extension_running_flag);

    ExtensionHostContext context{id, start.frame_sender, start.manager, start.event_sink, start.led_locks,
                                 start.control->signal()};
    context.run = start.run;
    api::ExtensionHostHandles handles;
    // The session keeps a reference to the handles, so it can be created before the build below
    // and clean_up still sees what the build set.
    Session session(start, *vm, handles);
    try {
        std::expected<void, std::string> built;
        {
            auto entry = vm->enter();
            built = api::build_extension_host_api(entry.state(), descriptor, context, handles);
        }
        if (!built) {
            VLOG_ERROR(kRuntimeTarget, "failed to inject extension host API", {{"extension_id", id}, {"err", built.error()}});
        } else if (auto module = lua::run_entry_script(*vm, descriptor.meta.entry_path); !module) {
            VLOG_ERROR(kRuntimeTarget, "failed to evaluate extension entry script",
                       {{"extension_id", id}, {"err", module.error()}});
        } else {
            session.run(*module);
        }
    } catch (...) {
        report_panic(id, panic_message(std::current_exception()));
    }
    session.clean_up();
}

}  // namespace

void release_run_holdings(const std::shared_ptr<manager::DeviceManager>& manager,
                          const std::shared_ptr<::velkora::api::EventSink>& event_sink, const SharedLedLocks& led_locks,
                          const std::string& extension_id, std::uint64_t run) {
    std::vector<std::string> removed;
    std::map<std::string, std::string> device_ids;
    if (manager) {
        // Taken before the removal, which may take the devices out of the table and their ids with
        // them.
        device_ids = owned_device_ids(*manager, extension_id, run);
        removed = manager::remove_candidates_of_run(*manager, extension_id, run, event_sink);
    }
    if (led_locks) led_locks->release_owner_led_locks(extension_id, run);
    // A port missing from the earlier snapshot has no id there, and operator[] then gives an empty
    // string.
    if (manager && manager->services.telemetry)
        for (const auto& port : removed) manager->services.telemetry->device_disconnected(port, device_ids[port]);
    if (!removed.empty() && manager && event_sink) manager::emit_devices_changed(*manager, *event_sink);
}

void install_extension_fault_reporter(ExtensionFaultReporter reporter) {
    auto& installed = installed_fault_reporter();
    std::lock_guard lock(installed.mutex);
    installed.report = std::move(reporter);
}

void run_extension_thread(ExtensionThreadStart start) {
    const std::shared_ptr<ExtensionStopControl> control = start.control;
    {
        // A parameter may live until the function has returned, so its content moves into a local
        // that dies at the end of this block. The receiver, the frame sender and the shared
        // pointers are thus let go before mark_finished tells a waiter that the thread is done.
        ExtensionThreadStart owned = std::move(start);
        const std::string id = owned.descriptor.meta.id;
        try {
            // run_extension itself catches what the build and the script run throw; this try
            // covers the rest, such as an exception while the Lua state is created.
            run_extension(owned);
        } catch (...) {
            report_panic(id, panic_message(std::current_exception()));
        }
    }
    t_running.reset();
    control->mark_finished();
}

}  // namespace velkora::plugin::extension::runtime
