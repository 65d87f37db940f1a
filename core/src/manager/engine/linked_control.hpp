#pragma once
// Linked control: while the manager's linked-control switch is on, every device shows the same
// lighting. After a change at some scope of one device its effective settings are copied to every
// device at the device scope (the source device included); a brightness change is copied alone;
// a newly connected device takes over the settings of one that is already there. Power is not
// linked.
//
// The callers look at the switch; these functions do not. None reports an error: a missing
// source copies nothing, a device whose effect cannot be set is logged ("failed to sync linked
// effect") and skipped, and failures of the later steps are silent. Every step is a complete
// operation with its own locks, so other requests may interleave between steps and devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/layout.hpp"
#include "manager/device_manager.hpp"
#include "manager/engine/scope_operations.hpp"

namespace velkora::manager::engine {

// The effective settings of one scope: what it shows, whether set there or inherited.
struct LinkedSourceState {
    std::string effect_id;
    std::optional<nlohmann::json> params;  // object
    std::uint8_t brightness = 100;
    bool paused = false;
    std::uint64_t screen_index = 0;
    api::ScreenRegion screen_region;
    std::uint64_t audio_device_index = kDefaultAudioDeviceIndex;
};

// The state of the scope named by the ids as given (not normalised); none for an unknown port,
// output or segment, a segment id without an output id, or a scope without an effective effect.
std::optional<LinkedSourceState> linked_source_state(DeviceManager& manager, std::string_view port,
                                                     const OptionalId& output_id, const OptionalId& segment_id);

// Applies the state at the device scope of each port, in order: power on, the effect, then the
// params (when there are any), brightness, pause, screen index, screen region (and the runner
// brought up to date) and audio device, and saves the device. A port whose effect cannot be set
// gets nothing more and is not saved.
void sync_linked_effect(DeviceManager& manager, const LinkedSourceState& state, const std::vector<std::string>& ports,
                        const SharedSink& sink);

// Copies the source scope's settings to every device (the source included). Publishes nothing.
void sync_linked_scopes(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                        const OptionalId& segment_id, const SharedSink& sink);

// Sets the source scope's effective brightness at the device scope of every device (the source
// included) and saves each device that took it.
void sync_linked_brightness(DeviceManager& manager, std::string_view port, const OptionalId& output_id,
                            const OptionalId& segment_id);

// Brings the new devices in line with the first other device (in table order) that has an
// effective effect at its device scope; nothing when there is none.
void sync_linked_new_device(DeviceManager& manager, const std::vector<std::string>& new_ports,
                            const SharedSink& sink);

}  // namespace velkora::manager::engine
