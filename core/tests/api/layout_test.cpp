/*
 * Checks reading and writing of layout records: screen regions, segment types and definitions,
 * matrix maps, transforms, colours and device type names. Records come in by two routes, directly
 * from text with json::read or from an already parsed json::Value, and only the text route adds a
 * line and column to its errors. They also go out by two routes: json::to_pretty keeps each
 * record's own field order, while a Value written compactly has its keys sorted. Several tests run
 * the same input through both routes to keep them in step.
 */
#include "api/layout.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


using Kind = ScreenRegion::Kind;
// What a reader gives: the record, or the error text without its position.
using RegionOutcome = std::variant<ScreenRegion, std::string_view>;

// The text reader and the value reader accept the same forms; from text the error carries the
// position after it.
void expect_region(std::string_view text, const RegionOutcome& expected, bool value_form = true) {
    const auto from_text = json::read<ScreenRegion>(text);
    // Without the value form, the text result is copied so that both names hold something. The
    // success branch then merely checks the same result twice.
    const auto from_value = value_form ? screen_region_from_value(json::Value::parse(text)) : from_text;
    if (const auto* region = std::get_if<ScreenRegion>(&expected)) {
        // A failing ASSERT returns from this helper only, so the caller's loop goes on with the
        // next row. ASSERT also requires the helper to return void.
        ASSERT_TRUE(from_text) << text << ": " << from_text.error();
        EXPECT_EQ(*from_text, *region) << text;
        ASSERT_TRUE(from_value) << text << ": " << from_value.error();
        EXPECT_EQ(*from_value, *region) << text;
        return;
    }
    // The variant has two alternatives and the region was handled above, so this get cannot throw.
    const auto error = std::get<std::string_view>(expected);
    ASSERT_FALSE(from_text) << text;
    // The 9 is the length of " at line ". This checks the message and that a position follows it,
    // but not the numbers, which other tests compare in full.
    EXPECT_EQ(from_text.error().substr(0, error.size() + 9), std::string(error) + " at line ") << text;
    if (value_form) {
        ASSERT_FALSE(from_value) << text;
        // Here the message must match to its end: a parsed value has no position to add.
        EXPECT_EQ(from_value.error(), error) << text;
    }
}

TEST(ScreenRegionReader, ReadsEachForm) {
    // Object and array forms differ in strictness. An object with kind top may carry x or unknown
    // keys, which are ignored, but ["full",1] fails because of its extra element. Lengths in the
    // messages leave out the tag, so ["custom",10,20,300] has length 3. Coordinates are unsigned
    // 32-bit integers: 4294967295 is accepted, 4294967296 and 1.0 are not, and a height of 0 is
    // allowed.
    const std::pair<std::string_view, RegionOutcome> cases[] = {
        {R"({"kind":"full"})", ScreenRegion{}},
        {R"({"kind":"top","x":1,"extra":{"any":[true]}})", ScreenRegion{Kind::Top, {}}},
        {R"({"kind":"bottom"})", ScreenRegion{Kind::Bottom, {}}},
        {R"({"x":1,"kind":"left"})", ScreenRegion{Kind::Left, {}}},
        {R"(["right"])", ScreenRegion{Kind::Right, {}}},
        {R"({"width":300,"kind":"custom","x":10,"y":20,"height":40,"z":0})", ScreenRegion::custom(10, 20, 300, 40)},
        {R"(["custom",10,20,300,40])", ScreenRegion::custom(10, 20, 300, 40)},
        {R"({"kind":"custom","x":0,"y":0,"width":4294967295,"height":0})", ScreenRegion::custom(0, 0, 4294967295u, 0)},
        {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"Full"})", "unknown variant `Full`, expected one of `full`, `top`, `bottom`, `left`, `right`, `custom`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"(["full",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["custom",10,20,300])", "invalid length 3, expected struct variant ScreenRegion::Custom with 4 elements"},
        {R"(["custom",1,2,3,4,5])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"kind":"custom","x":1,"y":2,"width":3})", "missing field `height`"},
        {R"({"kind":"custom","x":0,"y":0,"width":4294967296,"height":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"custom","x":-1,"y":0,"width":1,"height":1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"custom","x":1.0,"y":0,"width":1,"height":1})", "invalid type: floating point `1.0`, expected u32"},
        {R"("full")", "invalid type: string \"full\", expected internally tagged enum ScreenRegion"},
        {"null", "invalid type: null, expected internally tagged enum ScreenRegion"},
    };
    for (const auto& [text, expected] : cases) expect_region(text, expected);
}

// Passes false for the value form, so repeated keys are tested only on the text reader. The rule
// covers the tag as well as the coordinates.
TEST(ScreenRegionReader, RejectsRepeatedKeysInText) {
    expect_region(R"({"kind":"top","kind":"top"})", "duplicate field `kind`", false);
    expect_region(R"({"kind":"custom","x":1,"y":2,"x":3,"width":4,"height":5})", "duplicate field `x`", false);
    // The positions: a repeated tag where its key ends, a bad entry after the object.
    EXPECT_EQ(json::read<ScreenRegion>(R"({"kind":"top","kind":"top"})").error(),
              "duplicate field `kind` at line 1 column 20");
    // The column restarts after the newline: the second line has six characters and the error is
    // at its closing brace. Of the three missing fields, y is named because it comes first.
    EXPECT_EQ(json::read<ScreenRegion>("{\"kind\":\"custom\",\n\"x\":1}").error(),
              "missing field `y` at line 2 column 6");
    EXPECT_EQ(json::read<ScreenRegion>(R"({"kind":"centre"})").error(),
              "unknown variant `centre`, expected one of `full`, `top`, `bottom`, `left`, `right`, `custom` at line 1 column 16");
}

TEST(ScreenRegionWriter, WritesKindFirstAndTheRectangleOnlyWhenCustom) {
    const auto custom = ScreenRegion::custom(10, 20, 300, 40);
    // The pretty form follows the order kind, x, y, width, height with two-space indents. The
    // compact line below has the same content with sorted keys.
    EXPECT_EQ(json::to_pretty(custom), "{\n  \"kind\": \"custom\",\n  \"x\": 10,\n  \"y\": 20,\n  \"width\": 300,\n  \"height\": 40\n}");
    EXPECT_EQ(json::write_compact(screen_region_to_value(custom)), R"({"height":40,"kind":"custom","width":300,"x":10,"y":20})");
    // A rectangle left over from an earlier custom region is not written for another kind.
    ScreenRegion top{Kind::Top, {1, 2, 3, 4}};
    EXPECT_EQ(json::write_compact(screen_region_to_value(top)), R"({"kind":"top"})");
    // Equality ignores the rectangle unless the region is custom, in line with the writer.
    // Comparing it for other kinds would make regions differ that are written identically.
    EXPECT_EQ(top, (ScreenRegion{Kind::Top, {}}));
    EXPECT_EQ(json::to_pretty(ScreenRegion{}), "{\n  \"kind\": \"full\"\n}");
}

// A segment type is either a bare name or an object with the name as its single key and null as
// its value. Names are case-sensitive.
TEST(SegmentTypeReader, ReadsNamesAndTheSingleKeyObject) {
    EXPECT_EQ(json::read<SegmentType>(R"({"Matrix":null})"), SegmentType::Matrix);
    EXPECT_EQ(json::read_value<SegmentType>(json::Value::parse(R"({"Matrix":null})")), SegmentType::Matrix);
    // Blanks around the JSON value are accepted.
    EXPECT_EQ(json::read<SegmentType>(R"( "Preset" )"), SegmentType::Preset);

    // The text reader works from left to right: after the first null it needs the closing brace,
    // so a second key fails at column 14, the last character of that null.
    const std::pair<std::string_view, std::string_view> text_cases[] = {
        {R"({"Matrix":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"Matrix":null,"Linear":null})", "expected value at line 1 column 14"},
        {R"("matrix")", "unknown variant `matrix`, expected one of `Single`, `Linear`, `Matrix`, `Preset` at line 1 column 8"},
        {"2", "expected value at line 1 column 1"},
    };
    for (auto [text, error] : text_cases) EXPECT_EQ(json::read<SegmentType>(text).error(), error) << text;
    // Only the failure is checked here; the value reader's message for an empty object is fixed in
    // the table below.
    EXPECT_FALSE(json::read<SegmentType>("{}"));

    // The value reader sees the whole object and can count its keys, so none and two give the same
    // message. That is why the two routes need separate tables.
    const std::pair<std::string_view, std::string_view> value_cases[] = {
        {R"({"Matrix":1})", "invalid type: integer `1`, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Matrix":null,"Linear":null})", "invalid value: map, expected map with a single key"},
        {"2", "invalid type: integer `2`, expected string or map"},
    };
    for (auto [text, error] : value_cases)
        EXPECT_EQ(json::read_value<SegmentType>(json::Value::parse(text)).error(), error) << text;

    EXPECT_EQ(segment_type_name(SegmentType::Linear), json::Value("Linear"));
}

// Reads the fixture, writes it again and expects identical text. The fixture must therefore stay
// in the exact pretty form, including key order, indents and line ends.
TEST(SegmentDefinitionFile, ListRoundTripsThroughThePrettyForm) {
    const std::string golden = test::read_fixture("api/layout_segments.json");
    const auto segments = parse_segment_definitions(golden);
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_EQ(segments->size(), 2u);
    // A 2 by 2 map has four entries, and -1 is kept as it is.
    EXPECT_EQ((*segments)[0].matrix, (MatrixMap{2, 2, {0, -1, 1, 2}}));
    EXPECT_EQ((*segments)[0].transform, (LayoutTransform{false, true}));
    // The quotes are escaped in the JSON, so this covers both decoding here and escaping again in
    // the comparison below.
    EXPECT_EQ((*segments)[1].name, "Edge \"left\"");
    EXPECT_FALSE((*segments)[1].matrix || (*segments)[1].image_url);
    EXPECT_EQ(json::to_pretty(*segments), golden);

    // The same content read through a parsed value must give equal records, so the two readers
    // cannot drift apart.
    const auto from_value = segment_definitions_from_value(json::Value::parse(golden));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *segments);
}

// A null matrix or image_url reads as absent, but transform is stricter: it may be left out, which
// gives the identity, yet an explicit null is an error.
TEST(SegmentDefinitionFile, OptionalKeysAndTheirNulls) {
    const auto seg = json::read<SegmentDefinition>(
        R"({"id":"a","name":"A","segment_type":"Single","leds_count":1,"matrix":null,"image_url":null})");
    ASSERT_TRUE(seg) << seg.error();
    EXPECT_FALSE(seg->matrix || seg->image_url);
    EXPECT_TRUE(seg->transform.is_identity());
    // Neither the nulls nor the identity transform come back, so writing brings a definition to
    // its shortest form.
    EXPECT_EQ(json::write_compact(json::to_value(*seg)), R"({"id":"a","leds_count":1,"name":"A","segment_type":"Single"})");

    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"id":"a","name":"A","segment_type":"Single","leds_count":1,"transform":null})",
         "invalid type: null, expected struct LayoutTransform at line 1 column 76"},
        {R"({"id":"a","name":"A","segment_type":"Single"})", "missing field `leds_count` at line 1 column 45"},
        {R"({"id":"a","name":"A","segment_type":"Single","leds_count":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 60"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(json::read<SegmentDefinition>(text).error(), error) << text;
    // An element of a list that fails makes the whole list fail with its text.
    EXPECT_EQ(parse_segment_definitions(R"([{"id":"a","name":"A","segment_type":"Single","leds_count":1,"id":"b"}])").error(),
              "duplicate field `id` at line 1 column 65");
}

TEST(MatrixMapReader, TakesWholeSignedEntriesOnly) {
    // 9223372036854775807 is the largest signed 64-bit value. A double could not hold it exactly,
    // so entries have to stay integers all the way through reading and writing.
    const auto map = json::read<MatrixMap>(R"({"width":2,"height":1,"map":[-1,9223372036854775807],"x":0})");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->map, (std::vector<std::int64_t>{-1, 9223372036854775807}));
    EXPECT_EQ(json::write_compact(json::to_value(*map)), R"({"height":1,"map":[-1,9223372036854775807],"width":2})");
    // The entry count is not checked against the size.
    EXPECT_TRUE(json::read<MatrixMap>(R"({"width":5,"height":5,"map":[]})"));

    // One above the largest entry is refused instead of wrapping round to a negative number, and a
    // fraction is refused instead of being cut off.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"width":1,"height":1,"map":[null]})", "invalid type: null, expected i64 at line 1 column 33"},
        {R"({"width":1,"height":1,"map":[1.5]})", "invalid type: floating point `1.5`, expected i64 at line 1 column 32"},
        {R"({"width":1,"height":1,"map":[9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
        {R"({"width":1,"map":[]})", "missing field `height` at line 1 column 20"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(json::read<MatrixMap>(text).error(), error) << text;
    // The value route gives the same message, without a position.
    EXPECT_EQ(json::read_value<MatrixMap>(json::Value::parse(R"({"width":1,"height":1,"map":[1.5]})")).error(),
              "invalid type: floating point `1.5`, expected i64");
}

TEST(LayoutTransformWriter, WritesOnlyTheFlagsThatAreSet) {
    EXPECT_EQ(json::to_pretty(LayoutTransform{}), "{}");
    EXPECT_EQ(json::write_compact(json::to_value(LayoutTransform{false, true})), R"({"flip_vertical":true})");
    EXPECT_EQ(json::to_pretty(LayoutTransform{true, true}), "{\n  \"flip_horizontal\": true,\n  \"flip_vertical\": true\n}");
    // An explicit false equals a missing flag, so it would not be written back.
    EXPECT_EQ(json::read<LayoutTransform>(R"({"flip_vertical":false})"), LayoutTransform{});
    // A short array is accepted here: the flag that is not given stays false. Select options and
    // screen regions, by contrast, refuse arrays that are too short.
    EXPECT_EQ(json::read<LayoutTransform>(R"([true])"), (LayoutTransform{true, false}));
    EXPECT_EQ(json::read<LayoutTransform>(R"({"flip_vertical":null})").error(),
              "invalid type: null, expected a boolean at line 1 column 21");
}

TEST(ColorValue, ReadsListsAndWritesTheirValues) {
    // Colours may be objects or [r, g, b] arrays, even mixed in one list. The extra key a is
    // ignored and so lost on writing.
    const auto colors = colors_from_value(json::Value::parse(R"([{"r":255,"g":0,"b":7,"a":1},[1,2,3]])"));
    ASSERT_TRUE(colors) << colors.error();
    EXPECT_EQ(*colors, (std::vector<Color>{{255, 0, 7}, {1, 2, 3}}));
    EXPECT_EQ(json::write_compact(colors_to_value(*colors)), R"([{"b":7,"g":0,"r":255},{"b":3,"g":2,"r":1}])");
    EXPECT_EQ(json::write_compact(color_to_value({1, 2, 3})), R"({"b":3,"g":2,"r":1})");

    // Channels end at 255, so 256 is an error and is not clamped. A lone colour object is not
    // taken as a list of one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"([{"r":256,"g":0,"b":0}])", "invalid value: integer `256`, expected u8"},
        {R"([{"r":1,"g":0}])", "missing field `b`"},
        {R"({"r":1,"g":0,"b":0})", "invalid type: map, expected a sequence"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(colors_from_value(json::Value::parse(text)).error(), error) << text;
}

// The enum's number selects the name, so inserting or reordering enumerators without the names
// would report wrong types. The casts fix the numbers themselves: 4 has to be "LedStrip" whatever
// the enumerator is called.
TEST(DeviceTypeWriter, WritesThePositionAsItsName) {
    EXPECT_EQ(device_type_name(static_cast<DeviceType>(0)), json::Value("Motherboard"));
    EXPECT_EQ(device_type_name(static_cast<DeviceType>(4)), json::Value("LedStrip"));
    EXPECT_EQ(device_type_name(static_cast<DeviceType>(9)), json::Value("HeadsetStand"));
    EXPECT_EQ(device_type_name(static_cast<DeviceType>(21)), json::Value("Unknown"));
}

}  // namespace
}  // namespace velkora::api
