/*
 * Translates a user-interface request into usage events by looking up its method name in a table
 * of handlers. Handlers made by `device_row` first resolve the request's "port" to a device view
 * and a hashed id, then run their body with both; the others need no device. Bodies read the scope
 * and parameters through `Request` and send one or more events to the host. The table is built on
 * first use and only read afterwards, and the property builders at the end keep no state.
 */
#include "telemetry/feature_events.hpp"

#include <functional>
#include <map>

#include "api/params.hpp"
#include "telemetry/events.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;
using api::find_param;
using api::flag_param;
using api::optional_string_param;

// Accepts a null list so that a lookup result can be passed straight in. The first match wins,
// items without a text id are skipped, and the returned pointer refers into the list. `get_ptr`
// compares without copying each id.
const json* find_by_id(const json* list, std::string_view id) {
    if (list == nullptr || !list->is_array()) return nullptr;
    for (const auto& item : *list) {
        const auto* item_id = find_param(item, "id");
        if (item_id != nullptr && item_id->is_string() && *item_id->get_ptr<const std::string*>() == id) return &item;
    }
    return nullptr;
}

// Serves device, output and segment views alike, since the effect is read from the same place in
// each. A null or non-text id counts as no effect.
std::optional<std::string> effective_effect_of(const json& node) {
    const auto* mode = find_param(node, "mode");
    if (mode == nullptr) return std::nullopt;
    const auto* effect = find_param(*mode, "effective_effect_id");
    if (effect == nullptr || !effect->is_string()) return std::nullopt;
    return *effect->get_ptr<const std::string*>();
}

// The device view that the request's "port" names, read once for the whole request.
std::optional<json> request_device(const json& params, const FeatureUsageHost& host) {
    const auto port = optional_string_param(params, "port");
    // Without a port the host is not asked at all.
    if (!port) return std::nullopt;
    return host.get_device(*port);
}

// Hashes the device's id rather than its port, so these events carry the same hash as the
// connection events. A missing id gives none, not the hash of an empty text.
std::optional<std::string> device_hash_of(const json& device) {
    const auto* id = find_param(device, "id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return short_hash(*id->get_ptr<const std::string*>());
}

// Walks from the device to the output and on to the segment, as far as the request names them. An
// id that matches nothing gives none instead of the effect of the level above, which would be
// credited to the wrong scope. A "segmentId" counts only together with an "outputId".
std::optional<std::string> scope_effect_in(const json& params, const json& device) {
    const auto output_id = optional_string_param(params, "outputId");
    const auto segment_id = optional_string_param(params, "segmentId");
    if (!output_id) return effective_effect_of(device);
    const json* output = find_by_id(find_param(device, "outputs"), *output_id);
    if (output == nullptr) return std::nullopt;
    if (!segment_id) return effective_effect_of(*output);
    const json* segment = find_by_id(find_param(*output, "segments"), *segment_id);
    if (segment == nullptr) return std::nullopt;
    return effective_effect_of(*segment);
}

// What a handler gets to work with. It holds references, a view and a pointer, so it is valid only
// during the call and must not be stored.
struct Request {
    FeatureUsageHost& host;
    std::string_view method;
    const json& params;
    const json* device = nullptr;  // of the rows that name a device

    std::string_view scope() const { return feature_scope_level(params); }
    // Gives none in handlers that were not wrapped by `device_row`, because `device` is null
    // there.
    std::optional<std::string> scope_effect() const {
        return device != nullptr ? scope_effect_in(params, *device) : std::nullopt;
    }
    // Can be const although it changes the host: the member is a reference, and constness does not
    // extend to what it refers to.
    void send(std::string_view event, json properties) const { host.send(event, std::move(properties)); }
};

using Row = std::function<void(const Request&)>;

// Rows that name a device send nothing when the device cannot be found.
Row device_row(std::function<void(const Request&, const std::string& hash)> body) {
    return [body = std::move(body)](const Request& r) {
        const auto device = request_device(r.params, r.host);
        if (!device) return;
        const auto hash = device_hash_of(*device);
        if (!hash) return;
        // The request is const and shared, so the device is set on a copy. The pointer refers to
        // the local `device` above and ends with this call; a body must not keep it.
        Request with_device = r;
        with_device.device = &*device;
        body(with_device, *hash);
    };
}

// Reports the effect that the request asked for, not the one in force; a missing id is sent as "".
void effect_changed(const Request& r, const std::string& hash) {
    r.send("effect_changed",
           effect_changed_properties(hash, optional_string_param(r.params, "effectId").value_or(""), r.scope()));
}

void brightness_changed(const Request& r, const std::string& hash) {
    // The value the lighting engine is handed: the request's, held in 0..100.
    const auto value = api::brightness_param(r.params).value_or(0);
    r.send("brightness_changed", brightness_changed_properties(hash, value, r.scope()));
    // Brightness is also reported as a parameter adjustment, next to the effect in force at that
    // scope, so it can be counted together with effect parameters.
    r.send("params_adjustment",
           params_adjustment_properties(hash, r.scope_effect(), "brightness", "slider", "brightness", r.scope()));
}

// Sends one "params_updated" with all the keys, then one "params_adjustment" per key: {"speed":
// 40, "hue": 10} makes three events. The values themselves are not sent. If "params" is absent or
// not an object, only the first event goes out, with an empty key list.
void params_updated(const Request& r, const std::string& hash) {
    auto effect = optional_string_param(r.params, "effectId");
    // The request's own effect comes first; the one in force at the scope is only the substitute.
    const std::string effect_id = effect ? *effect : r.scope_effect().value_or("");
    std::vector<std::string> keys;
    if (const auto* changed = find_param(r.params, "params"); changed != nullptr && changed->is_object())
        for (const auto& [key, value] : changed->items()) keys.push_back(key);
    r.send("params_updated", params_updated_properties(hash, effect_id, keys));
    for (const auto& key : keys) {
        // A parameter that the host cannot classify is still reported, as "unknown" and "other".
        const auto kind = r.host.classify_param_adjustment(effect_id, key);
        r.send("params_adjustment", params_adjustment_properties(hash, effect_id, key, kind ? kind->first : "unknown",
                                                                 kind ? kind->second : "other", r.scope()));
    }
}

// A reset names no parameters, so "__reset__" takes the place of the key in both events. Only the
// adjustment carries the effect in force; the first event sends "".
void params_reset(const Request& r, const std::string& hash) {
    r.send("params_updated", params_updated_properties(hash, "", {"__reset__"}));
    r.send("params_adjustment",
           params_adjustment_properties(hash, r.scope_effect(), "__reset__", "reset", "reset", r.scope()));
}

Row power_row(std::string_view flag) {
    // The closure copies the view, not the text, and lives in the static table. The argument must
    // therefore outlast the program's use of the table, as the string literals passed there do;
    // the same holds for the other row makers.
    return device_row([flag](const Request& r, const std::string& hash) {
        r.send("power_toggled", power_toggled_properties(hash, flag_param(r.params, flag), r.scope()));
    });
}

// With `output_scope` the call is counted as "output" whatever ids the request has; otherwise the
// request decides.
Row layout_row(std::string_view action, bool output_scope) {
    return device_row([=](const Request& r, const std::string& hash) {
        r.send("layout_modified", layout_modified_properties(hash, action));
        track_feature_call(r.host, "layout", action, r.method, output_scope ? "output" : r.scope(), hash);
    });
}

// The event itself carries only the device hash. What was selected shows solely in the action of
// the feature call, which separates a display from a region.
Row source_row(std::string_view event, std::string_view feature, std::string_view action) {
    return device_row([=](const Request& r, const std::string& hash) {
        r.send(event, device_hash_properties(hash));
        track_feature_call(r.host, feature, action, r.method, r.scope(), hash);
    });
}

Row plugin_row(std::string_view plugin_type) {
    return [plugin_type](const Request& r) {
        // The ids are passed on as received, and an absent list becomes an empty array.
        const auto* ids = find_param(r.params, "pluginIds");
        r.send("plugin_toggled", plugin_toggled_properties(ids != nullptr ? *ids : json::array(), plugin_type,
                                                           flag_param(r.params, "enabled", true)));
    };
}

// The transparent comparator `std::less<>` allows lookup by `std::string_view` without building a
// string. Initialization of the static table is thread-safe and happens once.
const std::map<std::string, Row, std::less<>>& feature_table() {
    static const std::map<std::string, Row, std::less<>> table = [] {
        std::map<std::string, Row, std::less<>> t;
        // Both method names get a copy of the same handler; the scope sent depends on the ids in
        // the request, not on the name used.
        t["set_effect"] = t["set_scope_effect"] = device_row(effect_changed);
        t["set_brightness"] = t["set_scope_brightness"] = device_row(brightness_changed);
        t["update_effect_params"] = t["update_scope_effect_params"] = device_row(params_updated);
        t["reset_scope_effect_params"] = device_row(params_reset);
        t["set_scope_power"] = power_row("off");
        // A pause is reported as a power change, with is_off telling the pause.
        t["set_scope_mode_paused"] = power_row("paused");
        // Concerns no single device, so it bypasses `device_row` and sends the scope "all" without
        // a device hash.
        t["set_all_devices_power"] = [](const Request& r) {
            r.send("power_toggled", {{"scope", "all"}, {"is_off", flag_param(r.params, "off")}});
        };
        t["flip_scope_layout"] = layout_row("flip", false);
        t["set_output_segments"] = layout_row("set_segments", true);
        t["set_scope_screen_index"] = source_row("screen_source_changed", "screen_mirror", "select_display");
        t["set_scope_screen_region"] = source_row("screen_source_changed", "screen_mirror", "select_region");
        t["set_scope_audio_device_index"] =
            source_row("audio_source_changed", "music_reactive", "select_audio_device");
        t["set_device_controller"] = device_row([](const Request& r, const std::string& hash) {
            r.send("controller_changed",
                   controller_changed_properties(hash, optional_string_param(r.params, "controllerId").value_or("")));
        });
        t["scan_devices"] = [](const Request& r) { r.send("device_scan", {{"manual", true}}); };
        // Needs no port; the device count is the host's at the time of reporting.
        t["set_linked_control"] = [](const Request& r) {
            r.send("linked_control_toggled",
                   linked_control_toggled_properties(flag_param(r.params, "enabled"), r.host.device_count()));
        };
        t["set_controller_plugins_enabled"] = plugin_row("controller");
        t["set_effect_plugins_enabled"] = plugin_row("effect");
        t["set_extension_plugins_enabled"] = plugin_row("extension");
        return t;
    }();
    return table;
}

}  // namespace

// Does not ask whether telemetry is enabled, and neither does `Request::send`, so the caller has
// to.
void report_feature_usage(std::string_view method, const json& params, FeatureUsageHost& host) {
    const auto& table = feature_table();
    const auto row = table.find(method);
    if (row != table.end()) row->second(Request{host, method, params});
}

std::string_view feature_scope_level(const json& params) {
    // The segment is tested first because a segment request names its output too: with the order
    // reversed, {"outputId": "a", "segmentId": "b"} would be called "output".
    if (optional_string_param(params, "segmentId")) return "segment";
    if (optional_string_param(params, "outputId")) return "output";
    return "device";
}

// Fetches the device through the host on each call. Handlers in the table use the view they
// already hold instead.
std::optional<std::string> feature_device_hash(const json& params, const FeatureUsageHost& host) {
    const auto device = request_device(params, host);
    return device ? device_hash_of(*device) : std::nullopt;
}

std::optional<std::string> feature_scope_effect(const json& params, const FeatureUsageHost& host) {
    const auto device = request_device(params, host);
    return device ? scope_effect_in(params, *device) : std::nullopt;
}

void track_feature_call(FeatureUsageHost& host, std::string_view feature_key, std::string_view action,
                        std::string_view method, std::optional<std::string_view> scope,
                        std::optional<std::string_view> device_id_hash) {
    auto properties = feature_call_properties(feature_key, action, method, scope, device_id_hash);
    // Asks the enabled flag itself, as it can also be called from outside the table.
    if (host.enabled()) host.send("feature_call_count", std::move(properties));
}

// Like the builders below, it expects an id that is already hashed; a raw id would be sent as it
// is.
json effect_changed_properties(std::string_view device_id_hash, std::string_view effect_id, std::string_view scope) {
    return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"scope", scope}};
}

json power_toggled_properties(std::string_view device_id_hash, bool is_off, std::string_view scope) {
    return {{"device_id_hash", device_id_hash}, {"is_off", is_off}, {"scope", scope}};
}

// The library stores a `std::uint8_t` as a number, not as a character.
json brightness_changed_properties(std::string_view device_id_hash, std::uint8_t value, std::string_view scope) {
    return {{"device_id_hash", device_id_hash}, {"value", value}, {"scope", scope}};
}

json params_updated_properties(std::string_view device_id_hash, std::string_view effect_id,
                               const std::vector<std::string>& param_keys) {
    return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"param_keys", param_keys}};
}

// Without an effect, "effect_id" is still present, as "".
json params_adjustment_properties(std::string_view device_id_hash, std::optional<std::string_view> effect_id,
                                  std::string_view param_key, std::string_view param_kind,
                                  std::string_view adjustment_category, std::string_view scope) {
    return {{"device_id_hash", device_id_hash},   {"effect_id", effect_id.value_or("")},
            {"param_key", param_key},             {"param_kind", param_kind},
            {"adjustment_category", adjustment_category}, {"scope", scope}};
}

json controller_changed_properties(std::string_view device_id_hash, std::string_view new_controller_id) {
    return {{"device_id_hash", device_id_hash}, {"new_controller_id", new_controller_id}};
}

json layout_modified_properties(std::string_view device_id_hash, std::string_view action) {
    return {{"device_id_hash", device_id_hash}, {"action", action}};
}

json device_hash_properties(std::string_view device_id_hash) { return {{"device_id_hash", device_id_hash}}; }

json feature_call_properties(std::string_view feature_key, std::string_view action, std::string_view method,
                             std::optional<std::string_view> scope, std::optional<std::string_view> device_id_hash) {
    json properties = {{"feature_key", feature_key}, {"action", action}, {"method", method}};
    // Here absent values leave the key out altogether, so a reader must not expect "scope" or
    // "device_id_hash" in each event.
    if (scope) properties["scope"] = *scope;
    if (device_id_hash) properties["device_id_hash"] = *device_id_hash;
    return properties;
}

json linked_control_toggled_properties(bool enabled, std::uint64_t device_count) {
    return {{"enabled", enabled}, {"device_count", device_count}};
}

// Takes the ids by value so that a caller's temporary can be moved into the result without a copy.
json plugin_toggled_properties(json plugin_ids, std::string_view plugin_type, bool enabled) {
    return {{"plugin_ids", std::move(plugin_ids)}, {"plugin_type", plugin_type}, {"enabled", enabled}};
}

}  // namespace velkora::telemetry
