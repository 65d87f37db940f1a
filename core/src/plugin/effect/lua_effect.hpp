#pragma once
// Effect plugins as the lighting engine runs them: every instance owns a safe Lua state of its
// own with the globals `print`, `host` (`log`, `hsv_to_rgb`) and, as the manifest's permissions
// allow, `screen`, `audio` and `media`; the module table of its entry script with the callbacks
// `on_init`, `on_tick(t, buffer, width, height)`, `on_params(params)` and `on_shutdown`; and one
// colour buffer that each tick binds to the engine's frame.
//
// A tick whose `on_tick` fails gives a black frame, and `on_tick` is called again at the next one;
// the warnings are bounded per instance: the first failure and each of its first 8 distinct error
// texts are logged at once, other failures about once a minute of its running time, with the
// count of those not logged in between ("unlogged_failure_count"). A call made by a device
// runner is ended only when it is hung: once its unit's effect is replaced or stopped (or its
// runner stops) and it runs on for the grace of the runner's watch past that moment; the instance
// is stalled from then on. `on_shutdown` runs when the instance is dropped and is ended after
// kEffectShutdownLimit ("lua effect on_shutdown did not return"). The reserved parameters
// "__screen_index", "__screen_region" and "__audio_device_index" select the instance's display,
// region and audio device and never reach `on_params`. An instance with "screen:capture" is
// ready once `screen.capture` has returned a frame; others are always ready.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "manager/effect.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/lua/vm.hpp"

namespace velkora::plugin::effect {

// Builds an instance of the plugin (entry script run, `on_init` called), not yet resized or
// given params; the error is the text of what failed.
manager::EffectResult create_lua_effect(const core::EffectPluginEntry& entry, const lua::VmLimits& limits = {});

// The plugin effect factory of the core: the enabled effect plugin of the id, built with
// `create_lua_effect`. Errors: "Effect '<id>' not found", "Effect plugin '<id>' is disabled".
manager::EffectResult instantiate_plugin_effect(std::string_view effect_id);

}  // namespace velkora::plugin::effect
