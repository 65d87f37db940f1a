#include "api/device_config.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


std::string compact(const PersistedDeviceConfig& config) {
    return json::write_compact(persisted_device_config_to_value(config));
}

TEST(DeviceConfigFile, EmptySectionsReadAsNothingSet) {
    const auto config = parse_persisted_device_config(R"({"device":{},"effects":{}})");
    ASSERT_TRUE(config) << config.error();
    const auto& d = config->device;
    EXPECT_FALSE(d.nickname || d.preferred_controller_id || d.last_seen_device_path || d.last_seen_controller_id);
    EXPECT_TRUE(d.layout.empty() && d.identity_aliases.empty() && d.device_path_history.empty());
    const auto& e = config->effects;
    EXPECT_FALSE(e.selected || e.screen_index || e.audio_device_index);
    EXPECT_TRUE(e.params.empty() && e.outputs.empty());
    EXPECT_EQ(e.brightness, 100);
    EXPECT_TRUE(e.screen_region.is_full());
    EXPECT_FALSE(e.power_off);

    EXPECT_EQ(*config, PersistedDeviceConfig{});
    EXPECT_EQ(write_persisted_device_config_json(*config), test::read_fixture("api/device_config_empty.json"));
    EXPECT_EQ(compact(*config),
              R"({"device":{"layout":{}},"effects":{"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":null}})");
}

TEST(DeviceConfigFile, FullRecordRoundTrips) {
    const std::string golden = test::read_fixture("api/device_config_full.json");
    const auto config = parse_persisted_device_config(golden);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->device.layout.at("ch1").segments.size(), 2u);
    EXPECT_EQ(config->device.identity_aliases[1], (PersistedIdentityAlias{"serial:acme-7", "", "", ""}));
    EXPECT_EQ(config->effects.screen_region, ScreenRegion::custom(0, 0, 1920, 40));
    EXPECT_EQ(config->effects.params.at("rainbow").at("speed"), json::Value(1.5));
    ASSERT_EQ(config->effects.outputs.size(), 1u);
    const auto& out = config->effects.outputs[0];
    EXPECT_EQ(out.brightness, 50);
    EXPECT_FALSE(out.selected);
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_FALSE(out.segments[0].brightness);
    EXPECT_EQ(out.segments[0].selected, "static");

    EXPECT_EQ(write_persisted_device_config_json(*config), golden);
    // The value writer carries the same keys as the file.
    EXPECT_EQ(compact(*config), json::write_compact(json::Value::parse(golden)));
}

TEST(DeviceConfigFile, LooseFileReadsAndSavesInItsOwnForm) {
    const auto config = parse_persisted_device_config(test::read_fixture("api/device_config_loose.json"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->device.layout.at("ch1").nickname, "second");  // the later member wins
    EXPECT_EQ(config->effects.params.at("rainbow").at("speed"), json::Value(2));
    EXPECT_EQ(write_persisted_device_config_json(*config), R"({
  "device": {
    "layout": {
      "ch1": {
        "nickname": "second",
        "segments": []
      }
    },
    "identityAliases": [
      {
        "deviceId": "d1"
      }
    ]
  },
  "effects": {
    "selected": null,
    "params": {
      "rainbow": {
        "a": null,
        "speed": 2
      }
    },
    "brightness": 100,
    "powerOff": false,
    "outputs": [
      {
        "id": "ch1",
        "powerOff": false,
        "selected": null,
        "params": {},
        "segments": [
          {
            "id": "s1",
            "powerOff": false,
            "selected": null,
            "params": {}
          }
        ]
      }
    ]
  }
})");
}

TEST(DeviceConfigFile, ValuesThatReadAndHowTheyAreWrittenBack) {
    // Each text is the effects section of a file whose device section is empty; the expected
    // text is that section as the value writer gives it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"selected":null})", R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":null})"},
        {R"({"selected":"wave","brightness":255,"powerOff":true})",
         R"({"brightness":255,"outputs":[],"params":{},"powerOff":true,"selected":"wave"})"},
        {R"({"brightness":0,"screenIndex":null,"audioDeviceIndex":18446744073709551615})",
         R"({"audioDeviceIndex":18446744073709551615,"brightness":0,"outputs":[],"params":{},"powerOff":false,"selected":null})"},
        {R"({"screenRegion":{"kind":"full"}})", R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":null})"},
        {R"({"screenRegion":{"kind":"top"}})",
         R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"screenRegion":{"kind":"top"},"selected":null})"},
        {R"({"outputs":[{"id":"o","brightness":null,"selected":null,"screenRegion":["left"]}]})",
         R"({"brightness":100,"outputs":[{"id":"o","params":{},"powerOff":false,"screenRegion":{"kind":"left"},"segments":[],"selected":null}],"params":{},"powerOff":false,"selected":null})"},
        {R"({"params":{"a":{"z":1,"b":[true]}},"pauseMode":"paused"})",
         R"({"brightness":100,"outputs":[],"params":{"a":{"b":[true],"z":1}},"powerOff":false,"selected":null})"},
        // The array form: the selection and both indices have no fallback.
        {R"(["wave",{},100,null,{"kind":"full"},null])", R"({"brightness":100,"outputs":[],"params":{},"powerOff":false,"selected":"wave"})"},
        {R"([null,{},7,1,["bottom"],null])",
         R"({"brightness":7,"outputs":[],"params":{},"powerOff":false,"screenIndex":1,"screenRegion":{"kind":"bottom"},"selected":null})"},
    };
    for (auto [effects, written] : cases) {
        const std::string text = R"({"device":{},"effects":)" + std::string(effects) + "}";
        const auto config = parse_persisted_device_config(text);
        ASSERT_TRUE(config) << effects << ": " << config.error();
        EXPECT_EQ(json::write_compact(persisted_device_config_to_value(*config)["effects"]), written) << effects;
    }
}

TEST(DeviceConfigFile, DeviceSectionOmissions) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"identityAliases":[],"devicePathHistory":[],"layout":{}})", R"({"layout":{}})"},
        {R"({"identityAliases":[{"deviceId":"x","manufacturer":"","model":"M"}]})",
         R"({"identityAliases":[{"deviceId":"x","model":"M"}],"layout":{}})"},
        {R"({"nickname":"","preferredControllerId":null})", R"({"layout":{},"nickname":""})"},
        {R"({"layout":{"o":{"transform":{"flip_vertical":false}}}})", R"({"layout":{"o":{"segments":[]}}})"},
        {R"({"layout":{"o":[null,{"flip_vertical":true}]}})",
         R"({"layout":{"o":{"segments":[],"transform":{"flip_vertical":true}}}})"},
        // The array forms of the device section and of an output layout may end anywhere.
        {"[]", R"({"layout":{}})"},
        {R"(["n",{"o":[]},[["d"]]])", R"({"identityAliases":[{"deviceId":"d"}],"layout":{"o":{"segments":[]}},"nickname":"n"})"},
    };
    for (auto [device, written] : cases) {
        const std::string text = R"({"effects":{},"device":)" + std::string(device) + "}";
        const auto config = parse_persisted_device_config(text);
        ASSERT_TRUE(config) << device << ": " << config.error();
        EXPECT_EQ(json::write_compact(persisted_device_config_to_value(*config)["device"]), written) << device;
    }
}

TEST(DeviceConfigFile, ReportsWhyAFileDoesNotRead) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"device":{}})", "missing field `effects` at line 1 column 13"},
        {R"({"device":{},"effects":{"outputs":[{"brightness":1}]}})", "missing field `id` at line 1 column 51"},
        {R"({"device":{},"effects":{"brightness":256}})", "invalid value: integer `256`, expected u8 at line 1 column 40"},
        {R"({"device":{},"effects":{"brightness":null}})", "invalid type: null, expected u8 at line 1 column 41"},
        {R"({"device":{},"effects":{"screenIndex":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 40"},
        {R"({"device":{},"effects":{"audioDeviceIndex":1.0}})",
         "invalid type: floating point `1.0`, expected usize at line 1 column 46"},
        {R"({"device":{},"effects":{"screenRegion":null}})",
         "invalid type: null, expected internally tagged enum ScreenRegion at line 1 column 43"},
        {R"({"device":{},"effects":{"powerOff":null}})", "invalid type: null, expected a boolean at line 1 column 39"},
        {R"({"device":{},"effects":{"params":{"wave":5}}})", "invalid type: integer `5`, expected a map at line 1 column 42"},
        {R"({"device":{},"effects":{"params":[]}})", "invalid type: sequence, expected a map at line 1 column 33"},
        {R"({"device":{"layout":{"o":{"transform":null}}},"effects":{}})",
         "invalid type: null, expected struct LayoutTransform at line 1 column 42"},
        {R"({"device":{"identityAliases":[{"deviceId":"d","model":null}]},"effects":{}})",
         "invalid type: null, expected a string at line 1 column 58"},
        {R"({"device":{"devicePathHistory":null},"effects":{}})", "invalid type: null, expected a sequence at line 1 column 35"},
        {R"({"device":"d","effects":{}})", "invalid type: string \"d\", expected struct PersistedDeviceSection at line 1 column 13"},
        {R"({"device":{},"device":{},"effects":{}})", "duplicate field `device` at line 1 column 21"},
        // Array forms end early before a key that has no fallback.
        {R"({"device":{},"effects":["x"]})",
         "invalid length 3, expected struct PersistedEffectsSection with 8 elements at line 1 column 28"},
        {R"([{}])", "invalid length 1, expected struct PersistedDeviceConfig with 2 elements at line 1 column 4"},
        {R"({"device":{"identityAliases":[[]]},"effects":{}})",
         "invalid length 0, expected struct PersistedIdentityAlias with 4 elements at line 1 column 32"},
        {R"({"device":{},"effects":{"outputs":[["o",100,null,{"kind":"full"},null,false]]}})",
         "invalid length 6, expected struct PersistedOutputEffectsConfig with 9 elements at line 1 column 76"},
        {R"({"device":{},"effects":{"outputs":[{"id":"o","segments":[["s",1]]}]}})",
         "invalid length 2, expected struct PersistedSegmentEffectsConfig with 8 elements at line 1 column 64"},
    };
    for (auto [text, error] : cases) {
        const auto config = parse_persisted_device_config(text);
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error(), error) << text;
    }
}

}  // namespace
}  // namespace velkora::api
