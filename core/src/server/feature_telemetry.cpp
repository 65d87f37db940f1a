#include "server/feature_telemetry.hpp"

#include "api/app_config.hpp"

#include <array>
#include <functional>
#include <map>
#include <system_error>

#include <openssl/evp.h>

#include "json/record.hpp"
#include "manager/device_manager.hpp"
#include "platform/text_file.hpp"
#include "plugin/effect/catalogue.hpp"
#include "server/params.hpp"
#include "server/server_context.hpp"
#include "telemetry/telemetry.hpp"
#include "util/text.hpp"

namespace velkora::server {
namespace {

using api::PersistedAppConfigFile;

namespace fs = std::filesystem;
using nlohmann::json;

class ProcessFeatureTelemetry final : public FeatureTelemetry {
public:
    bool enabled() const override { return telemetry::telemetry_enabled(); }

    void track_event(std::string_view event, json properties) override {
        telemetry::track_event(event, std::move(properties));
    }

    std::optional<json> device_view(const ServerContext& context, std::string_view port) const override {
        if (!context.manager) return std::nullopt;
        for (auto& device : manager::get_devices(*context.manager)) {
            const auto* device_port = find_param(device, "port");
            if (device_port != nullptr && device_port->is_string() && *device_port->get_ptr<const std::string*>() == port)
                return std::move(device);
        }
        return std::nullopt;
    }

    std::size_t device_count(const ServerContext& context) const override {
        return context.manager ? manager::get_devices(*context.manager).size() : 0;
    }

    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect_id,
                                                                                 std::string_view key) const override {
        return plugin::effect::classify_param_adjustment(effect_id, key);
    }
};

const json* find_by_id(const json* list, std::string_view id) {
    if (list == nullptr || !list->is_array()) return nullptr;
    for (const auto& item : *list) {
        const auto* item_id = find_param(item, "id");
        if (item_id != nullptr && item_id->is_string() && *item_id->get_ptr<const std::string*>() == id) return &item;
    }
    return nullptr;
}

std::optional<std::string> effective_effect_of(const json& node) {
    const auto* mode = find_param(node, "mode");
    if (mode == nullptr) return std::nullopt;
    const auto* effect = find_param(*mode, "effective_effect_id");
    if (effect == nullptr || !effect->is_string()) return std::nullopt;
    return *effect->get_ptr<const std::string*>();
}

// ---- property objects (exactly these keys; absent ids are given as the empty text) --------------

json effect_changed_properties(std::string_view hash, std::string_view effect_id, std::string_view scope) {
    return {{"device_id_hash", hash}, {"effect_id", effect_id}, {"scope", scope}};
}

json brightness_changed_properties(std::string_view hash, std::uint8_t value, std::string_view scope) {
    return {{"device_id_hash", hash}, {"value", value}, {"scope", scope}};
}

json params_updated_properties(std::string_view hash, std::string_view effect_id, json param_keys) {
    return {{"device_id_hash", hash}, {"effect_id", effect_id}, {"param_keys", std::move(param_keys)}};
}

json params_adjustment_properties(std::string_view hash, std::string_view effect_id, std::string_view param_key,
                                  std::string_view param_kind, std::string_view category, std::string_view scope) {
    return {{"device_id_hash", hash}, {"effect_id", effect_id},         {"param_key", param_key},
            {"param_kind", param_kind}, {"adjustment_category", category}, {"scope", scope}};
}

json power_toggled_properties(std::optional<std::string_view> hash, bool is_off, std::string_view scope) {
    json properties = {{"is_off", is_off}, {"scope", scope}};
    if (hash) properties["device_id_hash"] = *hash;
    return properties;
}

json layout_modified_properties(std::string_view hash, std::string_view action) {
    return {{"device_id_hash", hash}, {"action", action}};
}

json device_hash_properties(std::string_view hash) { return {{"device_id_hash", hash}}; }

json controller_changed_properties(std::string_view hash, std::string_view controller_id) {
    return {{"device_id_hash", hash}, {"new_controller_id", controller_id}};
}

json linked_control_toggled_properties(bool enabled, std::uint64_t device_count) {
    return {{"enabled", enabled}, {"device_count", device_count}};
}

json plugin_toggled_properties(json plugin_ids, std::string_view plugin_type, bool enabled) {
    return {{"plugin_ids", std::move(plugin_ids)}, {"plugin_type", plugin_type}, {"enabled", enabled}};
}

json feature_call_properties(std::string_view feature_key, std::string_view action, std::string_view method,
                             std::string_view scope, std::string_view hash) {
    return {{"feature_key", feature_key}, {"action", action}, {"method", method},
            {"scope", scope},             {"device_id_hash", hash}};
}

json ws_client_connected_properties(std::string_view executable_name) {
    return {{"configured_frontend_executable_name", executable_name}};
}

// ---- the feature table ---------------------------------------------------------------------------

struct Request {
    const ServerContext& context;
    FeatureTelemetry& telemetry;
    std::string_view method;
    const json& params;

    std::string_view scope() const { return telemetry_scope_level(params); }
    std::optional<std::string> hash() const { return hashed_device_id(context, telemetry, params); }
    std::string scope_effect() const { return telemetry_scope_effect_id(context, telemetry, params).value_or(""); }
    void send(std::string_view event, json properties) const { telemetry.track_event(event, std::move(properties)); }
};

using Row = std::function<void(const Request&)>;

// Rows that name a device send nothing when the device cannot be resolved.
Row device_row(std::function<void(const Request&, const std::string& hash)> body) {
    return [body = std::move(body)](const Request& r) {
        if (auto hash = r.hash()) body(r, *hash);
    };
}

void effect_changed(const Request& r, const std::string& hash) {
    r.send("effect_changed", effect_changed_properties(hash, optional_string_param(r.params, "effectId").value_or(""),
                                                       r.scope()));
}

void brightness_changed(const Request& r, const std::string& hash) {
    // The engine is handed the low 8 bits of the integer.
    const auto value = static_cast<std::uint8_t>(unsigned_param(r.params, "brightness").value_or(0) & 0xFF);
    r.send("brightness_changed", brightness_changed_properties(hash, value, r.scope()));
    r.send("params_adjustment",
           params_adjustment_properties(hash, r.scope_effect(), "brightness", "slider", "brightness", r.scope()));
}

void params_updated(const Request& r, const std::string& hash) {
    auto effect = optional_string_param(r.params, "effectId");
    const std::string effect_id = effect ? *effect : r.scope_effect();
    json keys = json::array();
    if (const auto* changed = find_param(r.params, "params"); changed != nullptr && changed->is_object())
        for (const auto& [key, value] : changed->items()) keys.push_back(key);
    r.send("params_updated", params_updated_properties(hash, effect_id, keys));
    for (const auto& key : keys) {
        const auto& name = *key.get_ptr<const std::string*>();
        auto kind = r.telemetry.classify_param_adjustment(effect_id, name);
        r.send("params_adjustment",
               params_adjustment_properties(hash, effect_id, name, kind ? kind->first : "unknown",
                                            kind ? kind->second : "other", r.scope()));
    }
}

void params_reset(const Request& r, const std::string& hash) {
    r.send("params_updated", params_updated_properties(hash, "", json::array({"__reset__"})));
    r.send("params_adjustment",
           params_adjustment_properties(hash, r.scope_effect(), "__reset__", "reset", "reset", r.scope()));
}

Row power_row(std::string_view flag) {
    return device_row([flag](const Request& r, const std::string& hash) {
        r.send("power_toggled", power_toggled_properties(hash, flag_param(r.params, flag), r.scope()));
    });
}

Row layout_row(std::string_view layout_action, std::string_view feature_action, bool output_scope) {
    return device_row([=](const Request& r, const std::string& hash) {
        r.send("layout_modified", layout_modified_properties(hash, layout_action));
        track_feature_call(r.telemetry, "layout", feature_action, r.method, output_scope ? "output" : r.scope(), hash);
    });
}

Row source_row(std::string_view event, std::string_view feature, std::string_view action) {
    return device_row([=](const Request& r, const std::string& hash) {
        r.send(event, device_hash_properties(hash));
        track_feature_call(r.telemetry, feature, action, r.method, r.scope(), hash);
    });
}

Row plugin_row(std::string_view plugin_type) {
    return [plugin_type](const Request& r) {
        const auto* ids = find_param(r.params, "pluginIds");
        r.send("plugin_toggled", plugin_toggled_properties(ids != nullptr ? *ids : json::array(), plugin_type,
                                                           flag_param(r.params, "enabled", true)));
    };
}

const std::map<std::string, Row, std::less<>>& feature_table() {
    static const std::map<std::string, Row, std::less<>> table = [] {
        std::map<std::string, Row, std::less<>> t;
        t["set_effect"] = t["set_scope_effect"] = device_row(effect_changed);
        t["set_brightness"] = t["set_scope_brightness"] = device_row(brightness_changed);
        t["update_effect_params"] = t["update_scope_effect_params"] = device_row(params_updated);
        t["reset_scope_effect_params"] = device_row(params_reset);
        t["set_scope_power"] = power_row("off");
        t["set_scope_mode_paused"] = power_row("paused");
        t["set_all_devices_power"] = [](const Request& r) {
            r.send("power_toggled", power_toggled_properties(std::nullopt, flag_param(r.params, "off"), "all"));
        };
        t["flip_scope_layout"] = layout_row("flip", "flip", false);
        t["set_output_segments"] = layout_row("segments", "set_segments", true);
        t["set_scope_screen_index"] = source_row("screen_source_changed", "screen_mirror", "select_display");
        t["set_scope_screen_region"] = source_row("screen_source_changed", "screen_mirror", "select_region");
        t["set_scope_audio_device_index"] =
            source_row("audio_source_changed", "music_reactive", "select_audio_device");
        t["set_device_controller"] = device_row([](const Request& r, const std::string& hash) {
            r.send("controller_changed",
                   controller_changed_properties(hash, optional_string_param(r.params, "controllerId").value_or("")));
        });
        t["scan_devices"] = [](const Request& r) { r.send("device_scan", {{"manual", true}}); };
        t["set_linked_control"] = [](const Request& r) {
            r.send("linked_control_toggled",
                   linked_control_toggled_properties(flag_param(r.params, "enabled"),
                                                     r.telemetry.device_count(r.context)));
        };
        t["set_controller_plugins_enabled"] = plugin_row("controller");
        t["set_effect_plugins_enabled"] = plugin_row("effect");
        t["set_extension_plugins_enabled"] = plugin_row("extension");
        return t;
    }();
    return table;
}

}  // namespace

std::shared_ptr<FeatureTelemetry> process_feature_telemetry() {
    static const std::shared_ptr<FeatureTelemetry> process = std::make_shared<ProcessFeatureTelemetry>();
    return process;
}

std::string device_id_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string telemetry_value_text(const json& value) {
    if (value.is_string()) return *value.get_ptr<const std::string*>();
    if (value.is_null()) return "null";
    try {
        return ::velkora::json::write_compact(value);
    } catch (...) {
        return "<invalid>";
    }
}

std::string_view telemetry_scope_level(const json& params) {
    if (optional_string_param(params, "segmentId")) return "segment";
    if (optional_string_param(params, "outputId")) return "output";
    return "device";
}

std::optional<std::string> hashed_device_id(const ServerContext& context, const FeatureTelemetry& telemetry,
                                            const json& params) {
    const auto port = optional_string_param(params, "port");
    if (!port) return std::nullopt;
    const auto device = telemetry.device_view(context, *port);
    if (!device) return std::nullopt;
    const auto* id = find_param(*device, "id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return device_id_hash(*id->get_ptr<const std::string*>());
}

std::optional<std::string> telemetry_scope_effect_id(const ServerContext& context, const FeatureTelemetry& telemetry,
                                                     const json& params) {
    const auto port = optional_string_param(params, "port");
    if (!port) return std::nullopt;
    const auto device = telemetry.device_view(context, *port);
    if (!device) return std::nullopt;
    const auto output_id = optional_string_param(params, "outputId");
    if (!output_id) return effective_effect_of(*device);
    const json* output = find_by_id(find_param(*device, "outputs"), *output_id);
    if (output == nullptr) return std::nullopt;
    const auto segment_id = optional_string_param(params, "segmentId");
    if (!segment_id) return effective_effect_of(*output);
    const json* segment = find_by_id(find_param(*output, "segments"), *segment_id);
    if (segment == nullptr) return std::nullopt;
    return effective_effect_of(*segment);
}

void track_feature_call(FeatureTelemetry& telemetry, std::string_view feature_key, std::string_view action,
                        std::string_view method, std::string_view scope, std::string_view device_hash) {
    auto properties = feature_call_properties(feature_key, action, method, scope, device_hash);
    if (telemetry.enabled()) telemetry.track_event("feature_call_count", std::move(properties));
}

void report_feature_use(const ServerContext& context, FeatureTelemetry& telemetry, std::string_view method,
                        const json& params) {
    const auto& table = feature_table();
    const auto row = table.find(method);
    if (row == table.end()) return;
    row->second(Request{context, telemetry, method, params});
}

std::string configured_frontend_executable_name(const fs::path& config_dir) {
    constexpr std::string_view kUnknown = "unknown";
    const auto text = platform::read_utf8_file(config_dir / "app.json");
    if (!text) return std::string(kUnknown);
    const auto config = ::velkora::json::read<PersistedAppConfigFile>(*text);
    if (!config || !config->frontend_path) return std::string(kUnknown);
    const std::string_view trimmed = util::trim_unicode_whitespace(*config->frontend_path);
    if (trimmed.empty() || trimmed.back() == '/' || trimmed.back() == '\\') return std::string(kUnknown);
    const fs::path name = fs::path(std::string(trimmed)).filename();
    if (name.empty() || name == "." || name == "..") return std::string(kUnknown);
    return name.string();
}

void on_ws_client_connected(const fs::path& config_dir, FeatureTelemetry& telemetry) {
    if (!telemetry.enabled()) return;
    telemetry.track_event("ws_client_connected",
                          ws_client_connected_properties(configured_frontend_executable_name(config_dir)));
}

}  // namespace velkora::server
