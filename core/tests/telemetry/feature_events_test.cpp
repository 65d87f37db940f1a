/*
 * Checks which usage events a request produces and which properties they carry. Most tests pass a
 * method name and JSON parameters through the fixture's report() to report_feature_usage, and the
 * recording host keeps what is sent and answers device lookups from a map. The remaining checks
 * call the scope, hash and feature call helpers directly. report() empties the recorded list
 * before each request, so an expectation sees the events of that one request.
 */
#include "telemetry/feature_events.hpp"

#include <gtest/gtest.h>

#include <map>

#include "telemetry/events.hpp"

namespace velkora::telemetry {
namespace {

using nlohmann::json;

// The defaulted comparison covers the name and the whole JSON value, so a missing or an extra
// property fails a test, while the order in which properties are written does not matter.
struct Sent {
    std::string name;
    json properties;
    bool operator==(const Sent&) const = default;
};

class RecordingHost final : public FeatureUsageHost {
public:
    bool on = true;
    // The transparent comparator lets find() take the string_view port without building a string
    // first.
    std::map<std::string, json, std::less<>> devices;
    std::vector<Sent> sent;
    // Mutable because get_device() is const and still has to count.
    mutable int lookups = 0;

    bool enabled() const override { return on; }
    void send(std::string_view event, json properties) override { sent.push_back({std::string(event), std::move(properties)}); }
    std::optional<json> get_device(std::string_view port) const override {
        // Counted before the search, so a lookup of an unknown port counts as well.
        ++lookups;
        const auto it = devices.find(port);
        return it == devices.end() ? std::nullopt : std::optional(it->second);
    }
    std::size_t device_count() const override { return devices.size(); }
    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect,
                                                                                 std::string_view key) const override {
        // One pair alone is classified. Any other effect and key gives nullopt, which the
        // parameter events show as kind "unknown" and category "other".
        if (effect == "rainbow" && key == "speed") return std::pair<std::string, std::string>{"slider", "speed"};
        return std::nullopt;
    }
};

class FeatureEvents : public ::testing::Test {
protected:
    // COM3 has a different effect at each level (rainbow on the device, wave on the output, spark
    // on seg-1), so a wrong scope shows up as a wrong effect. seg-2 has an explicit null effect.
    FeatureEvents() {
        host.devices["COM3"] = json::parse(R"({
            "id": "dev-1", "port": "COM3", "mode": {"effective_effect_id": "rainbow"},
            "outputs": [{"id": "out-a", "mode": {"effective_effect_id": "wave"},
                         "segments": [{"id": "seg-1", "mode": {"effective_effect_id": "spark"}},
                                      {"id": "seg-2", "mode": {"effective_effect_id": null}}]}]})");
        // This mode lacks the effect key altogether, which is a different case from the null of
        // seg-2.
        host.devices["COM9"] = json::parse(R"({"id": "dev-9", "port": "COM9", "mode": {}})");
    }
    std::vector<Sent> report(std::string_view method, std::string_view params) {
        host.sent.clear();
        report_feature_usage(method, json::parse(params), host);
        return host.sent;
    }
    RecordingHost host;
    // Made from the device's id, not its port, so an event has to go through the device lookup to
    // get it.
    const std::string hash = short_hash("dev-1");
};

TEST_F(FeatureEvents, TheScopeAndItsEffectComeFromTheRequest) {
    // An output or segment that is named but not found gives no effect; it does not fall back to
    // the level above. A null effect, an absent one, an unknown port and a port that is not a
    // string give nullopt too.
    const std::pair<std::string_view, std::optional<std::string>> effects[] = {
        {R"({"port":"COM3"})", "rainbow"},
        {R"({"port":"COM3","segmentId":"seg-1"})", "rainbow"},  // no output: the device's
        {R"({"port":"COM3","outputId":"out-a"})", "wave"},
        {R"({"port":"COM3","outputId":"out-a","segmentId":"seg-1"})", "spark"},
        {R"({"port":"COM3","outputId":"out-a","segmentId":"seg-2"})", std::nullopt},
        {R"({"port":"COM3","outputId":"out-a","segmentId":"nope"})", std::nullopt},
        {R"({"port":"COM3","outputId":"nope"})", std::nullopt},
        {R"({"port":"COM9"})", std::nullopt},
        {R"({"port":"COM4"})", std::nullopt},
        {R"({"port":3})", std::nullopt},
    };
    for (auto [params, effect] : effects) EXPECT_EQ(feature_scope_effect(json::parse(params), host), effect) << params;

    // The level is read from the request alone, without the host, so ids that match no device
    // still count. An id that is not text is ignored: segmentId 1 leaves the scope at "output".
    EXPECT_EQ(feature_scope_level(json::parse(R"({"outputId":"o","segmentId":"s"})")), "segment");
    EXPECT_EQ(feature_scope_level(json::parse(R"({"outputId":"o","segmentId":1})")), "output");
    EXPECT_EQ(feature_scope_level(json::parse(R"({"segmentId":"s"})")), "segment");
    EXPECT_EQ(feature_scope_level(json::parse("[]")), "device");
    EXPECT_EQ(feature_device_hash(json::parse(R"({"port":"COM3"})"), host), hash);
    EXPECT_EQ(feature_device_hash(json::parse(R"({"port":"COM4"})"), host), std::nullopt);
}

TEST_F(FeatureEvents, ParametersOfTheWrongTypeTakeTheirDefaults) {
    // Without an "off" parameter the event reports is_off as false.
    EXPECT_EQ(report("set_scope_power", R"({"port":"COM3"})"),
              (std::vector<Sent>{{"power_toggled", {{"device_id_hash", hash}, {"is_off", false}, {"scope", "device"}}}}));
    EXPECT_EQ(report("set_effect_plugins_enabled", R"({})"),
              (std::vector<Sent>{{"plugin_toggled", {{"plugin_ids", json::array()}, {"plugin_type", "effect"}, {"enabled", true}}}}));
    // A pluginIds of null is passed on as null, while a missing one becomes an empty array as in
    // the case before.
    EXPECT_EQ(report("set_controller_plugins_enabled", R"({"pluginIds":null,"enabled":false})"),
              (std::vector<Sent>{{"plugin_toggled", {{"plugin_ids", nullptr}, {"plugin_type", "controller"}, {"enabled", false}}}}));
    EXPECT_EQ(report("set_device_controller", R"({"port":"COM3","controllerId":null})"),
              (std::vector<Sent>{{"controller_changed", {{"device_id_hash", hash}, {"new_controller_id", ""}}}}));
    // The text "yes" is not a boolean and counts as false, whereas a missing "enabled" of the
    // plugin events counts as true. The device count of 2 is the fixture's COM3 and COM9.
    EXPECT_EQ(report("set_linked_control", R"({"enabled":"yes"})"),
              (std::vector<Sent>{{"linked_control_toggled", {{"enabled", false}, {"device_count", 2}}}}));
}

TEST_F(FeatureEvents, ParamUpdatesListTheKeysInByteOrder) {
    // The request names speed first, but the capital B (0x42) sorts before the small s (0x73). One
    // summary event comes first, then one adjustment event for each key in the same order.
    EXPECT_EQ(report("update_scope_effect_params", R"({"port":"COM3","params":{"speed":5,"Brightness":80}})"),
              (std::vector<Sent>{
                  {"params_updated", {{"device_id_hash", hash}, {"effect_id", "rainbow"}, {"param_keys", {"Brightness", "speed"}}}},
                  {"params_adjustment", {{"device_id_hash", hash}, {"effect_id", "rainbow"}, {"param_key", "Brightness"},
                                         {"param_kind", "unknown"}, {"adjustment_category", "other"}, {"scope", "device"}}},
                  {"params_adjustment", {{"device_id_hash", hash}, {"effect_id", "rainbow"}, {"param_key", "speed"},
                                         {"param_kind", "slider"}, {"adjustment_category", "speed"}, {"scope", "device"}}}}));
    // Parameters that are not an object still give the summary event, with no keys and so without
    // adjustment events.
    EXPECT_EQ(report("update_effect_params", R"({"port":"COM3","params":"fast"})"),
              (std::vector<Sent>{{"params_updated", {{"device_id_hash", hash}, {"effect_id", "rainbow"}, {"param_keys", json::array()}}}}));
    // Brightness on a segment without an effect: the effect is the empty text.
    const auto brightness = report("set_brightness", R"({"port":"COM3","outputId":"out-a","segmentId":"seg-2","brightness":55})");
    // Must stop the test on failure, because the next lines read the second element.
    ASSERT_EQ(brightness.size(), 2u);
    EXPECT_EQ(brightness[1].properties["effect_id"], "");
    EXPECT_EQ(brightness[1].properties["scope"], "segment");
}

// A device view is the whole device list read anew: a request reads it once for its hash and
// the effect of its scope together.
TEST_F(FeatureEvents, EachRequestReadsItsDeviceOnce) {
    for (const char* method : {"set_brightness", "update_effect_params", "reset_scope_effect_params"}) {
        // Reset for each method, since the count would otherwise add up over the loop.
        host.lookups = 0;
        EXPECT_EQ(report(method, R"({"port":"COM3","params":{"speed":1}})").size(), 2u) << method;
        EXPECT_EQ(host.lookups, 1) << method;
    }
}

TEST_F(FeatureEvents, OnlyDeviceEventsNeedTheDevice) {
    // COM4 is not in the map, so there is no hash and the device events are dropped whole.
    EXPECT_TRUE(report("set_brightness", R"({"port":"COM4","brightness":5})").empty());
    EXPECT_TRUE(report("flip_scope_layout", R"({"port":"COM4"})").empty());
    // This event carries no device, so the unknown port does not hold it back.
    EXPECT_EQ(report("scan_devices", R"({"port":"COM4"})"), (std::vector<Sent>{{"device_scan", {{"manual", true}}}}));
    EXPECT_EQ(report("set_all_devices_power", R"({"off":true})"),
              (std::vector<Sent>{{"power_toggled", {{"scope", "all"}, {"is_off", true}}}}));
    EXPECT_EQ(report("set_extension_plugins_enabled", R"({"pluginIds":["x"]})").size(), 1u);
    EXPECT_TRUE(report("get_devices", R"({"port":"COM3"})").empty());
}

TEST_F(FeatureEvents, LayoutAndSourceChangesAlsoCountTheFeatureCall) {
    // The scope is "output" although the request also names a segment; the screen index call below
    // reports "segment" for the same ids.
    EXPECT_EQ(report("set_output_segments", R"({"port":"COM3","outputId":"out-a","segmentId":"seg-1"})"),
              (std::vector<Sent>{{"layout_modified", {{"device_id_hash", hash}, {"action", "set_segments"}}},
                                 {"feature_call_count", {{"feature_key", "layout"}, {"action", "set_segments"},
                                                         {"method", "set_output_segments"}, {"scope", "output"},
                                                         {"device_id_hash", hash}}}}));
    EXPECT_EQ(report("set_scope_screen_index", R"({"port":"COM3","outputId":"out-a","segmentId":"seg-1"})")[1],
              (Sent{"feature_call_count", {{"feature_key", "screen_mirror"}, {"action", "select_display"},
                                           {"method", "set_scope_screen_index"}, {"scope", "segment"},
                                           {"device_id_hash", hash}}}));

    // An absent scope or hash leaves its key out instead of writing null.
    EXPECT_EQ(feature_call_properties("layout", "flip", "flip_scope_layout", std::nullopt, std::nullopt),
              json({{"feature_key", "layout"}, {"action", "flip"}, {"method", "flip_scope_layout"}}));
    host.on = false;
    // track_feature_call() is called without report(), so the events of the requests above have to
    // be cleared by hand.
    host.sent.clear();
    track_feature_call(host, "layout", "flip", "flip_scope_layout", "device", hash);
    EXPECT_TRUE(host.sent.empty());
}

}  // namespace
}  // namespace velkora::telemetry
