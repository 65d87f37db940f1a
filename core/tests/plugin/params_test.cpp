/*
 * Turns short JSON parameter lists into effect manifests, validates them and checks what comes
 * out. One table pins the exact error for each bad declaration; the other test declares one
 * parameter of many shapes and reads back the defaults that validation filled in. Both go through
 * the same helper, so the manifest parser and the validator are tested together.
 */
#include "plugin/effect/params.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;

// The text is the params array alone, and the helper wraps it in a manifest holding nothing else.
// A parse error is reported as a test failure here, so the error strings the callers compare are
// those of validation.
std::expected<std::vector<EffectParamDefinition>, std::string> declare(std::string_view params_json) {
    auto manifest = api::parse_effect_manifest(std::string("{\"params\":") + std::string(params_json) + "}");
    EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error());
    return validate_manifest_params(manifest->params);
}

TEST(EffectParamDeclarations, RejectsTheFirstBadDeclaration) {
    // Field names and kinds are accepted in two spellings, but messages use one: "range_slider" is
    // reported as 'range-slider', "fixed_count" as fixedCount and "notEquals" as 'not_equals'.
    // Object keys are printed in sorted order, so "j" comes before "k". The counts are checked
    // against each other before the default: with minCount 3 and maxCount 2 the one-color default
    // is also too short, yet the message is about maxCount. That one color is the fallback when no
    // default is declared, hence "default length (1)".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"([{"key":"a","label":"A","kind":"Slider"}])", "Unsupported param kind 'Slider'"},
        {R"([{"key":"a","label":"A","dependency":{"behavior":"fade"}}])", "Unknown dependency behavior 'fade'"},
        {R"([{"key":"a","label":"A","dependency":{"key":"b","equals":null}}])", ""},  // null reads as absent
        {R"([{"key":"a","label":"A","dependency":{"equals":"x"}}])",
         R"(Dependency field 'equals' must be a number or boolean, got String("x"))"},
        {R"([{"key":"a","label":"A","dependency":{"notEquals":[1,true,"q\"\n",2.5]}}])",
         R"(Dependency field 'not_equals' must be a number or boolean, got Array [Number(1), Bool(true), String("q\"\n"), Number(2.5)])"},
        {R"([{"key":"a","label":"A","dependency":{"not_equals":{"k":null,"j":[]}}}])",
         R"(Dependency field 'not_equals' must be a number or boolean, got Object {"j": Array [], "k": Null})"},
        {R"([{"key":"r","label":"R","kind":"range-slider","default":5}])",
         "Param 'r' default must be an array of two numbers for kind 'range-slider'"},
        {R"([{"key":"r","label":"R","kind":"range_slider","default":[1]}])",
         "Param 'r' default must contain exactly two numbers for kind 'range-slider'"},
        {R"([{"key":"r","label":"R","kind":"range-slider","default":[1,"x"]}])",
         "Param 'r' default value at index 1 must be a number for kind 'range-slider'"},
        {R"([{"key":"m","label":"M","kind":"multi-color","default":"#fff"}])",
         "Param 'm' default must be an array of hex color strings for kind 'multi-color'"},
        {R"([{"key":"m","label":"M","kind":"multi_color","default":[]}])",
         "Param 'm' default must contain at least one color for kind 'multi-color'"},
        {R"([{"key":"m","label":"M","kind":"multi-color","default":["#1",2]}])",
         "Param 'm' default color at index 1 must be a string"},
        {R"([{"key":"m","label":"M","kind":"multi-color","default":["a","b","c"],"fixedCount":3,"minCount":2}])",
         "Param 'm' fixedCount (3) must match minCount (2) when both are set"},
        {R"([{"key":"m","label":"M","kind":"multi-color","fixed_count":1,"max_count":2}])",
         "Param 'm' fixedCount (1) must match maxCount (2) when both are set"},
        {R"([{"key":"m","label":"M","kind":"multi-color","fixedCount":2}])", "Param 'm' default length (1) must equal fixedCount (2)"},
        {R"([{"key":"m","label":"M","kind":"multi-color","minCount":3,"maxCount":2}])",
         "Param 'm' maxCount (2) must be greater than or equal to minCount (3)"},
        {R"([{"key":"m","label":"M","kind":"multi-color","minCount":2}])", "Param 'm' default length (1) must be at least minCount (2)"},
        {R"([{"key":"m","label":"M","kind":"multi-color","default":["a","b"],"maxCount":1}])",
         "Param 'm' default length (2) must not exceed maxCount (1)"},
        {R"([{"key":"ok","label":"OK"},{"key":"x","label":"X","kind":"knob"}])", "Unsupported param kind 'knob'"},
    };
    // A list that passes is compared as an empty string, so accepted and refused declarations
    // share one table.
    for (const auto& [params, error] : cases) {
        const auto r = declare(params);
        EXPECT_EQ(r ? std::string() : r.error(), error) << params;
    }
}

TEST(EffectParamDeclarations, FillsDefaultsAndFallbacks) {
    // The third entry names its kind with "type" instead of "kind", which is read the same way.
    const auto r = declare(R"([
        {"key":"plain","label":"Plain"},
        {"key":"s","label":"S","kind":"slider","min":10,"max":20,"step":2,"default":"x","group":"g"},
        {"key":"r","label":"R","type":"range-slider","default":[80,20],"min":0,"max":50},
        {"key":"r2","label":"R2","kind":"range-slider","min":5,"max":9},
        {"key":"sel","label":"Sel","kind":"select","options":[{"label":"One","value":1},{"label":"Two","value":2}]},
        {"key":"t","label":"T","kind":"toggle","default":1},
        {"key":"c","label":"C","kind":"color","default":3},
        {"key":"c2","label":"C2","kind":"color","default":""},
        {"key":"mc","label":"MC","kind":"multi-color"},
        {"key":"d","label":"D","dependency":{"key":"t","equals":true,"notEquals":0.5,"behavior":"hide"}},
        {"key":"u","label":"U","dependency":{"equals":false}}
    ])");
    ASSERT_TRUE(r) << r.error();
    const auto& p = *r;
    ASSERT_EQ(p.size(), 11u);
    // A parameter that declares no kind at all becomes a slider from 0 to 100 with step 1.
    const auto& plain = std::get<SliderParam>(p[0].kind);
    EXPECT_EQ((std::tuple{plain.min, plain.max, plain.step, plain.default_value}), (std::tuple{0.0, 100.0, 1.0, 0.0}));
    EXPECT_EQ(std::get<SliderParam>(p[1].kind).default_value, 10.0) << "a non-number default falls back to min";
    EXPECT_EQ(p[1].group, "g");
    const auto& range = std::get<RangeSliderParam>(p[2].kind);
    EXPECT_EQ((std::pair{range.default_low, range.default_high}), (std::pair{20.0, 80.0})) << "ordered, kept outside bounds";
    const auto& range2 = std::get<RangeSliderParam>(p[3].kind);
    // Without a default the range covers everything from min to max.
    EXPECT_EQ((std::pair{range2.default_low, range2.default_high}), (std::pair{5.0, 9.0}));
    const auto& sel = std::get<SelectParam>(p[4].kind);
    // The fallback is 0 even though the options only hold the values 1 and 2: the first option is
    // not picked.
    EXPECT_EQ(sel.default_value, 0.0);
    ASSERT_EQ(sel.options.size(), 2u);
    EXPECT_EQ(sel.options[1].label, "Two");
    // The default 1 is a number, not a boolean, and is not converted: the toggle starts off.
    EXPECT_FALSE(std::get<ToggleParam>(p[5].kind).default_value);
    // A default that is not a string is replaced by white instead of being reported, unlike the
    // bad multi-color defaults in the table of errors.
    EXPECT_EQ(std::get<ColorParam>(p[6].kind).default_value, "#FFFFFF");
    EXPECT_EQ(std::get<ColorParam>(p[7].kind).default_value, "");
    EXPECT_EQ(std::get<MultiColorParam>(p[8].kind).default_value, (std::vector<std::string>{"#FFFFFF"}));
    // Having a key decides which dependency type is built. Booleans and numbers share one numeric
    // form, so "equals":true is held as 1.0.
    const auto& keyed = std::get<KeyedDependency>(*p[9].dependency);
    EXPECT_EQ(keyed.key, "t");
    EXPECT_EQ(keyed.equals, 1.0);
    EXPECT_EQ(keyed.not_equals, 0.5);
    EXPECT_EQ(keyed.behavior, DependencyBehavior::Hide);
    // With no key, the dependency still exists, and its behavior falls back to Disable when none
    // is named.
    EXPECT_EQ(std::get<UnkeyedDependency>(*p[10].dependency).behavior, DependencyBehavior::Disable);

    // A manifest without a params field is valid and has no parameters.
    const auto none = validate_manifest_params(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velkora::plugin::effect
