#pragma once
// Turning a probed serial port or HID interface into a device driven by a controller plugin. The
// enabled controller plugins are tried in registry order; each one whose match section fits the
// candidate gets the device's transport opened (a serial port at the manifest's baud rate and
// time-out, 115200 baud and 200 ms by default; or the HID interface with its sibling interfaces),
// a safe Lua state of its own with `print`, `host.log`, `host.system` (with the permission
// "system:info") and `device`, its entry script run, and `on_validate` and `on_init` called. The
// first plugin that accepts the device and registers an output gives the controller; a refusal
// or a failure (logged at debug level) moves on to the next plugin, and closes what the attempt
// opened.
//
// These calls run on the thread that probes devices, which start-up discovery, `scan_devices` and
// hot-plug wait for: each of them (the entry script, `on_validate`, `on_init`) is ended through
// the Lua state's stop hook once it has run kProbeCallLimit, and the attempt fails with a text
// that names the call and the limit. A transfer inside a host function is not ended early; it
// waits no longer than its own time-out (the manifest's, or the one the script passes to a read).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "manager/device_candidate.hpp"
#include "platform/hid_access.hpp"
#include "platform/hid_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "plugin/controller/plugin_device.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/lua/vm.hpp"
#include "util/clock.hpp"

namespace velkora::plugin::controller {

// How long one call of a probe into a plugin may run.
inline constexpr std::chrono::seconds kProbeCallLimit{5};

struct ControllerServices {
    // Listing the HID interfaces finds the siblings of a probed one; the back-end opens them by
    // their opening paths.
    std::shared_ptr<platform::HidEnumerator> hid_enumerator;
    std::shared_ptr<platform::HidBackend> hid_backend;
    std::shared_ptr<platform::SerialOpener> serial_opener;
    util::Clock clock = util::steady_clock();  // the time between frames, and of a probe's calls
    lua::VmLimits limits;
};

// The machine's back-ends, with the HID interfaces listed by `hid` (the device manager's, so that
// both see the same interface paths).
ControllerServices default_controller_services(std::shared_ptr<platform::HidEnumerator> hid);

enum class AttemptOutcome { created, refused, failed, not_applicable };

struct ControllerAttempt {
    AttemptOutcome outcome = AttemptOutcome::not_applicable;
    std::unique_ptr<PluginDevice> device;  // when created
    std::string error;                     // when failed
};

// One plugin's attempt on the candidate, whatever its match section says (not applicable: the
// protocol is not the candidate's kind).
ControllerAttempt attempt_controller_plugin(const core::ControllerPluginEntry& entry,
                                            const manager::DeviceCandidate& candidate,
                                            const ControllerServices& services);

// The controller of the first enabled, matching plugin that takes the candidate; null when none.
std::unique_ptr<manager::Controller> create_lua_controller(const manager::DeviceCandidate& candidate,
                                                           const core::ControllerRegistry& registry,
                                                           const core::PluginEnabledStates& enabled,
                                                           const ControllerServices& services);

// The device manager's plugin factory: `create_lua_controller` over the current controller
// registry snapshot (held for the whole call) and the controller enabled states.
class LuaControllerFactory final : public manager::ControllerPluginFactory {
public:
    using RegistrySource = std::function<std::shared_ptr<const core::ControllerRegistry>()>;

    explicit LuaControllerFactory(ControllerServices services, RegistrySource registry = &core::controller_registry,
                                  const core::PluginEnabledStates* enabled = &core::controller_enabled_states());
    manager::ControllerCreation create_controller(const manager::DeviceCandidate& candidate) override;

private:
    ControllerServices services_;
    RegistrySource registry_;
    const core::PluginEnabledStates* enabled_;
};

}  // namespace velkora::plugin::controller
