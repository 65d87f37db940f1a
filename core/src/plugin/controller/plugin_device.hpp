#pragma once
// A device driven by a controller plugin, as the core sees it: the `Controller` over the device's
// shared state and the plugin's Lua state. Each frame's `update` stores the colours, padded or
// cut to every output's LED count, and calls the plugin's `on_tick(t)` (t: seconds since the
// previous frame, 0 on the first), which sends them to the hardware through its `device` handle.
// Destroying it calls the plugin's `on_shutdown` first (errors ignored).
//
// Its updates run apart from its other calls (which only read or change the shared state under
// the device lock, never waiting for the plugin), one frame at a time. A frame runs the plugin
// on the caller's thread, and is ended only when it is hung: once the runner whose frame it is
// stops, or the manager releases the device, and the callback runs on for kHungCallGrace of the
// device's clock past that moment (past its start, when it began later), the Lua state's stop
// hook ends it; a slow frame finishes. Destroying the device runs `on_shutdown`, which is ended
// once it has run kControllerShutdownLimit ("controller plugin on_shutdown did not return"), so that
// dropping a device never waits for ever. A frame from any other thread (the black frame that a
// request sends when it gives an output back) has bounds of its own, as no runner's stop reaches
// it: it waits kForeignFrameWait at most for a frame in progress ("Device is busy with a frame
// that has not ended"), and its `on_tick` is ended once it has run kForeignCallLimit of the
// device's clock.
//
// While the device lock is poisoned the accessors answer placeholders ("unknown",
// "core.unknown_controller", "Unknown Controller", Light, no outputs) and `update` and
// `set_output_led_count` fail with "Device mutex poisoned".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/controller.hpp"
#include "manager/runner_calls.hpp"
#include "plugin/controller/device_state.hpp"
#include "plugin/lua/vm.hpp"
#include "util/clock.hpp"

namespace velkora::plugin::controller {

inline constexpr std::chrono::seconds kForeignFrameWait{1};
inline constexpr std::chrono::seconds kForeignCallLimit{5};
// How long `on_shutdown` may run before it is ended: long enough for a last frame to a slow
// device, short enough that dropping the device never waits long.
inline constexpr std::chrono::seconds kControllerShutdownLimit{1};

class PluginDevice final : public manager::Controller {
public:
    // `module_ref`: the registry reference of the plugin's module table in `lua`.
    PluginDevice(std::shared_ptr<lua::PluginLuaVm> lua, int module_ref, SharedDeviceState state,
                 util::Clock clock = util::steady_clock());
    ~PluginDevice() override;
    PluginDevice(const PluginDevice&) = delete;
    PluginDevice& operator=(const PluginDevice&) = delete;

    std::string port() const override;
    std::string device_path() const override;
    std::string manufacturer() const override;
    std::string model() const override;
    std::string description() const override;
    std::string serial_id() const override;
    std::string controller_id() const override;
    std::string controller_name() const override;
    api::DeviceType device_type() const override;
    std::optional<std::string> image_url() const override;
    std::vector<manager::OutputDescriptor> outputs() const override;
    manager::ControllerResult update(const manager::Frame& frame) override;
    manager::ControllerResult set_output_led_count(const std::string& output_id, std::uint64_t count) override;
    std::optional<std::string> release() override;
    std::optional<std::string> owner_plugin_id() const override;
    bool update_runs_apart() const override { return true; }

    const SharedDeviceState& state() const { return state_; }

private:
    // A copy of one text field, or "unknown" while the lock is poisoned.
    std::string text_field(std::string ControllerDeviceFields::*field) const;
    // Any thread: whether the frame in progress is hung (released, or its runner stopped, and
    // its grace gone).
    bool frame_due() const noexcept;

    std::shared_ptr<lua::PluginLuaVm> lua_;
    int module_ref_;
    SharedDeviceState state_;
    util::Clock clock_;
    // Held for a whole `update`: the fields below are the frames' own.
    std::timed_mutex frame_mutex_;
    std::optional<util::SteadyTime> last_update_;
    // Kept from frame to frame so that a steady frame allocates nothing: the outputs' ids and
    // LED counts, and the colour map of the frame before last.
    std::vector<std::pair<std::string, std::uint64_t>> plan_;
    FrameColors spare_;
    // The frame in progress as `frame_due` reads it: when it began, and its runner's flag.
    std::atomic<util::SteadyTime::rep> frame_started_{0};
    std::shared_ptr<const std::atomic<bool>> frame_runner_;
    mutable manager::CallEndMoment frame_stopped_;
    manager::CallEndMoment released_;
};

}  // namespace velkora::plugin::controller
