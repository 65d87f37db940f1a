#pragma once
// The life of one extension on its own thread: the Lua state (with native code only under the
// permission "native"), the host table `ext`, the entry script and its module table, `on_start`,
// then frames and messages from the two queues until a stop, `on_stop`, and the clean-up: the
// handles the script opened are closed, the devices it registered removed (with
// "device_disconnected" for each and one "devices-changed"), its LED locks released.
//
// The clean-up also runs when the entry script fails or the thread faults once the host table
// exists; `on_stop` runs only after a stop or a closed queue. What the clean-up removes is what
// this run of the extension made (its `run` number): a run that ends late leaves the devices and
// LED locks of a later run of the same extension alone. A fault (an unexpected exception)
// is caught here, logged as "extension thread panicked" and reported through the installed fault
// reporter (telemetry's); the thread then ends and the rest of the core carries on.
//
// Callbacks are fields of the module table; one that is absent or not a function is skipped,
// one that raises is logged as a warning and the thread goes on.
//
// Log target: core_lib::plugin::extension::runtime; every record carries `extension_id`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "manager/device_manager.hpp"
#include "platform/stop_signal.hpp"
#include "plugin/extension/descriptor.hpp"
#include "plugin/extension/runtime/queues.hpp"
#include "util/clock.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::plugin::extension::runtime {

using SharedLedLocks = decltype(manager::DeviceManager::led_locks);

inline constexpr std::string_view kRuntimeTarget = "core_lib::plugin::extension::runtime";

// Shared by the runtime and one extension thread: how the runtime asks the thread to stop, and
// how the thread tells that it has ended.
class ExtensionStopControl {
public:
    // Ends the script's blocking waits and, after a grace, any script code that runs on.
    void request_stop();
    bool stop_requested() const { return signal_->requested(); }

    const std::shared_ptr<platform::StopSignal>& signal() const { return signal_; }
    const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }

    // The thread's last step, after it released everything.
    void mark_finished();
    bool finished() const;
    // True when the thread ended before the deadline.
    bool wait_finished_until(util::SteadyTime deadline) const;

private:
    std::shared_ptr<platform::StopSignal> signal_ = std::make_shared<platform::StopSignal>();
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    bool finished_ = false;
};

// What a new extension thread is given, moved into it.
struct ExtensionThreadStart {
    ExtensionDescriptor descriptor;
    ExtensionReceiver receiver;
    ExtensionFrameSender frame_sender;
    std::shared_ptr<manager::DeviceManager> manager;
    std::shared_ptr<::velkora::api::EventSink> event_sink;
    SharedLedLocks led_locks;
    std::shared_ptr<ExtensionStopControl> control;
    std::uint64_t run = 0;  // unique in the process
};

// Where a fault caught on an extension thread is reported, on that thread, besides the log: the
// component ("extension.<id>") and the fault's text. The telemetry module installs it at start-up;
// until then, and after an empty one, a fault is only logged.
using ExtensionFaultReporter = std::function<void(std::string_view component, std::string_view message)>;
void install_extension_fault_reporter(ExtensionFaultReporter reporter);

// The thread's body; marks the control finished as its very last step.
void run_extension_thread(ExtensionThreadStart start);

// Removes what one run of an extension holds in the core: the devices it registered (with a
// "device_disconnected" for each and one "devices-changed" when any went) and its LED locks.
// Nothing of another run is touched, and a second call finds nothing left. The thread's clean-up
// calls it; so does a stop that leaves a thread behind, on that thread's behalf.
void release_run_holdings(const std::shared_ptr<manager::DeviceManager>& manager,
                          const std::shared_ptr<::velkora::api::EventSink>& event_sink, const SharedLedLocks& led_locks,
                          const std::string& extension_id, std::uint64_t run);

}  // namespace velkora::plugin::extension::runtime
