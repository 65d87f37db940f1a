// The effect and scope methods of the UI API: the effect catalogue, and what one device, output
// or segment shows (effect and params, brightness, power, pause, screen and audio sources, layout
// flips, output nicknames and segment lists). Each reads its parameters (the scope first), calls
// one operation of the lighting engine and, when that succeeded, runs the follow-up steps of its
// kind; a failed operation answers its error and runs none of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "api/params.hpp"
#include "api/plugin_dto.hpp"
#include "manager/device_manager.hpp"
#include "manager/engine/scope_operations.hpp"
#include "manager/engine/scope_setters.hpp"
#include "plugin/effect/catalogue.hpp"
#include "server/device_follow_ups.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"

namespace velkora::server {

using api::ScopeParams;
using api::brightness_param;
using api::find_param;
using api::flag_param;
using api::nullable_string_param;
using api::optional_string_param;
using api::read_scope_params;
using api::require_string_param;
using api::unsigned_param;
namespace {

using nlohmann::json;
namespace engine = manager::engine;

// The built-in off effect is never offered for selection.
constexpr std::string_view kTurnOffEffect = "turn_off";

// ---- follow-up steps ------------------------------------------------------------------------------

enum FollowUp : unsigned {
    // Each step has its own bit, so steps combine with `|` and are tested one by one with `&`.
    kSave = 1,
    kSyncScopes = 2,
    kSyncBrightness = 4,
    kDevicesChanged = 8,
};
// Save and sync is 1 | 2 = 3, save and publish is 1 | 8 = 9. Neither contains the other: the first
// does not publish "devices-changed" from here, and the second carries nothing to linked devices.
constexpr unsigned kSaveAndSync = kSave | kSyncScopes;
constexpr unsigned kSaveAndPublish = kSave | kDevicesChanged;

// The shared ending of the methods that change something. The engine operation is an argument, so
// it has already run when this is entered, and `done` holds its result. The order of the steps is
// fixed by the tests below and not by the way the bits were combined: with 9, the device is saved
// and then the event is published.
MethodResult finish(ServerContext& context, const ScopeParams& scope, std::expected<void, std::string> done,
                    unsigned steps) {
    if (!done) return std::unexpected(std::move(done.error()));
    if (steps & kSave) save_device(context, scope.port);
    if (steps & kSyncScopes) sync_linked_scopes(context, scope);
    if (steps & kSyncBrightness) sync_linked_brightness(context, scope);
    if (steps & kDevicesChanged) publish_devices_changed(context);
    return nullptr;
}

// The device itself, for the methods that take only a port.
std::expected<ScopeParams, std::string> read_device_scope(const json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(std::move(port.error()));
    // Output and segment stay empty, which makes the device itself the scope. Bodies written for
    // any scope can so serve the device methods unchanged.
    return ScopeParams{std::move(*port), std::nullopt, std::nullopt};
}

// One output: `port` and `outputId`, both required.
std::expected<ScopeParams, std::string> read_output(const json& params) {
    // The port is checked first, so a request that lacks both values is answered with the error
    // for the port.
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(std::move(port.error()));
    auto output_id = require_string_param(params, "outputId");
    if (!output_id) return std::unexpected(std::move(output_id.error()));
    // The output id is always set in a scope that comes from here; the output methods dereference
    // it on the strength of that.
    return ScopeParams{std::move(*port), std::move(*output_id), std::nullopt};
}

using ScopeBody = MethodResult (*)(ServerContext&, const json&, const ScopeParams&);
using ScopeReader = std::expected<ScopeParams, std::string> (*)(const json&);

// A method whose target is read first, before its own parameters.
template <ScopeReader read>
MethodHandler targeted(ScopeBody body) {
    // Only the body's function pointer is captured, as the reader is part of the type. The scope
    // is a local of this call, so a body may use the reference while it runs but must not keep it.
    return [body](ServerContext& context, const json& params) -> MethodResult {
        auto scope = read(params);
        // A bad target is reported before the body looks at its own parameters, so those errors
        // show up only once the scope is right.
        if (!scope) return std::unexpected(std::move(scope.error()));
        return body(context, params, *scope);
    };
}
// Three ready-made wrappers, one for each way of reading the target. The registration table picks
// one per method, and that choice decides which of the scope's fields the body may rely on.
constexpr auto at_device = targeted<read_device_scope>;
constexpr auto at_scope = targeted<read_scope_params>;
constexpr auto on_output = targeted<read_output>;

// `params` as given (null stays null; the engine decides what it accepts); absent: {}.
json effect_params_of(const json& params) {
    const json* value = find_param(params, "params");
    return value != nullptr ? *value : json::object();
}

// ---- catalogue --------------------------------------------------------------------------------------

MethodResult get_effects(ServerContext&, const json&) {
    // Rebuilds the whole list on each call, from the catalogue as it stands then. Neither the
    // context nor the parameters play a part.
    json out = json::array();
    for (const auto& effect : plugin::effect::list_effects()) {
        if (effect.id == kTurnOffEffect) continue;
        // A borrowed pointer into the effect, used only within this pass of the loop.
        const plugin::core::LocaleList* locales = effect.locales.get();
        // Keeps an absent text absent, instead of looking up a text that was never given. The name
        // is mandatory and therefore goes to the lookup directly.
        const auto localized = [&](const std::optional<std::string>& text) -> std::optional<api::LocalizedText> {
            if (!text) return std::nullopt;
            return plugin::effect::lookup_plugin_text(*text, locales);
        };
        api::EffectDto dto;
        dto.id = effect.id;
        dto.name = plugin::effect::lookup_plugin_text(effect.name, locales);
        dto.description = localized(effect.description);
        dto.group = localized(effect.group);
        dto.icon = effect.icon;
        dto.permissions = effect.permissions;
        // An effect without parameters leaves the list of the record empty; otherwise the
        // parameters keep the order of the catalogue.
        if (effect.params)
            for (const auto& param : *effect.params)
                dto.params.push_back(plugin::effect::effect_param_dto(param, locales));
        out.push_back(api::effect_to_value(dto));
    }
    return out;
}

// ---- at a scope (the three device methods are these at the device itself) ------------------------

MethodResult set_scope_effect(ServerContext& context, const json& params, const ScopeParams& scope) {
    // The effect id is optional here: when it is missing, the engine is called without one and
    // decides what that means for the scope. `set_effect` is the stricter form.
    return finish(context, scope,
                  engine::set_scope_effect(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                           optional_string_param(params, "effectId"), context.broadcaster),
                  kSaveAndSync);
}

// At the device scope, where the effect must be named.
MethodResult set_effect(ServerContext& context, const json& params, const ScopeParams& device) {
    // The value is read only to reject a request without it. The shared function below reads it
    // again from the same parameters, so nothing needs to be passed along.
    if (auto effect_id = require_string_param(params, "effectId"); !effect_id)
        return std::unexpected(std::move(effect_id.error()));
    return set_scope_effect(context, params, device);
}

MethodResult update_scope_effect_params(ServerContext& context, const json& params, const ScopeParams& scope) {
    // The parameters go to the engine as raw JSON, and any objection it has comes back as the
    // error that `finish` answers with.
    return finish(context, scope,
                  engine::update_scope_effect_params(*context.manager, scope.port, scope.output_id,
                                                     scope.segment_id, effect_params_of(params)),
                  kSaveAndSync);
}

MethodResult reset_scope_effect_params(ServerContext& context, const json&, const ScopeParams& scope) {
    // Needs nothing beyond the scope, so the request's other parameters are ignored.
    return finish(context, scope,
                  engine::reset_scope_effect_params(*context.manager, scope.port, scope.output_id, scope.segment_id),
                  kSaveAndSync);
}

std::expected<std::uint8_t, std::string> read_brightness(const json& params) {
    // The reader yields an optional, so a value it does not accept is answered with the same text
    // as one that is absent. A brightness of 0 is a value like any other, because the test is for
    // presence and not for zero.
    const auto brightness = brightness_param(params);
    if (!brightness) return std::unexpected(std::string("Missing brightness"));
    return *brightness;
}

MethodResult set_scope_brightness(ServerContext& context, const json& params, const ScopeParams& scope) {
    auto brightness = read_brightness(params);
    if (!brightness) return std::unexpected(std::move(brightness.error()));
    // Uses its own pair of steps, 1 | 4 = 5, and not the usual save and sync: with linked control
    // on, the other devices take over just the brightness and keep their effects.
    return finish(context, scope,
                  engine::set_scope_brightness(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                               *brightness),
                  kSave | kSyncBrightness);
}

MethodResult set_scope_power(ServerContext& context, const json& params, const ScopeParams& scope) {
    // Power is published and not synced, so switching one scope does not switch the linked devices
    // through the follow-up steps.
    return finish(context, scope,
                  engine::set_scope_power(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                          flag_param(params, "off"), context.broadcaster),
                  kSaveAndPublish);
}

MethodResult set_scope_mode_paused(ServerContext& context, const json& params, const ScopeParams& scope) {
    // The pause counts as part of what the scope shows, so it is saved and carried to linked
    // devices like an effect. The broadcaster goes to the engine, as no "devices-changed" step
    // follows here.
    return finish(context, scope,
                  engine::set_scope_mode_paused(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                                flag_param(params, "paused"), context.broadcaster),
                  kSaveAndSync);
}

// The screen or audio device state of the scope, as its JSON record.
template <auto get_state, auto to_value>
MethodResult scope_state(ServerContext& context, const json&, const ScopeParams& scope) {
    // Getter and converter are template arguments, so each pair yields a plain function that fits
    // `ScopeBody`, which a capturing lambda would not. It only reads, and so bypasses `finish`:
    // there is nothing to save, sync or publish.
    auto state = get_state(*context.manager, scope.port, scope.output_id, scope.segment_id);
    if (!state) return std::unexpected(std::move(state.error()));
    return to_value(*state);
}

// An index of 1 reaches the engine as 1, while the string "1", the number -1 or a missing value
// arrives as no index at all. Such input is therefore never answered with a parameter error.
MethodResult set_scope_screen_index(ServerContext& context, const json& params, const ScopeParams& scope) {
    // Anything but an unsigned integer drops the scope's own display.
    return finish(context, scope,
                  engine::set_scope_screen_index(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                                 unsigned_param(params, "screenIndex"), context.broadcaster),
                  kSaveAndSync);
}

MethodResult set_scope_screen_region(ServerContext& context, const json& params, const ScopeParams& scope) {
    const json* value = find_param(params, "region");
    // Unlike the display index, the region has to be present; leaving it out is an error and not a
    // way to clear it.
    if (value == nullptr) return std::unexpected(std::string("Missing param: region"));
    // Parsed in full before the engine is called, so a malformed region leaves the scope as it
    // was.
    auto region = api::screen_region_from_value(*value);
    if (!region) return std::unexpected("Invalid region: " + region.error());
    auto done = engine::set_scope_screen_region(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                                *region);
    // This setter takes no broadcaster, unlike the one for the display index, and the runner is
    // refreshed here as a separate step. It happens only after a successful change and before the
    // save. Its result is ignored, because the region is already set and the answer should say so.
    if (done) (void)manager::refresh_runner_state(*context.manager, scope.port, context.broadcaster);
    // `done` still holds the engine's result, so a rejected region is answered as an error and
    // runs no follow-up step.
    return finish(context, scope, std::move(done), kSaveAndSync);
}

// Works like the display index: what is not an unsigned integer is passed on as no index, and the
// engine receives the broadcaster.
MethodResult set_scope_audio_device_index(ServerContext& context, const json& params, const ScopeParams& scope) {
    return finish(context, scope,
                  engine::set_scope_audio_device_index(*context.manager, scope.port, scope.output_id,
                                                       scope.segment_id, unsigned_param(params, "audioDeviceIndex"),
                                                       context.broadcaster),
                  kSaveAndSync);
}

MethodResult flip_scope_layout(ServerContext& context, const json& params, const ScopeParams& scope) {
    auto axis = require_string_param(params, "axis");
    if (!axis) return std::unexpected(std::move(axis.error()));
    // The axis is reduced to a single flag below, true for "vertical". Without this test any other
    // word, "Vertical" included, would count as horizontal.
    if (*axis != "horizontal" && *axis != "vertical") return std::unexpected("Invalid axis: " + *axis);
    return finish(context, scope,
                  engine::flip_scope_layout(*context.manager, scope.port, scope.output_id, scope.segment_id,
                                            *axis == "vertical"),
                  kSaveAndPublish);
}

// ---- on one output ------------------------------------------------------------------------------

MethodResult set_output_nickname(ServerContext& context, const json& params, const ScopeParams& output) {
    // Null is accepted as a value of its own and handed to the engine; a value of the wrong type
    // stops the call before anything is changed.
    auto nickname = nullable_string_param(params, "nickname", "Invalid param: nickname");
    if (!nickname) return std::unexpected(std::move(nickname.error()));
    // The output id is dereferenced without a test, so this body must stay registered through
    // `on_output`, whose reader has filled it in.
    return finish(context, output,
                  engine::set_output_nickname(*context.manager, output.port, *output.output_id, *nickname),
                  kSaveAndPublish);
}

MethodResult set_output_segments(ServerContext& context, const json& params, const ScopeParams& output) {
    // Stays empty when "segments" is absent, so leaving the parameter out has the same effect as
    // sending an empty list. A value that is present but can't be read is an error, and the engine
    // is not called.
    std::vector<api::SegmentDefinition> segments;
    if (const json* value = find_param(params, "segments"); value != nullptr) {
        auto read = api::segment_definitions_from_value(*value);
        if (!read) return std::unexpected("Invalid segments: " + read.error());
        segments = std::move(*read);
    }
    // The list is moved into the engine, as it is not needed here afterwards. The output id is
    // again present because of `on_output`.
    return finish(context, output,
                  engine::set_output_segments(*context.manager, output.port, *output.output_id, std::move(segments)),
                  kSaveAndPublish);
}

// Several bodies appear twice, under a device name and a scope name. "set_brightness" and
// "set_scope_brightness" run the same code, but the first reads just the port and so ignores an
// "outputId" in the request. "set_effect" has a body of its own because it insists on the effect
// id. The wrapper must suit the body: one that dereferences the output id belongs under
// `on_output`. "get_effects" has no target and is entered without a wrapper.
const MethodRegistration effect_methods(MethodSet::core, {
    {"get_effects", get_effects},
    {"set_effect", at_device(set_effect)},
    {"update_effect_params", at_device(update_scope_effect_params)},
    {"set_brightness", at_device(set_scope_brightness)},
    {"set_scope_effect", at_scope(set_scope_effect)},
    {"update_scope_effect_params", at_scope(update_scope_effect_params)},
    {"reset_scope_effect_params", at_scope(reset_scope_effect_params)},
    {"set_scope_brightness", at_scope(set_scope_brightness)},
    {"set_scope_power", at_scope(set_scope_power)},
    {"set_scope_mode_paused", at_scope(set_scope_mode_paused)},
    {"get_scope_screen_state",
     at_scope(scope_state<&engine::get_scope_screen_state, &api::screen_state_to_value>)},
    {"set_scope_screen_index", at_scope(set_scope_screen_index)},
    {"set_scope_screen_region", at_scope(set_scope_screen_region)},
    {"get_scope_audio_device_index",
     at_scope(scope_state<&engine::get_scope_audio_device_state, &api::audio_device_state_to_value>)},
    {"set_scope_audio_device_index", at_scope(set_scope_audio_device_index)},
    {"flip_scope_layout", at_scope(flip_scope_layout)},
    {"set_output_nickname", on_output(set_output_nickname)},
    {"set_output_segments", on_output(set_output_segments)},
});

}  // namespace
}  // namespace velkora::server
