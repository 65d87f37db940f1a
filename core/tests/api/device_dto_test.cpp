/*
 * Pins the JSON that the API writers produce for devices with their outputs and segments, for
 * screen and audio states, and for LED locks. The tests fill plain structs in memory, hand them to
 * a writer that returns a json::Value, and mainly compare its compact text, so key order, written
 * nulls and left-out keys are all part of the check. Small builders supply a ready output and
 * brightness, and a test then changes the fields it is about. The tests share no state and can run
 * in any order.
 */
#include "api/device_dto.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace velkora::api {
namespace {

// Keys appear in alphabetical order in the expected strings, not in struct order, so a new key has
// to be added there at its sorted place.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// The initialiser is positional: own value, value in force, the scope it came from, and whether it
// follows. The scope stays port p, output o wherever this is used, which is why output o2 further
// down still reports output_id o.
BrightnessStateDto full_brightness() { return BrightnessStateDto{100, 100, ScopeDto{"p", "o", std::nullopt}, true}; }

// Leaves nickname, matrix, transform and default effect at their defaults, and the writer drops
// those keys. A test that sets one of them therefore sees exactly that key appear.
OutputDto plain_output(std::string id) {
    OutputDto out;
    out.id = std::move(id);
    out.name = "Channel";
    out.output_type = SegmentType::Linear;
    out.leds_count = 2;
    // In order: editable, minimum 1, maximum 2, and no list of allowed totals. The missing list is
    // written as null, not left out.
    out.capabilities = {false, 1, 2, std::nullopt};
    out.brightness = full_brightness();
    return out;
}

TEST(DeviceWriter, WritesADeviceWithOneOutput) {
    DeviceDto device;
    device.port = "p";
    device.manufacturer = "Acme";
    // An empty model and an empty nickname are still written as empty strings, but the display
    // name skips them and becomes the description, "Strip controller".
    device.model = "";
    device.nickname = "";
    device.description = "Strip controller";
    device.id = "acme-1";
    device.serial_id = "SN";
    device.device_type = DeviceType::LedStrip;
    device.active_controller_id = "acme";
    // Input order is not kept: zz, acme, b goes in and acme, b, zz comes out. The two flags are
    // is_native, then is_active. A label without translations is written with raw alone, without
    // byLocale.
    device.available_controllers = {
        {"zz", LocalizedText{"ext", {}}, false, false},
        {"acme", LocalizedText{"Acme", {{"de", "Acme DE"}}}, true, true},
        {"b", LocalizedText{"Zeta", {}}, true, false},
    };
    device.brightness = full_brightness();
    device.outputs = {plain_output("o")};
    device.power.effective_from = std::nullopt;
    // State fields that hold nothing, such as effective_from and selected_effect_id, are written
    // as null, while descriptive extras such as matrix or image_url vanish. The adjacent raw
    // strings join into one literal, so a comma at a seam belongs to just one of the two pieces.
    EXPECT_EQ(compact(device_dto_to_value(device)),
              R"({"active_controller_id":"acme",)"
              R"("available_controllers":[{"id":"acme","is_active":true,"is_native":true,"name":{"byLocale":{"de":"Acme DE"},"raw":"Acme"}},)"
              R"({"id":"b","is_active":false,"is_native":true,"name":{"raw":"Zeta"}},)"
              R"({"id":"zz","is_active":false,"is_native":false,"name":{"raw":"ext"}}],)"
              R"("brightness":{"effective_from":{"output_id":"o","port":"p"},"effective_value":100,"is_following":true,"value":100},)"
              R"("controller_selection_mode":"auto","description":"Strip controller","device_type":"LedStrip","id":"acme-1",)"
              R"("manufacturer":"Acme","mode":{"effective_effect_id":null,"effective_from":null,"effective_is_paused":false,)"
              R"("effective_params":null,"selected_effect_id":null,"selected_is_paused":false},"model":"",)"
              R"("name":"Strip controller","nickname":"",)"
              R"("outputs":[{"brightness":{"effective_from":{"output_id":"o","port":"p"},"effective_value":100,"is_following":true,"value":100},)"
              R"("capabilities":{"allowed_total_leds":null,"editable":false,"max_total_leds":2,"min_total_leds":1},)"
              R"("id":"o","leds_count":2,"mode":{"effective_effect_id":null,"effective_from":null,"effective_is_paused":false,)"
              R"("effective_params":null,"selected_effect_id":null,"selected_is_paused":false},"name":"Channel","output_type":"Linear",)"
              R"("power":{"effective_from":null,"effective_is_off":false,"selected_is_off":false},"segments":[]}],)"
              R"("port":"p","power":{"effective_from":null,"effective_is_off":false,"selected_is_off":false},"serial_id":"SN"})");
}

TEST(DeviceWriter, WritesOutputsAndSegmentsWithTheirOptionalKeys) {
    OutputDto out = plain_output("o2");
    out.nickname = "Top";
    // Width 1, height 2, then the entries. The negative entry has to reach the JSON unchanged.
    out.matrix = MatrixMap{1, 2, {0, -1}};
    // Only flags that are set get written. The output flips horizontally and the segment below
    // vertically, so swapped flags would show up in the text.
    out.transform = {true, false};
    // A minimum of 0 is a real value and is written as 0, and the allowed totals now come out as
    // an array instead of null.
    out.capabilities = {true, 0, 100, std::vector<std::uint64_t>{10, 20}};
    out.default_effect = "wave";
    SegmentDto seg;
    seg.id = "s";
    seg.name = "Seg";
    seg.segment_type = SegmentType::Matrix;
    seg.leds_count = 1;
    seg.image_url = "img";
    seg.transform = {false, true};
    seg.brightness = full_brightness();
    // Present but empty parameters are written as {}, whereas the output's own mode, which has
    // none, gives null.
    seg.mode.effective_params = EffectParamValues{};
    out.segments = {seg};

    DeviceDto device;
    device.id = "id-only";
    device.controller_selection_mode = ControllerSelectionMode::Manual;
    device.image_url = "device.png";
    device.outputs = {plain_output("o1"), out};
    // With no nickname, model or description set, the name falls through to the id.
    const auto value = device_dto_to_value(device);
    EXPECT_EQ(value.at("name"), "id-only");
    EXPECT_EQ(value.at("controller_selection_mode"), "manual");
    EXPECT_EQ(value.at("image_url"), "device.png");
    // A nickname that was never set has no key at all, unlike the empty one in the test above,
    // which is written as "".
    EXPECT_FALSE(value.contains("nickname"));
    // Outputs keep their given order, so index 1 is the filled one. A segment has segment_type
    // where an output has output_type, and it carries no capabilities.
    EXPECT_EQ(compact(value.at("outputs")[1]),
              R"({"brightness":{"effective_from":{"output_id":"o","port":"p"},"effective_value":100,"is_following":true,"value":100},)"
              R"("capabilities":{"allowed_total_leds":[10,20],"editable":true,"max_total_leds":100,"min_total_leds":0},)"
              R"("default_effect":"wave","id":"o2","leds_count":2,"matrix":{"height":2,"map":[0,-1],"width":1},)"
              R"("mode":{"effective_effect_id":null,"effective_from":null,"effective_is_paused":false,"effective_params":null,)"
              R"("selected_effect_id":null,"selected_is_paused":false},"name":"Channel","nickname":"Top","output_type":"Linear",)"
              R"("power":{"effective_from":null,"effective_is_off":false,"selected_is_off":false},)"
              R"("segments":[{"brightness":{"effective_from":{"output_id":"o","port":"p"},"effective_value":100,"is_following":true,"value":100},)"
              R"("id":"s","image_url":"img","leds_count":1,"mode":{"effective_effect_id":null,"effective_from":null,)"
              R"("effective_is_paused":false,"effective_params":{},"selected_effect_id":null,"selected_is_paused":false},)"
              R"("name":"Seg","power":{"effective_from":null,"effective_is_off":false,"selected_is_off":false},)"
              R"("segment_type":"Matrix","transform":{"flip_vertical":true}}],"transform":{"flip_horizontal":true}})");
    EXPECT_EQ(compact(devices_to_value({})), "[]");
    // Equal devices are not merged: the same device passed twice gives two entries.
    EXPECT_EQ(devices_to_value({device, device}).size(), 2u);
}

// Gives device, output and segment different states, so that effective_from can be seen naming the
// level a value came from.
TEST(DeviceWriter, WritesTheStatesOfADeviceWithTwoOutputs) {
    DeviceDto device;
    device.port = "p";
    device.id = "d";
    device.outputs = {plain_output("o1"), plain_output("o2")};
    device.brightness = {70, 70, ScopeDto{"p", std::nullopt, std::nullopt}, false};
    // The parameters go in as speed, colors and are expected as colors, speed. The empty array
    // stays [] and is not dropped.
    device.mode = {"wave", true, "wave", true, EffectParamValues{{"speed", 2}, {"colors", json::Value::array()}},
                   ScopeDto{"p", std::nullopt, std::nullopt}};
    device.power = {true, true, ScopeDto{"p", std::nullopt, std::nullopt}};
    // Output o2 keeps its own 40 while the device's 70 is in force, so both numbers must appear,
    // with a scope that names just the port.
    device.outputs[1].brightness = {40, 70, ScopeDto{"p", std::nullopt, std::nullopt}, true};
    device.outputs[1].mode = {std::nullopt, false, "wave", false, EffectParamValues{}, ScopeDto{"p", std::nullopt, std::nullopt}};
    SegmentDto seg;
    seg.id = "s";
    // The segment's own value is 5, but 40 from output o2 applies, so the scope stops at the
    // output. The power state below names the segment as well.
    seg.brightness = {5, 40, ScopeDto{"p", "o2", std::nullopt}, false};
    seg.power = {true, true, ScopeDto{"p", "o2", "s"}};
    device.outputs[1].segments = {seg};

    const auto value = device_dto_to_value(device);
    EXPECT_EQ(compact(value.at("brightness")),
              R"({"effective_from":{"port":"p"},"effective_value":70,"is_following":false,"value":70})");
    EXPECT_EQ(compact(value.at("mode")),
              R"({"effective_effect_id":"wave","effective_from":{"port":"p"},"effective_is_paused":true,)"
              R"("effective_params":{"colors":[],"speed":2},"selected_effect_id":"wave","selected_is_paused":true})");
    EXPECT_EQ(compact(value.at("power")), R"({"effective_from":{"port":"p"},"effective_is_off":true,"selected_is_off":true})");
    const auto& o2 = value.at("outputs")[1];
    EXPECT_EQ(compact(o2.at("brightness")),
              R"({"effective_from":{"port":"p"},"effective_value":70,"is_following":true,"value":40})");
    EXPECT_EQ(compact(o2.at("mode").at("effective_params")), "{}");
    EXPECT_EQ(compact(o2.at("segments")[0].at("brightness").at("effective_from")), R"({"output_id":"o2","port":"p"})");
    EXPECT_EQ(compact(o2.at("segments")[0].at("power").at("effective_from")),
              R"({"output_id":"o2","port":"p","segment_id":"s"})");
}

// A default state has effective_index 0 together with effective_from null, so the index alone does
// not tell whether anything is in force. The default region is the full screen.
TEST(ScopeStateWriter, WritesNullsWhereNothingIsInForce) {
    ScreenStateDto screen;
    EXPECT_EQ(compact(screen_state_to_value(screen)),
              R"({"effective_from":null,"effective_index":0,"effective_region":{"kind":"full"},)"
              R"("selected_index":null,"selected_region":{"kind":"full"}})");
    // Selected and effective values differ on purpose of the comparison: 1 against 2, top against
    // custom, so mixing up the two sides changes the text.
    screen = {1, 2, ScopeDto{"p", "o", std::nullopt}, ScreenRegion{ScreenRegion::Kind::Top, {}},
              ScreenRegion::custom(1, 2, 3, 4)};
    EXPECT_EQ(compact(screen_state_to_value(screen)),
              R"({"effective_from":{"output_id":"o","port":"p"},"effective_index":2,)"
              R"("effective_region":{"height":4,"kind":"custom","width":3,"x":1,"y":2},)"
              R"("selected_index":1,"selected_region":{"kind":"top"}})");
    EXPECT_EQ(compact(audio_device_state_to_value({})), R"({"effective_from":null,"effective_index":0,"selected_index":null})");
    EXPECT_EQ(compact(audio_device_state_to_value({3, 3, ScopeDto{"p", std::nullopt, std::nullopt}})),
              R"({"effective_from":{"port":"p"},"effective_index":3,"selected_index":3})");
}

// The order is nickname, model, description, id, and an empty string counts as missing. With an
// empty nickname and model "M" the name is "M"; with all three empty it is the id.
TEST(DeviceWriter, DisplayNameFallsBackInOrder) {
    struct Case {
        std::optional<std::string> nickname;
        std::string model, description, name;
    };
    const Case cases[] = {
        {"Desk", "M", "D", "Desk"},
        {"", "M", "D", "M"},
        {std::nullopt, "M", "D", "M"},
        {std::nullopt, "", "D", "D"},
        {"", "", "", "the-id"},
    };
    for (const auto& c : cases) {
        DeviceDto d;
        d.nickname = c.nickname;
        d.model = c.model;
        d.description = c.description;
        d.id = "the-id";
        // The helper and the written name key are checked against the same expectation, so they
        // cannot drift apart.
        EXPECT_EQ(device_display_name(d), c.name);
        EXPECT_EQ(device_dto_to_value(d).at("name"), c.name);
    }
}

// Outputs are ordered by port, then output id, and LEDs by index: p2/a, p1/b, p1/a comes out as
// p1/a, p1/b, p2/a, and LED 2 precedes LED 7.
TEST(LedLocksWriter, SortsOutputsAndLedsAndCountsThem) {
    // The input holds no count: locked_led_count follows from the list, 2 for p1/b. An output
    // without locks is still listed, with count 0 and an empty array.
    const std::vector<OutputLocksDto> locks = {
        {"p2", "a", {}},
        {"p1", "b", {{7, "ext.b", {1, 2, 3}}, {2, "ext.a", {0, 0, 0}}}},
        {"p1", "a", {{0, "ext.a", {255, 255, 255}}}},
    };
    EXPECT_EQ(compact(led_locks_to_value(locks)),
              R"([{"locked_led_count":1,"locked_leds":[{"color":{"b":255,"g":255,"r":255},"led_index":0,"owner":"ext.a"}],"output_id":"a","port":"p1"},)"
              R"({"locked_led_count":2,"locked_leds":[{"color":{"b":0,"g":0,"r":0},"led_index":2,"owner":"ext.a"},)"
              R"({"color":{"b":3,"g":2,"r":1},"led_index":7,"owner":"ext.b"}],"output_id":"b","port":"p1"},)"
              R"({"locked_led_count":0,"locked_leds":[],"output_id":"a","port":"p2"}])");
}

}  // namespace
}  // namespace velkora::api
