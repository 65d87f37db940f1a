#pragma once
// The extension runtime: the one core-wide object that starts and stops extension threads, keeps
// the list of running extensions and puts messages into their event queues.
//
// Each running extension has a thread "ext-<id>" (the operating system keeps the first 15 bytes
// of the name) with an event queue of 256 messages and a frame queue that stores nothing (see
// runtime/queues.hpp and runtime/extension_thread.hpp). Events, page messages and scan requests
// are put without waiting and dropped when the queue is full or closed; events reach only the
// extensions whose permissions the event's topic asks for.
//
// A stop ends the script's blocking waits, sends `Stop` behind what is queued and waits for the
// thread to run `on_stop` and its clean-up, at most `stop_bound`; a thread that outlives the bound
// is logged and left to finish on its own, and what its run holds (its devices, its LED locks) is
// removed for it there and then. Stopping all sends every stop before the first wait. Starts and
// stops are serialised among themselves, but no lock of the runtime is held while a stop waits:
// `begin_stop_extension` and `begin_stop_all_extensions` only take the extensions off the list and
// tell their threads to stop, and give the wait (`ExtensionStops`) to the caller, who waits once it
// holds no lock of its own either. Meanwhile the extension may start anew; the clean-up of the
// stopping run touches only what that run made. An extension whose thread ended by itself (its
// script failed, say) is joined and dropped when it is started again.
//
// After `close_extension_runtime` (the core's shutdown, and the runtime's destruction) nothing
// starts any more, so a start-up task still running at the shutdown's stop of all extensions
// leaves no thread behind.
//
// A thread that the system will not give is that extension's failure alone: it is logged ("failed
// to spawn extension thread"), the extension is not listed (a later start tries again) and the
// start answers "Failed to spawn extension thread: <err>". An operation that starts several
// extensions tries every one of them and then reports the ones that did not start.
//
// Log target: core_lib::plugin::extension::runtime; every record carries `extension_id`.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/device_manager.hpp"
#include "platform/thread_name.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "plugin/extension/runtime/extension_thread.hpp"
#include "plugin/extension/runtime/queues.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::plugin::extension {

using runtime::is_extension_event;
using runtime::SharedLedLocks;

inline constexpr std::chrono::milliseconds kDefaultStopBound{5000};

// The starts that failed in an operation that starts several extensions, in the order tried; the
// report is one line "<id>: <error>" per extension, joined with line feeds.
struct ExtensionStartFailures {
    std::vector<std::string> lines;

    void add(std::string_view extension_id, const std::expected<void, std::string>& started);
    // Nothing when every start succeeded, else the report.
    std::expected<void, std::string> result() const;
};

// One extension on the runtime's list.
struct RunningExtension {
    std::string extension_id;
    std::uint64_t run = 0;
    std::shared_ptr<const runtime::PermissionList> permissions;
    runtime::ExtensionEventSender sender;
    std::thread thread;
    std::shared_ptr<runtime::ExtensionStopControl> control;
};

// Extension threads that were told to stop and are yet to be waited for. Waiting (`wait`, or the
// destruction) gives each thread until its stop's deadline (the stop bound after it was asked
// for) to end, joins it, and leaves one that is still running to finish alone, after removing
// what its run holds.
class ExtensionStops {
public:
    ExtensionStops() = default;
    ExtensionStops(ExtensionStops&&) noexcept = default;
    ExtensionStops& operator=(ExtensionStops&& other) noexcept;  // waits for its own stops first
    ~ExtensionStops();

    // Takes the other's stops over; they are waited for with these.
    void add(ExtensionStops other);
    bool empty() const { return entries_.empty(); }
    void wait();

private:
    friend class ExtensionRuntime;
    struct Entry {
        RunningExtension extension;
        util::SteadyTime deadline;
        bool stop_sent = false;
        bool single = false;  // of `stop_extension`, whose end is logged
        std::shared_ptr<manager::DeviceManager> manager;
        std::shared_ptr<::velkora::api::EventSink> event_sink;
        SharedLedLocks led_locks;
        std::chrono::milliseconds bound{};
    };
    std::vector<Entry> entries_;
};

class ExtensionRuntime {
public:
    // The extension threads are started through `start` (none: the system's threads).
    ExtensionRuntime(std::shared_ptr<manager::DeviceManager> manager,
                     std::shared_ptr<::velkora::api::EventSink> event_sink, SharedLedLocks led_locks,
                     std::chrono::milliseconds stop_bound = kDefaultStopBound, platform::ThreadStart start = {});
    ~ExtensionRuntime();  // closes the runtime and stops all
    ExtensionRuntime(const ExtensionRuntime&) = delete;
    ExtensionRuntime& operator=(const ExtensionRuntime&) = delete;

    // The ids in the list, in start order (an extension that ended by itself is still listed).
    std::vector<std::string> running_ids() const;
    std::size_t running_count() const;
    bool stopping() const;

private:
    friend std::expected<void, std::string> start_enabled_extensions(ExtensionRuntime&);
    friend std::expected<void, std::string> start_extension(ExtensionRuntime&, std::string_view);
    friend ExtensionStops begin_stop_extension(ExtensionRuntime&, std::string_view);
    friend ExtensionStops begin_stop_all_extensions(ExtensionRuntime&);
    friend void close_extension_runtime(ExtensionRuntime&);
    friend void send_page_message(ExtensionRuntime&, std::string_view, nlohmann::json);
    friend void broadcast_scan_devices(ExtensionRuntime&);
    friend void dispatch_extension_event(ExtensionRuntime&, std::string_view, const nlohmann::json&);

    std::expected<void, std::string> start_locked(const ExtensionDescriptor& descriptor);
    std::expected<void, std::string> spawn_extension_thread(const ExtensionDescriptor& descriptor);
    void drop_finished_locked(std::string_view id);
    // Tells the threads to stop; called with the list's lock held.
    ExtensionStops begin_stops_locked(std::vector<RunningExtension> entries, bool single);

    std::shared_ptr<manager::DeviceManager> manager_;
    std::shared_ptr<::velkora::api::EventSink> event_sink_;
    SharedLedLocks led_locks_;
    std::chrono::milliseconds stop_bound_;
    platform::ThreadStart start_;
    std::mutex lifecycle_mutex_;  // serialises starts and stops (never held while one waits); before the list's lock
    mutable std::mutex mutex_;    // the list
    std::vector<RunningExtension> running_;
    bool closed_ = false;
};

// Starts every extension of the registry whose enabled state says so (no stored state counts as
// enabled); logs "skipping disabled extension" for the others. A thread that cannot start does not
// keep the later extensions from starting; the error lists each one that did not start
// (`ExtensionStartFailures`).
std::expected<void, std::string> start_enabled_extensions(ExtensionRuntime& extensions);
// Starts the extension with this id unless it runs; the enabled state is not asked. An id that no
// registry entry has is only logged. The error is "Failed to spawn extension thread: <err>".
std::expected<void, std::string> start_extension(ExtensionRuntime& extensions, std::string_view extension_id);
// Takes the extension off the list and tells its thread to stop; the wait is the caller's. Nothing
// when it is not listed.
ExtensionStops begin_stop_extension(ExtensionRuntime& extensions, std::string_view extension_id);
// The same for every listed extension.
ExtensionStops begin_stop_all_extensions(ExtensionRuntime& extensions);
// Either of them, then the wait.
void stop_extension(ExtensionRuntime& extensions, std::string_view extension_id);
void stop_all_extensions(ExtensionRuntime& extensions);
// Refuses every later start.
void close_extension_runtime(ExtensionRuntime& extensions);
void send_page_message(ExtensionRuntime& extensions, std::string_view extension_id, nlohmann::json data);
void broadcast_scan_devices(ExtensionRuntime& extensions);
// Queues the event for every running extension entitled to it; never blocks on an extension. An
// event of a whole state replaces the one of its name that still waits for that extension.
void dispatch_extension_event(ExtensionRuntime& extensions, std::string_view event, const nlohmann::json& data);

}  // namespace velkora::plugin::extension
