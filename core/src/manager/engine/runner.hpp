#pragma once
// When a device has a runner thread: exactly while one of the manager's runner demand sources
// answers that it needs one. Starting and stopping runners, the entry points that bring a
// device's runner up to date after a change, and the lighting services that the device manager
// calls.
//
// A runner never waits for its own end, and no runner is waited for while a lock is held that a
// request, a view, a probe or the shutdown needs: a runner stopped under the device table's lock
// is only told to stop there (retired), and joined once the lock is let go (`TableLock`).
// Runners take the effect-settings, preview-store, lock-table and controller locks but never the
// device table's lock (listener calls made on a runner are handed to a task by the manager).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "manager/device_manager.hpp"
#include "manager/engine/frame_loop.hpp"
#include "platform/thread_name.hpp"

namespace velkora::manager::engine {

// A new runner thread for the device, running `run_device_frames`, started through `start` (none:
// the system's threads); the error is the system's text when no thread can be had.
std::expected<RunnerHandle, std::string> spawn_device_runner(std::string port, SharedController controller,
                                                             std::shared_ptr<SharedEffectConfig> settings,
                                                             SharedSink sink, util::BoundedSender<RunnerEvent> events,
                                                             std::shared_ptr<LedLockTable> led_locks,
                                                             std::shared_ptr<EditPreviewStore> edit_previews,
                                                             RunnerTiming timing = {},
                                                             const platform::ThreadStart& start = {});

// With the device table's lock held (a `TableLock`): retires the device's runner when no demand
// source asks for one, starts one when asked and none runs. A runner whose thread has ended by
// itself (its controller refused a frame) is retired and started again. A runner thread that cannot be started
// is logged with the port ("failed to start device runner") and leaves the device without a
// runner until the next call; it is no error of the change that asked.
std::expected<void, std::string> ensure_device_runner(DeviceManager& manager, LogicalDevice& device,
                                                      std::string_view port, const SharedSink& sink,
                                                      const RunnerTiming& timing = {},
                                                      const platform::ThreadStart& start = {});

// After plugins were added, removed, enabled or disabled: stops every runner (without the table
// lock), then asks every device whether it needs one, so that all effects are created anew.
void restart_runners_after_reload(DeviceManager& manager, const SharedSink& sink);

// Stops every runner (taken out under the table lock, all told to stop at once, then joined
// without it); at shutdown.
void stop_all_device_runners(DeviceManager& manager);

// The lighting engine behind the device manager: real runners (their threads started through
// `start`, none: the system's), the device views and the linked sync of newly connected devices.
std::shared_ptr<LightingServices> make_engine_lighting_services(RunnerTiming timing = {},
                                                                platform::ThreadStart start = {});

}  // namespace velkora::manager::engine
