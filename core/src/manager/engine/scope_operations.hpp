#pragma once
// The synchronous operations on one device's effect-settings tree at one scope: brightness,
// screen region, effect parameters, layout flips, nicknames and an output's segment list, plus
// the screen and audio views of a scope. They are the bodies of the WebSocket methods and of the
// extension functions of the same names, and the steps of linked control.
//
// A scope comes from the request's ids: both ids give a segment, the output id alone an output,
// neither the device; a segment id without an output id fails with "Invalid scope: segment_id
// requires output_id" before anything is looked up. Then, under the device table's lock and the
// device's settings lock: "Device not found" for an unknown port, and the scope is normalised (a
// device with one output is that output; the only segment of an output is the output).
//
// None of them saves the device's configuration, publishes an event or touches its runner: the
// callers do, after a success. The error texts are the ones callers hand on unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "manager/device_manager.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager::engine {

using OptionalId = std::optional<std::string>;

// The refusal of effect params that are not a JSON object.
inline constexpr std::string_view kParamsNotObjectError = "Params must be a JSON object";

// Stores the byte as it is (the runner shows 100 and more at full brightness). At an output or a
// segment without an effect of its own: "Brightness is following parent mode at this scope".
std::expected<void, std::string> set_scope_brightness(DeviceManager& manager, std::string_view port,
                                                      const OptionalId& output_id, const OptionalId& segment_id,
                                                      std::uint8_t brightness);

// Stores the region at the scope's node, whether or not it has an effect of its own.
std::expected<void, std::string> set_scope_screen_region(DeviceManager& manager, std::string_view port,
                                                         const OptionalId& output_id, const OptionalId& segment_id,
                                                         const api::ScreenRegion& region);

// Checks the values against the effect in effect at the scope and merges them into that effect's
// stored params at the scope's node; a node that followed its parent selects the parent's effect
// (keeping its selection time) and from then on has it as its own. A failed check changes
// nothing. "Params must be a JSON object", "No active effect in this scope hierarchy", or the
// effect's check message.
std::expected<void, std::string> update_scope_effect_params(DeviceManager& manager, std::string_view port,
                                                            const OptionalId& output_id, const OptionalId& segment_id,
                                                            const nlohmann::json& params);

// Drops the stored params of the scope's own effect, so that it runs with its defaults. "Current
// scope is following parent mode" unless the node exists and has an effect of its own.
std::expected<void, std::string> reset_scope_effect_params(DeviceManager& manager, std::string_view port,
                                                           const OptionalId& output_id, const OptionalId& segment_id);

// Toggles the horizontal (or vertical) flip at the scope, as far as the type allows.
std::expected<void, std::string> flip_scope_layout(DeviceManager& manager, std::string_view port,
                                                   const OptionalId& output_id, const OptionalId& segment_id,
                                                   bool vertical);

// The selected and effective screen index and region; "Scope not found".
std::expected<api::ScreenStateDto, std::string> get_scope_screen_state(DeviceManager& manager, std::string_view port,
                                                                       const OptionalId& output_id,
                                                                       const OptionalId& segment_id);
// The selected and effective audio device index; "Scope not found".
std::expected<api::AudioDeviceStateDto, std::string> get_scope_audio_device_state(DeviceManager& manager,
                                                                                  std::string_view port,
                                                                                  const OptionalId& output_id,
                                                                                  const OptionalId& segment_id);

// Nicknames are trimmed; blank clears; more than 64 characters: "Nickname must be at most 64
// characters" (checked before the device is looked up). The device's own nickname is the
// manager's `set_device_nickname` (manager/inventory.hpp); an output's is set here, the output
// found by its exact id (no normalisation); "Output not found".
std::expected<void, std::string> set_output_nickname(DeviceManager& manager, std::string_view port,
                                                     std::string_view output_id,
                                                     const std::optional<std::string>& nickname);

// Replaces an editable output's segments: the output's LED count becomes the segments' total, the
// layout is checked and installed, and when the total changed the active controller is told the
// new LED count (under its lock, with the table and settings locks held) and a running LED edit
// preview of the output will restore the new count. On any failure the whole tree is put back as
// it was. "Output '<id>' not found", "Output '<id>' is not editable", the layout's messages or
// the controller's error.
std::expected<void, std::string> set_output_segments(DeviceManager& manager, std::string_view port,
                                                     std::string_view output_id,
                                                     std::vector<api::SegmentDefinition> segments);

// Switches power at a normalised scope, on the nodes where power is stored: at the device scope
// every output (and the device node's own flag is cleared; on a device without outputs that flag
// takes the value), at a segmented output every segment (its own flag cleared), else the node
// itself. A flag that changes counts its revision and is stamped with `now` when switched off.
// "Output '<id>' not found", "Segment '<id>' not found". The caller holds the settings lock.
std::expected<void, std::string> set_power_at(DeviceEffectConfig& tree, const Scope& scope, bool off, Instant now);

}  // namespace velkora::manager::engine
