/*
 * Runs extensions on threads of their own and keeps the started ones in a single list guarded by
 * `mutex_`. A start makes a pair of queues and a stop control, moves the receiving ends into the
 * new thread and lists the sending end, which the message functions later write to. A stop moves
 * list entries into an `ExtensionStops`, whose `wait` does the joining after both locks are
 * released. Functions that start or stop take `lifecycle_mutex_` before `mutex_`; the message
 * functions and the queries take `mutex_` alone.
 */
#include "plugin/extension/extension_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "logging/log.hpp"
#include "platform/thread_name.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"

namespace velkora::plugin::extension {

using runtime::kRuntimeTarget;

namespace {

// Every run of every extension in the process has a number of its own.
std::uint64_t next_run() {
    // Atomic because separate runtimes have separate locks and may start extensions at the same
    // time. The first number handed out is 1, so the default 0 of `RunningExtension::run` never
    // names a real run.
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace

ExtensionStops& ExtensionStops::operator=(ExtensionStops&& other) noexcept {
    if (this != &other) {
        // The old entries may hold joinable threads, and destroying a joinable `std::thread` ends
        // the process, so they are waited for before being overwritten.
        wait();
        entries_ = std::move(other.entries_);
        // A moved-from vector has no promised content; clearing it makes sure the other object's
        // destructor finds nothing to wait for.
        other.entries_.clear();
    }
    return *this;
}

ExtensionStops::~ExtensionStops() { wait(); }

void ExtensionStops::add(ExtensionStops other) {
    for (auto& entry : other.entries_) entries_.push_back(std::move(entry));
    // `other` is destroyed on return and waits for whatever it still lists, so the hollow entries
    // left by the moves must go first.
    other.entries_.clear();
}

// Every stop went out before the first wait; each wait ends at its stop's deadline.
void ExtensionStops::wait() {
    // Emptying the member first makes a repeated call harmless: the destructor after an explicit
    // `wait` finds no entries.
    std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    // Only the stops that found a full queue are sent here. A failed send can be ignored, because
    // the wait below goes by the control and not by the message.
    for (auto& entry : entries)
        if (!entry.stop_sent) (void)entry.extension.sender.send_until(runtime::StopMessage{}, entry.deadline);
    for (auto& entry : entries) {
        RunningExtension& extension = entry.extension;
        if (extension.thread.joinable()) {
            // Entries stopped together share one deadline, so the waits do not add up. With a
            // bound of 5000 ms, if the first thread takes 3000 ms, the second has about 2000 ms
            // left.
            if (extension.control->wait_finished_until(entry.deadline)) {
                extension.thread.join();
            } else {
                VLOG_WARN(kRuntimeTarget, "extension did not stop in time; leaving its thread to finish",
                          {{"extension_id", extension.extension_id}, {"bound_ms", entry.bound.count()}});
                // The entry is destroyed when this function returns, so a thread that is still
                // running has to be detached by then.
                extension.thread.detach();
                runtime::release_run_holdings(entry.manager, entry.event_sink, entry.led_locks, extension.extension_id,
                                              extension.run);
            }
        }
        if (entry.single)
            VLOG_INFO(kRuntimeTarget, "extension stopped via stop_extension", {{"extension_id", extension.extension_id}});
    }
}

// Takes successes too and ignores them, so a caller can pass on each result unchecked.
void ExtensionStartFailures::add(std::string_view extension_id, const std::expected<void, std::string>& started) {
    if (!started) lines.push_back(std::string(extension_id) + ": " + started.error());
}

std::expected<void, std::string> ExtensionStartFailures::result() const {
    if (lines.empty()) return {};
    std::string report;
    for (const std::string& line : lines) {
        // The line feed goes in front of the second and later lines, so the report does not end
        // with one: "a: x" and "b: y" become "a: x\nb: y".
        if (!report.empty()) report += '\n';
        report += line;
    }
    return std::unexpected(std::move(report));
}

ExtensionRuntime::ExtensionRuntime(std::shared_ptr<manager::DeviceManager> manager,
                                   std::shared_ptr<::velkora::api::EventSink> event_sink, SharedLedLocks led_locks,
                                   std::chrono::milliseconds stop_bound, platform::ThreadStart start)
    : manager_(std::move(manager)),
      event_sink_(std::move(event_sink)),
      led_locks_(std::move(led_locks)),
      stop_bound_(stop_bound),
      start_(std::move(start)) {}

ExtensionRuntime::~ExtensionRuntime() {
    // Closing comes first: otherwise a start could list a new thread after the stop had emptied
    // the list, and destroying `running_` with a joinable thread in it would end the process.
    close_extension_runtime(*this);
    stop_all_extensions(*this);
}

std::vector<std::string> ExtensionRuntime::running_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : running_) ids.push_back(entry.extension_id);
    return ids;
}

std::size_t ExtensionRuntime::running_count() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

// Turns true when the runtime is closed, whether or not its threads have ended.
bool ExtensionRuntime::stopping() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Called with the list's lock held. A thread that cannot start leaves the list as it was.
std::expected<void, std::string> ExtensionRuntime::spawn_extension_thread(const ExtensionDescriptor& descriptor) {
    const std::string& id = descriptor.meta.id;
    logging::Span span("extension.start", {{"extension_id", id}});
    VLOG_INFO(kRuntimeTarget, "starting extension", {{"extension_id", id}});

    auto queues = runtime::make_extension_queues();
    // Shared between the thread and its list entry: one side reports the end through it, the other
    // asks for the stop and waits.
    auto control = std::make_shared<runtime::ExtensionStopControl>();
    const std::uint64_t run = next_run();
    runtime::ExtensionThreadStart start{descriptor,  std::move(queues.receiver), std::move(queues.frames), manager_,
                                        event_sink_, led_locks_,                 control,                  run};
    // `start` is moved into the closure and out again into the call, which is why the lambda is
    // `mutable`; it can run only once.
    auto thread = platform::start_thread(start_, "ext-" + id, [start = std::move(start)]() mutable {
        runtime::run_extension_thread(std::move(start));
    });
    if (!thread) {
        VLOG_ERROR(kRuntimeTarget, "failed to spawn extension thread", {{"extension_id", id}, {"err", thread.error()}});
        return std::unexpected("Failed to spawn extension thread: " + thread.error());
    }
    // The thread may already be running here, but the caller holds the list's lock, so nobody can
    // see the list without it. The entry gets its own permission list for
    // `dispatch_extension_event` to check.
    running_.push_back(RunningExtension{id, run,
                                        std::make_shared<const runtime::PermissionList>(descriptor.meta.permissions),
                                        std::move(queues.events), std::move(*thread), std::move(control)});
    return {};
}

// Called with the list's lock held: an entry of this id whose thread has ended is joined and
// dropped, so that the extension can start anew.
void ExtensionRuntime::drop_finished_locked(std::string_view id) {
    for (auto it = running_.begin(); it != running_.end();) {
        // Asking the control first keeps the join below from waiting on a script that still runs
        // while the list's lock is held.
        if (it->extension_id != id || !it->control->finished()) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        VLOG_DEBUG(kRuntimeTarget, "dropped extension that had ended", {{"extension_id", it->extension_id}});
        // `erase` returns the next entry, so the iterator is advanced by hand only past entries
        // that stay.
        it = running_.erase(it);
    }
}

// Called with the list's lock held: starts the extension unless it is listed and still running.
std::expected<void, std::string> ExtensionRuntime::start_locked(const ExtensionDescriptor& descriptor) {
    const std::string& id = descriptor.meta.id;
    // Must precede the search: an ended thread's entry would otherwise count as running and the
    // start would be skipped.
    drop_finished_locked(id);
    const bool listed = std::any_of(running_.begin(), running_.end(),
                                    [&](const RunningExtension& running) { return running.extension_id == id; });
    if (!listed) return spawn_extension_thread(descriptor);
    VLOG_INFO(kRuntimeTarget, "extension already running, skipping start", {{"extension_id", id}});
    return {};
}

ExtensionStops ExtensionRuntime::begin_stops_locked(std::vector<RunningExtension> entries, bool single) {
    // Taken once for the whole batch, before any stop is sent, so time spent on sending counts
    // against the bound.
    const util::SteadyTime deadline = util::SteadyClock::now() + stop_bound_;
    ExtensionStops stops;
    // All threads are released from blocking waits before the first message goes out, so they can
    // wind down side by side.
    for (auto& entry : entries) entry.control->request_stop();
    for (auto& entry : entries) {
        // A full queue takes the stop behind what waits in it, during the wait.
        const bool sent = entry.sender.try_send(runtime::StopMessage{}).has_value();
        // Each entry carries its own references to the shared services, so `wait` can clean up
        // without the runtime object. `sent` tells it whether the message must be tried again.
        stops.entries_.push_back(ExtensionStops::Entry{std::move(entry), deadline, sent, single, manager_, event_sink_,
                                                       led_locks_, stop_bound_});
    }
    return stops;
}

std::expected<void, std::string> start_enabled_extensions(ExtensionRuntime& extensions) {
    const auto registry = core::extension_registry();
    if (registry->entries.empty()) return {};
    std::lock_guard lifecycle(extensions.lifecycle_mutex_);
    logging::Span span("extensions.start_all", {{"extension_count", registry->entries.size()}});
    std::lock_guard lock(extensions.mutex_);
    // Read under the same lock that `close_extension_runtime` takes, and held for the whole loop:
    // a close falls either before every start or after all of them are listed, where a later stop
    // finds them. A closed runtime answers success.
    if (extensions.closed_) return {};
    ExtensionStartFailures failures;
    for (const auto& entry : registry->entries) {
        const std::string& id = entry.meta.id;
        if (!core::extension_enabled_states().is_plugin_enabled(id)) {
            VLOG_INFO(kRuntimeTarget, "skipping disabled extension", {{"extension_id", id}});
            continue;
        }
        // A failure is noted and the loop goes on. With a, b and c registered, b disabled and c
        // refused a thread, a runs and the report has one line, for c.
        failures.add(id, extensions.start_locked(entry));
    }
    return failures.result();
}

std::expected<void, std::string> start_extension(ExtensionRuntime& extensions, std::string_view extension_id) {
    const auto registry = core::extension_registry();
    const auto found = std::find_if(registry->entries.begin(), registry->entries.end(),
                                    [&](const auto& entry) { return entry.meta.id == extension_id; });
    if (found == registry->entries.end()) {
        VLOG_WARN(kRuntimeTarget, "extension plugin not found in registry", {{"extension_id", extension_id}});
        // An unknown id counts as success, as does a closed runtime below; the caller gets an
        // error only when the thread could not be started.
        return {};
    }
    std::lock_guard lifecycle(extensions.lifecycle_mutex_);
    std::lock_guard lock(extensions.mutex_);
    if (extensions.closed_) return {};
    return extensions.start_locked(*found);
}

ExtensionStops begin_stop_extension(ExtensionRuntime& extensions, std::string_view extension_id) {
    std::lock_guard lifecycle(extensions.lifecycle_mutex_);
    std::lock_guard lock(extensions.mutex_);
    const auto it = std::find_if(extensions.running_.begin(), extensions.running_.end(),
                                 [&](const auto& running) { return running.extension_id == extension_id; });
    if (it == extensions.running_.end()) return {};
    std::vector<RunningExtension> stopped;
    stopped.push_back(std::move(*it));
    // The move left this entry without a thread, so erasing it is allowed; the entries behind it
    // keep their start order.
    extensions.running_.erase(it);
    return extensions.begin_stops_locked(std::move(stopped), true);
}

ExtensionStops begin_stop_all_extensions(ExtensionRuntime& extensions) {
    std::lock_guard lifecycle(extensions.lifecycle_mutex_);
    std::lock_guard lock(extensions.mutex_);
    std::vector<RunningExtension> stopped;
    // Swapping with an empty vector takes every entry and leaves the list ready for new starts in
    // one step.
    stopped.swap(extensions.running_);
    return extensions.begin_stops_locked(std::move(stopped), false);
}

void stop_extension(ExtensionRuntime& extensions, std::string_view extension_id) {
    // Both locks were local to the begin call and are released before the wait starts, so other
    // extensions can be started or messaged meanwhile.
    begin_stop_extension(extensions, extension_id).wait();
}

void stop_all_extensions(ExtensionRuntime& extensions) { begin_stop_all_extensions(extensions).wait(); }

void close_extension_runtime(ExtensionRuntime& extensions) {
    std::lock_guard lock(extensions.mutex_);
    // Bars new starts only; threads already listed keep running until a stop is asked for.
    extensions.closed_ = true;
}

void send_page_message(ExtensionRuntime& extensions, std::string_view extension_id, nlohmann::json data) {
    std::lock_guard lock(extensions.mutex_);
    for (auto& entry : extensions.running_)
        if (entry.extension_id == extension_id) (void)entry.sender.try_send(runtime::PageMessage{data});
}

void broadcast_scan_devices(ExtensionRuntime& extensions) {
    std::lock_guard lock(extensions.mutex_);
    for (auto& entry : extensions.running_) (void)entry.sender.try_send(runtime::ScanDevicesMessage{});
}

void dispatch_extension_event(ExtensionRuntime& extensions, std::string_view event, const nlohmann::json& data) {
    const runtime::ExtensionEventTopic* topic = runtime::event_topic_from_name(event);
    if (topic == nullptr) return;
    std::lock_guard lock(extensions.mutex_);
    for (auto& entry : extensions.running_) {
        if (!runtime::topic_allowed(*topic, *entry.permissions)) continue;
        // Built anew for each recipient, since sending moves it away, and only after the
        // permission check, so no data is copied for extensions that may not have it.
        runtime::EventMessage message{std::string(topic->name), data};
        if (topic->whole_state)
            (void)entry.sender.try_send_latest(std::move(message));
        else
            (void)entry.sender.try_send(std::move(message));
    }
}

}  // namespace velkora::plugin::extension
