#pragma once
// The scope setters: power, effect, pause, screen index and audio device index at one scope of a
// device's effect-settings tree, each followed by bringing the device's runner up to date. They
// are the bodies of the WebSocket methods and extension functions of the same names (and of
// `set_effect`, which is `set_scope_effect` at the device scope), and the steps of linked control
// and of switching all devices.
//
// The frame: the scope from the ids ("Invalid scope: segment_id requires output_id" before any
// lock), the device table's lock ("Device not found"), the device's settings lock and the
// normalised scope, the change, then — with the settings lock released and the table lock still
// held — the runner is started or stopped as the device's settings now ask, with the sink that a
// new runner publishes through; an error of that step is the result (the change stays). A failed
// change is returned as it is and the runner is left alone. Nothing is saved or published here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "manager/device_manager.hpp"
#include "manager/engine/scope_operations.hpp"

namespace velkora::manager::engine {

// Switches the scope off or on where its power is stored (see set_power_at).
std::expected<void, std::string> set_scope_power(DeviceManager& manager, std::string_view port,
                                                 const OptionalId& output_id, const OptionalId& segment_id, bool off,
                                                 const SharedSink& sink);

// Selects the effect at the scope, makes every node below follow it and switches the scope on.
// Selecting the effect that is already in effect there keeps its selection time, so it does not
// restart. Without an effect id the scope's own selection is dropped and it follows its parent
// (unpaused). When the effect that was in effect ends, "effect_usage_duration" is reported with
// the end reason "switch". "Effect '<id>' not found" for an effect the catalogue does not know.
std::expected<void, std::string> set_scope_effect(DeviceManager& manager, std::string_view port,
                                                  const OptionalId& output_id, const OptionalId& segment_id,
                                                  const std::optional<std::string>& effect_id, const SharedSink& sink);

// Pauses or resumes the effect in effect, at the node that selects it (the scope or the ancestor
// it follows); with pause mode disabled the flag is always stored false. "No active effect in
// this scope hierarchy".
std::expected<void, std::string> set_scope_mode_paused(DeviceManager& manager, std::string_view port,
                                                       const OptionalId& output_id, const OptionalId& segment_id,
                                                       bool paused, const SharedSink& sink);

// Stores the scope's own display (none: follow the parent's).
std::expected<void, std::string> set_scope_screen_index(DeviceManager& manager, std::string_view port,
                                                        const OptionalId& output_id, const OptionalId& segment_id,
                                                        std::optional<std::uint64_t> screen_index,
                                                        const SharedSink& sink);

// Stores the scope's own audio device (none: follow the parent's).
std::expected<void, std::string> set_scope_audio_device_index(DeviceManager& manager, std::string_view port,
                                                              const OptionalId& output_id,
                                                              const OptionalId& segment_id,
                                                              std::optional<std::uint64_t> audio_device_index,
                                                              const SharedSink& sink);

}  // namespace velkora::manager::engine
