/*
 * Turns device views, plugin registries and candidate interfaces into the JSON properties of usage
 * events. A small set of tolerant readers (`member`, `text_of`, `nested`, `value_of`) sits
 * underneath, so a missing or wrongly typed field of a device view becomes a default instead of an
 * exception. `device_summary` joins those reads for both the connection event and the session
 * summary. The only state kept between calls is the set of interface keys already reported, which
 * a mutex guards.
 */
#include "telemetry/events.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "api/version.hpp"
#include "platform/process_info.hpp"
#include "plugin/core/dirs.hpp"
#include "telemetry/client.hpp"
#include "telemetry/telemetry.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;

// The pointer refers into `object`, so it is valid only while that object lives unchanged. A key
// holding JSON null still gives a non-null pointer, which is why callers test the type as well.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The type is tested first because `get<std::string>()` throws on a number or null. An absent text
// and an empty one look the same to the caller.
std::string text_of(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The value may be something other than an object, such as null; passing it on to `member` is
// fine, as that returns nullptr for it.
const json& nested(const json& object, std::string_view key) {
    // Static because the function returns a reference; a plain local would dangle.
    static const json empty = json::object();
    const json* value = member(object, key);
    return value != nullptr ? *value : empty;
}

// Reads a flag or a non-negative integer, chosen at compile time by T. The flag branch takes JSON
// booleans only, so the number 1 gives the fallback, not true.
template <class T>
T value_of(const json& object, std::string_view key, T fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return value->is_boolean() ? value->get<bool>() : fallback;
    } else {
        // The library stores an integer as signed or unsigned depending on how the value was made,
        // so both kinds are accepted. -1 and 2.5 give the fallback; without the sign test, -1
        // would wrap to a huge count.
        const bool non_negative = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
        return non_negative ? value->get<T>() : fallback;
    }
}

// Gives an empty array when "outputs" is absent or of another type, so callers can loop and call
// `size()` without checks.
const json& outputs_of(const json& device) {
    static const json none = json::array();
    const json* outputs = member(device, "outputs");
    return outputs != nullptr && outputs->is_array() ? *outputs : none;
}

// An output without a usable "leds_count" adds 0: outputs of 30, 60 and none total 90.
std::uint64_t led_count(const json& device) {
    std::uint64_t total = 0;
    for (const auto& output : outputs_of(device)) total += value_of<std::uint64_t>(output, "leds_count", 0);
    return total;
}

// The device-level effect in force, if any.
std::optional<std::string> device_effect(const json& device) {
    const json* effect = member(nested(device, "mode"), "effective_effect_id");
    // A null id means no effect, but an empty string is still returned as one.
    if (effect == nullptr || !effect->is_string()) return std::nullopt;
    return effect->get<std::string>();
}

// Pads to four digits, so 10 becomes "000a". The buffer holds four digits and the terminator,
// which fits the largest 16-bit value, "ffff".
std::string hex4(std::uint16_t value) {
    char out[5];
    std::snprintf(out, sizeof out, "%04x", static_cast<unsigned>(value));
    return out;
}

// What a device's connection event and its entry in the session summary both tell of it.
json device_summary(const json& device, std::uint64_t leds, const std::optional<std::string>& effect) {
    // The LED count and the effect come from the caller, because the session summary also needs
    // them for its totals. An absent brightness is sent as 0, just like a real 0.
    return {{"device_id_hash", short_hash(text_of(device, "id"))},
            {"manufacturer", text_of(device, "manufacturer")},
            {"model", text_of(device, "model")},
            {"device_type", text_of(device, "device_type")},
            {"controller_id", text_of(device, "active_controller_id")},
            {"output_count", outputs_of(device).size()},
            {"total_led_count", leds},
            {"current_effect", effect.value_or("none")},
            {"brightness", value_of<std::uint64_t>(nested(device, "brightness"), "effective_value", 0)},
            {"is_powered_off", value_of<bool>(nested(device, "power"), "effective_is_off", false)}};
}

// Must be held for every access to `g_reported`.
std::mutex g_reported_mutex;
// Holds the results of `unknown_device_key`; it grows until `clear_reported_unknown_devices`
// empties it.
std::set<std::string> g_reported;

}  // namespace

// The same digest names the plugins' folders.
std::string short_hash(std::string_view text) { return plugin::core::sha256_hex(text); }

// The hash is sent as passed; the caller has to hash the directory beforehand.
json app_started_properties(std::string_view config_dir_hash) {
    return {{"os", "linux"},
            {"arch", platform::machine_info().machine},
            {"app_version", api::kCoreVersion},
            {"config_dir_hash", config_dir_hash}};
}

json app_shutdown_properties(std::uint64_t session_duration_secs) {
    return {{"session_duration_secs", session_duration_secs}};
}

json device_connected_properties(const json& device) {
    // One entry per output, in order and with "" where the type is missing, so its length equals
    // "output_count".
    json types = json::array();
    for (const auto& output : outputs_of(device)) types.push_back(text_of(output, "output_type"));
    json properties = device_summary(device, led_count(device), device_effect(device));
    properties["output_types"] = std::move(types);
    return properties;
}

json device_disconnected_properties(std::string_view device_id) {
    return {{"device_id_hash", short_hash(device_id)}};
}

// Takes the id already hashed, unlike `device_disconnected_properties`, which hashes it itself.
json effect_usage_duration_properties(std::string_view device_id_hash, std::string_view effect_id,
                                      std::uint64_t duration_secs, std::string_view scope, std::string_view end_reason) {
    return {{"device_id_hash", device_id_hash},
            {"effect_id", effect_id},
            {"duration_secs", duration_secs},
            {"scope", scope},
            {"end_reason", end_reason}};
}

json ws_client_connected_properties(std::string_view executable_name) {
    return {{"configured_frontend_executable_name", executable_name}};
}

// Reads the sizes of the global registries here, so that the other overload depends on its
// arguments alone.
json session_summary_properties(const std::vector<json>& devices, bool linked_control) {
    return session_summary_properties(devices, linked_control,
                                      PluginCounts{plugin::core::effect_registry()->entries.size(),
                                                   plugin::core::controller_registry()->entries.size(),
                                                   plugin::core::extension_registry()->entries.size()});
}

json session_summary_properties(const std::vector<json>& devices, bool linked_control, const PluginCounts& plugins) {
    // Sorted and free of duplicates, while `effects_in_order` keeps one item per device with an
    // effect. Three devices running "wave", "wave" and "aura" give a unique count of 2 and an
    // ordered list of three.
    std::set<std::string> unique_effects;
    std::set<std::string> types;
    json entries = json::array();
    json models = json::array();
    json effects_in_order = json::array();
    std::uint64_t total_leds = 0;
    for (const auto& device : devices) {
        const auto effect = device_effect(device);
        if (effect) {
            unique_effects.insert(*effect);
            effects_in_order.push_back(*effect);
        }
        const std::uint64_t leds = led_count(device);
        total_leds += leds;
        types.insert(text_of(device, "device_type"));
        models.push_back(text_of(device, "manufacturer") + " " + text_of(device, "model"));
        json entry = device_summary(device, leds, effect);
        entry["is_paused"] = value_of<bool>(nested(device, "mode"), "effective_is_paused", false);
        entries.push_back(std::move(entry));
    }
    // Built before the result because it is moved into it. Its "active_effects" may repeat an
    // effect; the outer field of the same name comes from the set and does not.
    json set = {{"device_count", devices.size()},
                {"total_led_count", total_leds},
                {"device_types", types},
                {"device_models", std::move(models)},
                {"active_effects", std::move(effects_in_order)},
                {"unique_effect_count", unique_effects.size()},
                {"linked_control", linked_control}};
    return {{"total_devices", devices.size()},
            {"unique_effects_active", unique_effects.size()},
            {"active_effects", unique_effects},
            {"devices", std::move(entries)},
            {"installed_effect_count", plugins.effects},
            {"installed_controller_count", plugins.controllers},
            {"installed_extension_count", plugins.extensions},
            {"linked_control", linked_control},
            {"$set", std::move(set)}};
}

json plugin_inventory_properties(const plugin::core::EffectRegistry& effects,
                                 const plugin::core::ControllerRegistry& controllers,
                                 const plugin::core::ExtensionRegistry& extensions) {
    json list = json::array();
    // Generic because the three registries are different types that share the shape of their
    // entries. In the joined list, "type" tells which registry a plugin came from.
    auto add = [&list](const auto& registry, std::string_view type) {
        for (const auto& entry : registry.entries)
            list.push_back({{"id", entry.meta.id},
                            {"type", type},
                            {"version", entry.meta.version},
                            {"publisher", entry.meta.publisher}});
    };
    add(effects, "effect");
    add(controllers, "controller");
    add(extensions, "extension");
    return {{"plugins", std::move(list)},
            {"effect_count", effects.entries.size()},
            {"controller_count", controllers.entries.size()},
            {"extension_count", extensions.entries.size()}};
}

void report_plugin_inventory() {
    // Each registry is fetched once, so the list and the counts of one event agree.
    const auto effects = plugin::core::effect_registry();
    const auto controllers = plugin::core::controller_registry();
    const auto extensions = plugin::core::extension_registry();
    track_event("plugin_inventory", plugin_inventory_properties(*effects, *controllers, *extensions));
}

std::string unknown_device_key(const manager::DeviceCandidate& candidate) {
    return std::visit(
        [&candidate](const auto& c) {
            // The visitor is compiled once per candidate type; whatever is not a `HidCandidate` is
            // labelled serial.
            const bool hid = std::is_same_v<std::decay_t<decltype(c)>, manager::HidCandidate>;
            const std::optional<std::uint16_t> vendor_id = c.vendor_id;
            const std::optional<std::uint16_t> product_id = c.product_id;
            // Vendor 0x1b1c, product 0x0c10 and interface 2 end the key with ":1b1c:0c10:2". As
            // the location is part of it, the same product at another location is reported
            // separately.
            return std::string(hid ? "hid:" : "serial:") + short_hash(manager::candidate_location(candidate)) + ":" +
                   hex4(vendor_id.value_or(0)) + ":" + hex4(product_id.value_or(0)) + ":" +
                   (c.interface_number ? std::to_string(static_cast<std::int32_t>(*c.interface_number)) : "-1");
        },
        candidate);
}

json unknown_device_properties(const manager::DeviceCandidate& candidate, std::string_view reason) {
    // Absent values stay JSON null here, whereas the key replaces them with 0000 or -1.
    auto optional_json = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    auto id_text = [](std::optional<std::uint16_t> id) { return id ? json("0x" + hex4(*id)) : json(nullptr); };
    return std::visit(
        [&](const auto& c) {
            const bool hid = std::is_same_v<std::decay_t<decltype(c)>, manager::HidCandidate>;
            return json{{"transport", hid ? "hid" : "serial"},
                        {"candidate_id_hash", short_hash(manager::candidate_location(candidate))},
                        {"vid", id_text(c.vendor_id)},
                        {"pid", id_text(c.product_id)},
                        {"reason", reason},
                        {"interface_number",
                         c.interface_number ? json(static_cast<std::int32_t>(*c.interface_number)) : json(nullptr)},
                        {"manufacturer_string", optional_json(c.manufacturer)},
                        {"product_string", optional_json(c.product)}};
        },
        candidate);
}

void report_unknown_device(const manager::DeviceCandidate& candidate, std::string_view reason) {
    // Tested before the key is stored, so an interface seen while telemetry is off can still be
    // reported later.
    if (!telemetry_enabled()) return;
    std::string key = unknown_device_key(candidate);
    {
        std::lock_guard lock(g_reported_mutex);
        // `insert` tells in one locked step whether the key is new, so of two threads with the
        // same key only one goes on. The lock ends here, before the event is built and queued.
        if (!g_reported.insert(std::move(key)).second) return;
    }
    auto properties = unknown_device_properties(candidate, reason);
    // Asked again because telemetry may have been switched off meanwhile. The key then stays
    // remembered although nothing was queued.
    if (telemetry_enabled())
        enqueue_telemetry_event(TelemetryEvent{"unknown_device_report", merge_common_properties(std::move(properties)), false});
}

void clear_reported_unknown_devices() {
    // The same mutex as in `report_unknown_device`, so clearing may overlap with reports from
    // other threads.
    std::lock_guard lock(g_reported_mutex);
    g_reported.clear();
}

}  // namespace velkora::telemetry
