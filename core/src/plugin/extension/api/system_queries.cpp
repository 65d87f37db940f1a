/*
 * Lets extension scripts publish notification events and query effects, displays, audio devices,
 * the media session and system state. Four registrars pass a builder to `protected_build`, and the
 * builder sets C functions as fields of the `ext` table. A function called by a script reads its
 * arguments first, then does its work in a lambda under `call_host`, whose last argument pushes
 * the outcome. Query results are built as JSON before they become Lua values. The notification
 * functions share one copy of the host context and the system state functions one copy of the
 * permission list, both held as closure upvalues; the effect and media functions carry no state.
 */
#include "plugin/extension/api/system_queries.hpp"

#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "api/event_sink.hpp"
#include "json/record.hpp"
#include "plugin/effect/catalogue.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/lua_support.hpp"
#include "resource/audio/audio_capture_manager.hpp"
#include "resource/effect_services.hpp"
#include "resource/media/media_cache.hpp"
#include "resource/screen/screen_capture.hpp"
#include "resource/system_state.hpp"

namespace velkora::plugin::extension::api {

namespace {

// ---- notifications ----------------------------------------------------------------------------------

::velkora::api::EventSink* sink_of(lua_State* L) { return shared_upvalue<ExtensionHostContext>(L).event_sink.get(); }

// Publishes the event that `build` makes; a notification nobody hears is lost without error.
template <class Build>
int publish(lua_State* L, const char* event, Build build) {
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            // `build` runs only when there is a sink, so no JSON is made for an event that has
            // nowhere to go. The result of `emit` is dropped on purpose: the script sees success
            // either way.
            if (auto* sink = sink_of(L)) (void)sink->emit(event, build());
            return {};
        },
        push_nothing);
}

// Copies the viewed bytes, so that the JSON event owns its text and does not depend on the
// argument's memory.
std::string text_of(std::string_view view) { return std::string(view); }

int l_notify(lua_State* L) {
    // The arguments stay views until `build` runs. A `string_view` has no destructor, so a Lua
    // error raised while a later argument is read leaves no cleanup undone.
    const std::string_view title = arg_bytes(L, 1);
    const std::string_view description = arg_bytes(L, 2);
    const std::string_view level = opt_bytes(L, 3).value_or("info");
    return publish(L, "notification", [&] {
        return nlohmann::json{{"type", "oneshot"},
                              {"title", text_of(title)},
                              {"description", text_of(description)},
                              {"level", text_of(level)}};
    });
}

// Arguments past the description are ignored: a persistent notification is always "info".
int l_notify_persistent(lua_State* L) {
    const std::string_view id = arg_bytes(L, 1);
    const std::string_view title = arg_bytes(L, 2);
    const std::string_view description = arg_bytes(L, 3);
    return publish(L, "notification", [&] {
        return nlohmann::json{{"type", "persistent"},
                              {"id", text_of(id)},
                              {"title", text_of(title)},
                              {"description", text_of(description)},
                              {"level", "info"}};
    });
}

int l_dismiss_persistent(lua_State* L) {
    const std::string_view id = arg_bytes(L, 1);
    // The event carries the id alone, under the same key that `l_notify_persistent` sends it with.
    return publish(L, "notification-dismiss", [&] { return nlohmann::json{{"id", text_of(id)}}; });
}

// `data` points to the `shared_ptr` made in `register_notification_api`; the cast from `void*` is
// unchecked, so the two types must be changed together.
void build_notifications(lua_State* L, void* data) {
    constexpr int ext = 1;
    push_shared(L, static_cast<const std::shared_ptr<ExtensionHostContext>*>(data));
    // Taken as an absolute index, so it still names the shared context while closures are pushed
    // above it. The three closures use this one object, which `sink_of` reads back.
    const int shared = lua_gettop(L);
    set_closure(L, ext, "notify", &l_notify, shared);
    set_closure(L, ext, "notify_persistent", &l_notify_persistent, shared);
    set_closure(L, ext, "dismiss_persistent", &l_dismiss_persistent, shared);
}

// ---- effects, displays and audio devices ------------------------------------------------------------

using JsonResult = std::expected<nlohmann::json, std::string>;

JsonResult effects_json() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& effect : effect::list_effects()) {
        // Borrowed from `effect`, so it may be used only within this iteration.
        const core::LocaleList* locales = effect.locales.get();
        nlohmann::json entry = {{"id", effect.id}, {"name", effect::localized_text_json(effect.name, locales)}};
        // Description, group and icon are optional: an effect without one gets no such key, rather
        // than a null.
        if (effect.description) entry["description"] = effect::localized_text_json(*effect.description, locales);
        if (effect.group) entry["group"] = effect::localized_text_json(*effect.group, locales);
        if (effect.icon) entry["icon"] = *effect.icon;
        out.push_back(std::move(entry));
    }
    return out;
}

int l_get_effects(lua_State* L) { return call_host(L, [] { return effects_json(); }, push_json_result); }

int l_get_effect_params(lua_State* L) {
    const std::string_view effect_id = arg_bytes(L, 1);
    return call_host(
        L,
        [&]() -> JsonResult {
            // An effect the catalogue does not know has no parameters.
            auto params = effect::param_descriptor_json(effect_id);
            return params ? nlohmann::json(*params) : nlohmann::json::array();
        },
        push_json_result);
}

int l_get_displays(lua_State* L) {
    return call_host(
        L,
        []() -> JsonResult {
            auto displays = resource::screen_service()->enumerate_displays();
            // A failed enumeration is passed on as an error with its own text, not turned into an
            // empty list.
            if (!displays) return std::unexpected(std::move(displays.error()));
            return resource::screen::displays_to_value(*displays);
        },
        push_json_result);
}

int l_get_audio_devices(lua_State* L) {
    return call_host(
        L, []() -> JsonResult { return json::to_value(resource::audio::list_audio_devices()); }, push_json_result);
}

// These functions read no upvalue, so they are plain C functions and `data` is unused.
// `lua_setfield` pops the function it stores, which leaves the stack level after each pass.
void build_effects(lua_State* L, void*) {
    constexpr int ext = 1;
    const std::pair<const char*, lua_CFunction> functions[] = {{"get_effects", &l_get_effects},
                                                               {"get_effect_params", &l_get_effect_params},
                                                               {"get_displays", &l_get_displays},
                                                               {"get_audio_devices", &l_get_audio_devices}};
    for (const auto& [name, function] : functions) {
        lua_pushcfunction(L, function);
        lua_setfield(L, ext, name);
    }
}

// ---- media ------------------------------------------------------------------------------------------

int l_get_media_session(lua_State* L) {
    const auto size = opt_integer(L, 1);
    return call_host(
        L,
        [&]() -> JsonResult {
            // 0, a negative size and none all mean the default bound.
            const bool bounded = size && *size > 0;
            // The clamp comes before the narrowing cast: 5000000000 becomes 4294967295, where the
            // cast alone would wrap it to 705032704. A size of -5 or 0 leaves `bounded` false and
            // passes 0.
            const auto bound = bounded ? static_cast<std::uint32_t>(std::min<std::int64_t>(
                                             *size, std::numeric_limits<std::uint32_t>::max()))
                                       : 0u;
            auto snapshot = resource::media::media_session_snapshot(bounded, bound);
            // Having no session is an ordinary result, a null JSON value, and not an error.
            if (!snapshot) return nlohmann::json();
            return json::to_value(*snapshot);
        },
        push_json_result);
}

void build_media(lua_State* L, void*) {
    constexpr int ext = 1;
    lua_pushcfunction(L, &l_get_media_session);
    // Each `lua_setfield` pops one value, so the function is duplicated first: the copy goes to
    // the first name and the original to the second.
    lua_pushvalue(L, -1);
    lua_setfield(L, ext, "get_media_session");
    lua_setfield(L, ext, "get_current_media");
}

// ---- system state -----------------------------------------------------------------------------------

struct TopicRow {
    std::string_view id;
    std::string_view permission;
};
// Both system state functions work from this table. A new row is listed as soon as its permission
// is held, but `get_system_state` also needs `resource::system_state_snapshot` to deliver a value
// for its id.
constexpr std::array<TopicRow, 2> kTopics{{{"process", runtime::kSystemProcessPermission},
                                           {"window_focus", runtime::kWindowFocusPermission}}};

// Valid only in closures set by `build_system_state`, whose upvalue is a permission list; the
// notification closures hold a host context instead.
const runtime::PermissionList& permissions_of(lua_State* L) { return shared_upvalue<runtime::PermissionList>(L); }

int l_list_system_state_topics(lua_State* L) {
    const auto& permissions = permissions_of(L);
    return call_host(
        L,
        [&]() -> JsonResult {
            nlohmann::json out = nlohmann::json::array();
            // Topics without their permission are left out silently. With only the `window_focus`
            // permission the result has one entry, and with neither it is an empty array.
            for (const auto& row : kTopics)
                if (runtime::has_permission(permissions, row.permission))
                    out.push_back({{"id", row.id}, {"permission", row.permission}, {"supported", true}});
            return out;
        },
        push_json_result);
}

// The snapshot's Lua form is left on the stack by the work itself, so that a failed conversion
// can name the topic.
int push_converted(lua_State*) { return 1; }

int l_get_system_state(lua_State* L) {
    const std::string_view topic = arg_bytes(L, 1);
    const auto& permissions = permissions_of(L);
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            // The order of the checks matters: an unknown topic has no row to take a permission
            // from, and the permission is tested before any snapshot is taken.
            const auto row = std::find_if(kTopics.begin(), kTopics.end(), [&](const TopicRow& r) { return r.id == topic; });
            if (row == kTopics.end()) return std::unexpected(fmt::format("unknown system state topic '{}'", topic));
            if (!runtime::has_permission(permissions, row->permission))
                return std::unexpected(
                    fmt::format("missing permission '{}' for system state topic '{}'", row->permission, topic));
            auto snapshot = resource::system_state_snapshot(topic);
            // On success the converted value must stay on top of the stack, because
            // `push_converted` returns 1 without pushing anything. A missing snapshot and a failed
            // conversion give the same message.
            if (!snapshot || !json_to_lua(L, *snapshot))
                return std::unexpected(fmt::format("failed to serialize system state topic '{}'", topic));
            return {};
        },
        push_converted);
}

void build_system_state(lua_State* L, void* data) {
    constexpr int ext = 1;
    push_shared(L, static_cast<const std::shared_ptr<runtime::PermissionList>*>(data));
    const int shared = lua_gettop(L);
    set_closure(L, ext, "list_system_state_topics", &l_list_system_state_topics, shared);
    set_closure(L, ext, "get_system_state", &l_get_system_state, shared);
}

}  // namespace

std::expected<void, std::string> register_notification_api(lua_State* L, int ext_index,
                                                            const ExtensionHostContext& context) {
    // The closures outlive this call, so they share ownership of a copy instead of referring to
    // the caller's object. Fields the caller reassigns later are not seen by them.
    auto shared = std::make_shared<ExtensionHostContext>(context);
    return protected_build(L, ext_index, &build_notifications, &shared);
}

std::expected<void, std::string> register_effect_api(lua_State* L, int ext_index) {
    return protected_build(L, ext_index, &build_effects, nullptr);
}

// Checks no permission itself; the caller decides whether an extension gets the media functions.
std::expected<void, std::string> register_media_api(lua_State* L, int ext_index) {
    return protected_build(L, ext_index, &build_media, nullptr);
}

std::expected<void, std::string> register_system_state_api(lua_State* L, int ext_index,
                                                            const runtime::PermissionList& permissions) {
    // The list is copied at registration, and later calls test against that copy, so a change to
    // the caller's list afterwards has no effect here.
    auto shared = std::make_shared<runtime::PermissionList>(permissions);
    return protected_build(L, ext_index, &build_system_state, &shared);
}

}  // namespace velkora::plugin::extension::api
