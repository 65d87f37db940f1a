/*
 * Checks how registered effect plugins become definitions, interface and extension JSON,
 * translated texts, validated parameter values and change categories. Each test starts from
 * registries rebuilt from the all-kinds fixture and from empty enabled states. Tests that need
 * other plugins write them to a temporary tree and rebuild the registries again, which replaces
 * the fixture. Registries and enabled states are shared by the whole process, so the set-up has to
 * come before any lookup.
 */
#include "plugin/effect/catalogue.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/effect/manager_catalogue.hpp"
#include "tree_fixture.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::effect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixture = fs::path(velkora::test::fixtures_dir()) / "plugin/all_kinds";
constexpr std::string_view kId = "fixture.all-kinds";

// Comparisons are made on text, so the form of a number counts: a validated 2 has to come back as
// 2.0.
std::string compact(const json& v) { return velkora::json::write_compact(v); }

class EffectCatalogue : public testing::Test {
protected:
    void SetUp() override {
        // When this assertion fails, gtest leaves out the test body, so no test runs on the
        // registries of an earlier one.
        ASSERT_TRUE(core::rebuild_plugin_registries_forced({{kFixture, 0, false}}));
        core::replace_effect_enabled_states({});
    }
    // Runs after a failed assertion too, so an effect that one test switched off is never still
    // off in the next.
    void TearDown() override { core::replace_effect_enabled_states({}); }

    // Line ends at the end of the file are taken off because the compact text it is compared with
    // has none.
    static std::string golden(std::string_view name) {
        std::string text = test::read_file(kFixture.parent_path() / name);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
};

TEST_F(EffectCatalogue, InterfaceAndExtensionFormsOfEveryKind) {
    const auto def = find_effect_definition(kId);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->name, "effect.name");
    EXPECT_EQ(def->group, "group.demo");
    EXPECT_EQ(def->icon, "icon.png");
    EXPECT_EQ(def->permissions, (std::vector<std::string>{"audio:capture"}));

    json dtos = json::array();
    // The interface form is built parameter by parameter and needs the plugin's locales for its
    // texts; the extension form below is made for the whole effect from its id.
    for (const EffectParamDefinition& p : *def->params)
        dtos.push_back(api::effect_param_to_value(effect_param_dto(p, def->locales.get())));
    EXPECT_EQ(compact(dtos), golden("all_kinds.interface.json"));

    const auto descriptors = param_descriptor_json(kId);
    ASSERT_TRUE(descriptors);
    EXPECT_EQ(compact(json(*descriptors)), golden("all_kinds.extension.json"));

    // The defaults are one object by parameter key, written with its keys in ascending order.
    const auto defaults = default_effect_params(kId);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(compact(*defaults),
              R"({"band":[10.0,40.0],"color":"#FF0000","mirror":true,"mode":0.0,"palette":["#000000","#FFFFFF"],"speed":4.0})");
}

TEST_F(EffectCatalogue, LooksPluginTextsUpInEveryLocale) {
    // "de" holds "a.b" both as a whole key and as a path, to show which one wins. "fr" is not an
    // object and must add nothing instead of making the lookup fail.
    const core::LocaleList locales = {
        {"de", json::parse(R"({"a.b":"whole","a":{"b":"nested"},"obj":{"x":"y"},"k":{"":{"":"empty segments"}}})")},
        {"en", json::parse(R"({"a":{"b":"nested en"},"obj.x":{"not":"string"},"long":"x","plain":"Plain"})")},
        {"fr", json("not an object")},
    };
    struct Case {
        std::string text;
        std::map<std::string, std::string> by_locale;
    };
    // The whole text is tried as a key first, then as a path split at the dots: "a.b" gives
    // "whole" in de, while en has no such key and is followed through a to b. "k.." splits into
    // "k" and two empty segments, which are looked up like others.
    const Case cases[] = {
        {"a.b", {{"de", "whole"}, {"en", "nested en"}}},
        {"obj.x", {{"de", "y"}}},  // en's whole-text member is no string and is not retried as a path
        {"plain", {{"en", "Plain"}}},
        {"k..", {{"de", "empty segments"}}},
        {"with space", {}},
        {"", {}},
        {std::string(63, 'a'), {}},
        {std::string(64, 'a'), {}},
        {"missing.key", {}},
    };
    for (const Case& c : cases) {
        const api::LocalizedText t = lookup_plugin_text(c.text, &locales);
        EXPECT_EQ(t.raw, c.text);
        EXPECT_EQ(t.by_locale, c.by_locale) << c.text;
    }
    // Both keys exist here, so only the length decides: 63 characters are looked up, 64 are not.
    // The cases above could not show this, as their locales have neither key.
    core::LocaleList long_key = {{"en", json{{std::string(63, 'a'), "63"}, {std::string(64, 'a'), "64"}}}};
    EXPECT_EQ(lookup_plugin_text(std::string(63, 'a'), &long_key).by_locale.size(), 1u);
    EXPECT_TRUE(lookup_plugin_text(std::string(64, 'a'), &long_key).by_locale.empty());
    // No locale list means no translations; below, a text without translations leaves the locale
    // part out of its JSON altogether.
    EXPECT_TRUE(lookup_plugin_text("plain", nullptr).by_locale.empty());
    EXPECT_EQ(compact(localized_text_json("zzz", &locales)), R"({"raw":"zzz"})");
}

TEST_F(EffectCatalogue, SelectDefaultsSnapOnlyInTheInterfaceForm) {
    SelectParam select{{{"One", 1.0}, {"Two", 2.0}}, 0.0};
    const auto dto_default = [](const SelectParam& s) {
        const EffectParamDefinition p{"m", "M", std::nullopt, s, std::nullopt};
        return std::get<api::SelectParam>(effect_param_dto(p, nullptr).kind).default_value;
    };
    // The default 0.0 is none of the options 1.0 and 2.0, so the interface form gives the first
    // option instead.
    EXPECT_EQ(dto_default(select), 1.0);
    select.default_value = 2.0 + 1e-17;  // within the epsilon of an option
    EXPECT_EQ(dto_default(select), 2.0 + 1e-17);
    // Without options there is nothing to snap to, and the default stays as it is.
    EXPECT_EQ(dto_default(SelectParam{{}, 0.0}), 0.0);
}

TEST_F(EffectCatalogue, ValidatesIncomingValues) {
    // Parameters that are not given are not filled in: {} stays {}. Numbers out of range are
    // clamped, not refused: speed 250 becomes 10.0 and -3.5 becomes 1.0. The band [90,10] is also
    // put in order and ends as [10.0,50.0]. A select value must match an option, so 2.001 is an
    // error. Colours need only be strings, as "#1" passes.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", R"({})"},
        {R"({"speed":250})", R"({"speed":10.0})"},
        {R"({"speed":-3.5})", R"({"speed":1.0})"},
        {R"({"band":[90,10]})", R"({"band":[10.0,50.0]})"},
        {R"({"mode":2})", R"({"mode":2.0})"},
        {R"({"mode":2.0})", R"({"mode":2.0})"},
        {R"({"mode":2.001})", "Param 'mode' must match one of the declared select options"},
        {R"({"mirror":false,"color":"#00FF00"})", R"({"color":"#00FF00","mirror":false})"},
        {R"({"palette":["#1","#2","#3"]})", R"({"palette":["#1","#2","#3"]})"},
        {R"({"palette":["#1"]})", "Param 'palette' must contain at least 2 colors"},
        {R"({"palette":["#1","#2","#3","#4","#5"]})", "Param 'palette' must contain at most 4 colors"},
        {R"({"palette":["#1",2,"#3"]})", "Param 'palette' color at index 1 must be a string"},
        {R"({"palette":"#1"})", "Param 'palette' must be an array of color strings"},
        {R"({"speed":"fast"})", "Param 'speed' must be a number"},
        {R"({"band":5})", "Param 'band' must be an array of two numbers"},
        {R"({"band":[1,2,3]})", "Param 'band' must contain exactly two numbers"},
        {R"({"band":["a",2]})", "Param 'band' value at index 0 must be a number"},
        {R"({"band":[1,null]})", "Param 'band' value at index 1 must be a number"},
        {R"({"mirror":1})", "Param 'mirror' must be a boolean"},
        {R"({"color":7})", "Param 'color' must be a string"},
        // Keys are checked in ascending order: "band" comes before the unknown "zz".
        {R"({"zz":1,"band":"bad"})", "Param 'band' must be an array of two numbers"},
        {R"({"zz":1,"speed":2})", "Effect 'fixture.all-kinds' has no parameter 'zz'"},
    };
    for (const auto& [input, expected] : cases) {
        const auto r = validate_effect_params(kId, json::parse(input));
        // The expected column holds either the written object or the error text, so a case that
        // succeeds where it should fail is caught as well.
        EXPECT_EQ(r ? compact(*r) : r.error(), expected) << input;
    }
    EXPECT_EQ(validate_effect_params("no.such.effect", json::object()).error(), "Effect 'no.such.effect' not found");
}

TEST_F(EffectCatalogue, ClampsIntoOrderedBoundsWhenMinExceedsMax) {
    test::TempTree tree;
    test::write_plugin(tree / "p", "reversed", "effect",
                       R"("params":[{"key":"s","label":"S","min":100,"max":0},{"key":"r","label":"R","kind":"range-slider","min":10,"max":0}])");
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree.path(), 1, false}}));
    // The bounds are swapped in the manifest, and clamping with the low bound above the high one
    // has no meaning (std::clamp leaves it undefined). Taken in order, 0 to 100 turns 150 into
    // 100.0, and 0 to 10 turns [-5,20] into [0.0,10.0].
    const auto r = validate_effect_params("reversed", json::parse(R"({"s":150,"r":[-5,20]})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(compact(*r), R"({"r":[0.0,10.0],"s":100.0})");
}

TEST_F(EffectCatalogue, ClassifiesParameterChanges) {
    test::TempTree tree;
    // A parameter without a kind is a slider. The spelling "range_slider" is accepted here, as
    // "range-slider" is in the test above.
    test::write_plugin(tree / "p", "classify", "effect", R"("params":[
        {"key":"Speed","label":"a"},{"key":"BRIGHTNESS","label":"b"},{"key":"waveSpeedMax","label":"c"},
        {"key":"tint","label":"d","kind":"color"},{"key":"bgColorMode","label":"e","kind":"toggle"},
        {"key":"maxBrightness","label":"f"},{"key":"pal","label":"g","kind":"multi-color"},
        {"key":"band","label":"h","kind":"range_slider"},{"key":"sel","label":"i","kind":"select"}])");
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree.path(), 1, false}}));
    // "speed" and "color" count inside a longer key and in any case, as in "waveSpeedMax" and
    // "bgColorMode", but "maxBrightness" does not count as brightness. "tint" and "pal" get their
    // category from their kind, since their keys say nothing.
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"Speed", "slider", "speed"},       {"BRIGHTNESS", "slider", "brightness"}, {"waveSpeedMax", "slider", "speed"},
        {"tint", "color", "color"},         {"bgColorMode", "toggle", "color"},     {"maxBrightness", "slider", "other"},
        {"pal", "multi_color", "color"},    {"band", "range_slider", "other"},      {"sel", "select", "other"},
    };
    for (const auto& [key, kind, category] : cases) {
        const auto c = classify_param_adjustment("classify", key);
        ASSERT_TRUE(c) << key;
        EXPECT_EQ(c->first, kind) << key;
        EXPECT_EQ(c->second, category) << key;
    }
    EXPECT_FALSE(classify_param_adjustment("classify", "speed")) << "keys are matched exactly";
    EXPECT_FALSE(classify_param_adjustment("nope", "Speed"));
}

TEST_F(EffectCatalogue, DisabledEffectsAreNotOffered) {
    test::TempTree tree;
    test::write_plugin(tree / "a", "fx.on", "effect");
    test::write_plugin(tree / "b", "fx.off", "effect");
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree.path(), 1, false}}));
    // The plugin stays registered while it is off, so each lookup below has to ask the enabled
    // states as well as the registry.
    core::effect_enabled_states().set_plugins_enabled({"fx.off"}, false);
    EXPECT_FALSE(find_effect_definition("fx.off"));
    EXPECT_FALSE(param_descriptor_json("fx.off"));
    EXPECT_FALSE(default_effect_params("fx.off"));
    EXPECT_FALSE(classify_param_adjustment("fx.off", "x"));
    const auto all = list_effects();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "fx.on");
    const auto none = param_descriptor_json("fx.on");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "an effect without parameters has an empty list, not none";
}

TEST_F(EffectCatalogue, ControllerNamesAreTranslatedByThePluginTheirIdNames) {
    test::TempTree tree;
    test::write_plugin(tree / "a", "acme", "controller",
                       R"("match":{"protocol":"serial"},"locales":{"de":{"ctrl.name":"Steuerung"}})");
    test::write_plugin(tree / "b", "bridge", "extension", R"("locales":{"de":{"ext.name":"Brücke"}})");
    ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree.path(), 1, false}}));
    struct Case {
        std::string id, name;
        std::map<std::string, std::string> by_locale;
    };
    // After "controller." the rest must be the plugin's id exactly, so "controller.acme.x" finds
    // nothing. After "extension." the id may be followed by a dot and more, which is why "port-1"
    // is found and "bridgework" is not. A bare id is tried as a controller only: "acme" is
    // translated, "bridge" is not. The raw name comes back in every case.
    const Case cases[] = {
        {"controller.acme", "ctrl.name", {{"de", "Steuerung"}}},
        {"acme", "ctrl.name", {{"de", "Steuerung"}}},
        {"controller.acme.x", "ctrl.name", {}},
        {"extension.bridge", "ext.name", {{"de", "Brücke"}}},
        {"extension.bridge.port-1", "ext.name", {{"de", "Brücke"}}},
        {"extension.bridgework", "ext.name", {}},
        {"bridge", "ext.name", {}},
        {"other", "ctrl.name", {}},
    };
    for (const auto& c : cases) {
        const auto text = controller_display_name(c.id, c.name);
        EXPECT_EQ(text.raw, c.name) << c.id;
        EXPECT_EQ(text.by_locale, c.by_locale) << c.id;
    }
}

}  // namespace
}  // namespace velkora::plugin::effect
