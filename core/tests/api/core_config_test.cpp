#include "api/core_config.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


constexpr std::string_view minimal = R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"dxgi"}})";

TEST(CoreConfigFile, DefaultRecordIsTheShippedFile) {
    const std::string golden = test::read_fixture("api/core_config_default.json");
    EXPECT_EQ(write_core_config_json(default_core_config()), golden);
    EXPECT_EQ(golden.back(), '}');

    const auto read = parse_core_config_json(golden);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, default_core_config());
}

TEST(CoreConfigFile, MissingKeysTakeTheirDefaults) {
    const auto config = parse_core_config_json(minimal);
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->linked_control);
    EXPECT_EQ(config->shortcuts, default_shortcut_config());
    ASSERT_EQ(config->shortcuts.bindings.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<std::size_t>(config->shortcuts.bindings[i].action), i);
        EXPECT_FALSE(config->shortcuts.bindings[i].accelerator);
    }
}

TEST(CoreConfigFile, ShortcutsWithoutBindingsHaveNone) {
    // The five default bindings belong to an absent "shortcuts" only.
    for (std::string_view shortcuts : {R"({})", R"([])", R"([[]])"}) {
        const std::string text = R"({"schemaVersion":2,"screenCapture":[1,2,"gdi"],"shortcuts":)" + std::string(shortcuts) + "}";
        const auto config = parse_core_config_json(text);
        ASSERT_TRUE(config) << text << ": " << config.error();
        EXPECT_TRUE(config->shortcuts.bindings.empty()) << text;
    }
}

TEST(CoreConfigFile, ReadsWhatLaterVersionsMightWriteAndSavesItsOwnForm) {
    const auto config = parse_core_config_json(R"({
        "schemaVersion": 7,
        "future": {"nested": [1, {"deep": null}]},
        "screenCapture": {"maxPixels": 0, "fps": 0, "method": "vulkan", "scale": 2},
        "linkedControl": true,
        "shortcuts": {"bindings": [
            {"action": "toggle_all_lights", "accelerator": "Ctrl+Alt+L"},
            {"action": "toggle_all_lights", "accelerator": null},
            {"accelerator": "", "action": "decrease_all_brightness"}
        ]}
    })");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->schema_version, 7u);
    EXPECT_EQ(config->screen_capture, (ScreenCaptureConfigDto{0, 0, "vulkan"}));
    const std::vector<ShortcutBindingDto> bindings = {
        {ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"},
        {ShortcutAction::ToggleAllLights, std::nullopt},
        {ShortcutAction::DecreaseAllBrightness, ""},
    };
    EXPECT_EQ(config->shortcuts.bindings, bindings);

    // What the UI API server saves: the default record with the live settings, so version 2.
    CoreConfigDto saved = default_core_config();
    saved.screen_capture = config->screen_capture;
    saved.linked_control = true;
    saved.shortcuts = config->shortcuts;
    EXPECT_EQ(write_core_config_json(saved), R"({
  "schemaVersion": 2,
  "screenCapture": {
    "maxPixels": 0,
    "fps": 0,
    "method": "vulkan"
  },
  "linkedControl": true,
  "shortcuts": {
    "bindings": [
      {
        "action": "toggle_all_lights",
        "accelerator": "Ctrl+Alt+L"
      },
      {
        "action": "toggle_all_lights"
      },
      {
        "action": "decrease_all_brightness",
        "accelerator": ""
      }
    ]
  }
})");
}

TEST(CoreConfigFile, ReadsTheArrayForms) {
    const auto config = parse_core_config_json(R"([1, [10, 20, "gdi"], true, [[["increase_all_brightness", "F9"], ["turn_all_lights_on"]]]])");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->schema_version, 1u);
    EXPECT_EQ(config->screen_capture, (ScreenCaptureConfigDto{10, 20, "gdi"}));
    EXPECT_TRUE(config->linked_control);
    EXPECT_EQ(config->shortcuts.bindings, (std::vector<ShortcutBindingDto>{
                                              {ShortcutAction::IncreaseAllBrightness, "F9"},
                                              {ShortcutAction::TurnAllLightsOn, std::nullopt},
                                          }));

    const auto short_form = parse_core_config_json(R"([2, [2304, 30, "dxgi"]])");
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_EQ(*short_form, default_core_config());
}

TEST(CoreConfigFile, ReportsWhyAFileDoesNotRead) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"schemaVersion":2})", "missing field `screenCapture` at line 1 column 19"},
        {R"({"screenCapture":{"maxPixels":1,"fps":1,"method":"x"}})", "missing field `schemaVersion` at line 1 column 54"},
        {R"({"schemaVersion":2,"screenCapture":{"fps":1,"method":"x"}})", "missing field `maxPixels` at line 1 column 57"},
        {R"({"schemaVersion":2,"schemaVersion":2})", "duplicate field `schemaVersion` at line 1 column 34"},
        {R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":256,"method":"x"}})",
         "invalid value: integer `256`, expected u8 at line 1 column 59"},
        {R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":30.0,"method":"x"}})",
         "invalid type: floating point `30.0`, expected u8 at line 1 column 60"},
        {R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":"30","method":"x"}})",
         "invalid type: string \"30\", expected u8 at line 1 column 60"},
        {R"({"schemaVersion":-1,"screenCapture":[1,1,"x"]})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":2,"screenCapture":[1,1,"x"],"linkedControl":null})",
         "invalid type: null, expected a boolean at line 1 column 65"},
        {R"({"schemaVersion":2,"screenCapture":[1,1,"x"],"shortcuts":{"bindings":[{"action":"Toggle_All_Lights"}]}})",
         "unknown variant `Toggle_All_Lights`, expected one of `turn_all_lights_on`, `turn_all_lights_off`, "
         "`toggle_all_lights`, `increase_all_brightness`, `decrease_all_brightness` at line 1 column 99"},
        {R"({"schemaVersion":2,"screenCapture":[1,1,"x"],"shortcuts":{"bindings":[{"accelerator":"F1"}]}})",
         "missing field `action` at line 1 column 90"},
        {R"([2])", "invalid length 1, expected struct CoreConfigDto with 4 elements at line 1 column 3"},
        {R"({"schemaVersion":2,"screenCapture":[1,1]})",
         "invalid length 2, expected struct ScreenCaptureConfigDto with 3 elements at line 1 column 40"},
        {R"({"schemaVersion":2,"screenCapture":[1,1,"x"],})", "trailing comma at line 1 column 46"},
        {R"({"schemaVersion":2,"screenCapture":[1,1,"x"]} x)", "trailing characters at line 1 column 47"},
    };
    for (auto [text, error] : cases) {
        const auto config = parse_core_config_json(text);
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error(), error) << text;
    }
}

TEST(ShortcutConfigValue, ReadsTheConfigParameter) {
    const auto config = shortcut_config_from_value(
        json::Value::parse(R"({"bindings":[{"action":{"toggle_all_lights":null}}],"ignored":1})"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->bindings, (std::vector<ShortcutBindingDto>{{ShortcutAction::ToggleAllLights, std::nullopt}}));

    const auto empty = shortcut_config_from_value(json::Value::parse("{}"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->bindings.empty());
}

TEST(ShortcutConfigValue, ReportsBadParametersWithoutPosition) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"null", "invalid type: null, expected struct ShortcutConfigDto"},
        {R"("x")", "invalid type: string \"x\", expected struct ShortcutConfigDto"},
        {R"({"bindings":{}})", "invalid type: map, expected a sequence"},
        {R"({"bindings":[{"action":5}]})", "invalid type: integer `5`, expected string or map"},
        {R"({"bindings":[{"action":{}}]})", "invalid value: map, expected map with a single key"},
        {R"({"bindings":[{"action":{"toggle_all_lights":1}}]})", "invalid type: integer `1`, expected unit"},
        {R"({"bindings":[{"action":"toggle","accelerator":1}]})", "invalid type: integer `1`, expected a string"},
        {R"({"bindings":[[]]})", "invalid length 0, expected struct ShortcutBindingDto with 2 elements"},
        {R"([[],1])", "invalid length 2, expected fewer elements in array"},
    };
    for (auto [text, error] : cases) {
        const auto config = shortcut_config_from_value(json::Value::parse(text));
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error(), error) << text;
    }
}

TEST(ShortcutConfigValue, WritesBindingsWithSortedKeys) {
    ShortcutConfigDto config{{{ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"}, {ShortcutAction::TurnAllLightsOn, std::nullopt}}};
    EXPECT_EQ(json::write_compact(shortcut_config_to_value(config)),
              R"({"bindings":[{"accelerator":"Ctrl+Alt+L","action":"toggle_all_lights"},{"action":"turn_all_lights_on"}]})");
    EXPECT_EQ(json::write_compact(shortcut_config_to_value({})), R"({"bindings":[]})");
}

TEST(ShortcutAction, NamesAndCodesMatch) {
    const std::pair<ShortcutAction, std::string_view> names[] = {
        {ShortcutAction::TurnAllLightsOn, "turn_all_lights_on"},
        {ShortcutAction::TurnAllLightsOff, "turn_all_lights_off"},
        {ShortcutAction::ToggleAllLights, "toggle_all_lights"},
        {ShortcutAction::IncreaseAllBrightness, "increase_all_brightness"},
        {ShortcutAction::DecreaseAllBrightness, "decrease_all_brightness"},
    };
    for (std::size_t code = 0; code < std::size(names); ++code) {
        const auto [action, name] = names[code];
        EXPECT_EQ(static_cast<std::size_t>(action), code);
        EXPECT_EQ(shortcut_action_name(action), name);
        EXPECT_EQ(parse_shortcut_action(name), action);
    }
    EXPECT_EQ(parse_shortcut_action("TURN_ALL_LIGHTS_ON").error(),
              "unknown variant `TURN_ALL_LIGHTS_ON`, expected one of `turn_all_lights_on`, `turn_all_lights_off`, "
              "`toggle_all_lights`, `increase_all_brightness`, `decrease_all_brightness`");
}

}  // namespace
}  // namespace velkora::api
