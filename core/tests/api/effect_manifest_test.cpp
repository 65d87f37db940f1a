/*
 * Checks how an effect manifest is read from JSON text, and how resolved select options and
 * dependencies are written as JSON. The reader yields either a manifest or an error text, and
 * tables pair each input with a predicate or with the exact message, position included. One test
 * reads a full manifest from a fixture, while the others use short texts, often a single parameter
 * wrapped by with_param. The writers take other types than the reader fills, with labels and
 * numbers already resolved, so reading and writing are not a round trip here.
 */
#include "api/effect_manifest.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {

using json::Value;


// An effect manifest whose only parameter is `param` (a JSON object text without its braces).
std::string with_param(std::string_view param) { return R"({"params":[{)" + std::string(param) + "}]}"; }

// The fixture and these assertions belong together: adding, removing or reordering a parameter
// there shifts the indexes used below.
TEST(EffectManifestReader, ReadsEveryDeclarationOfAManifest) {
    const auto e = parse_effect_manifest(test::read_fixture("api/effect_manifest.json"));
    // ASSERT rather than EXPECT, because the lines after it dereference the result, and a failed
    // read holds no manifest. The same goes for params, options and dependency further down.
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->category, "Ambient");
    EXPECT_EQ(e->icon, "aurora.png");
    ASSERT_TRUE(e->params);
    const auto& p = *e->params;
    ASSERT_EQ(p.size(), 4u);

    EXPECT_EQ(p[0].key, "speed");
    EXPECT_EQ(p[0].label, "param.speed");
    EXPECT_EQ(p[0].group, std::nullopt);
    EXPECT_EQ(p[0].kind, "slider");  // given under "type"
    EXPECT_EQ(p[0].min, 0.0);
    EXPECT_EQ(p[0].max, 10.0);
    EXPECT_EQ(p[0].step, 0.5);
    // The default is kept as raw JSON, so it is compared with a Value, while min, max and step
    // have become doubles.
    EXPECT_EQ(p[0].default_value, Value(3));
    EXPECT_EQ(p[0].options, std::nullopt);
    EXPECT_EQ(p[0].dependency.has_value(), false);

    EXPECT_EQ(p[1].group, "Look");
    EXPECT_EQ(p[1].kind, "select");
    ASSERT_TRUE(p[1].options);
    ASSERT_EQ(p[1].options->size(), 2u);
    EXPECT_EQ((*p[1].options)[0].label, "Calm");
    // Option values are doubles even where a whole number would do, which leaves room for values
    // such as 2.5.
    EXPECT_EQ((*p[1].options)[0].value, 1.0);
    EXPECT_EQ((*p[1].options)[1].value, 2.5);

    // A default can be a whole array. The colour strings stay strings at this stage.
    EXPECT_EQ(p[2].default_value, Value::parse(R"(["#ff0000","#00ff00"])"));
    EXPECT_EQ(p[2].fixed_count, 2u);
    EXPECT_EQ(p[2].min_count, 1u);
    EXPECT_EQ(p[2].max_count, 8u);
    ASSERT_TRUE(p[2].dependency);
    EXPECT_EQ(p[2].dependency->key, "mode");
    // The two conditions are independent optionals: giving only the second must leave the first
    // empty, not null or false.
    EXPECT_EQ(p[2].dependency->equals, std::nullopt);
    EXPECT_EQ(p[2].dependency->not_equals, Value(1));
    EXPECT_EQ(p[2].dependency->behavior, "hide");

    EXPECT_EQ(p[3].default_value, std::nullopt);
    ASSERT_TRUE(p[3].dependency);
    EXPECT_EQ(p[3].dependency->equals, Value(true));  // any value; the runtimes check it
}

// Covers the freedom the format allows: unknown keys are ignored, null means absent for optional
// fields, names have alternative spellings, and records may be arrays with their fields in fixed
// order.
TEST(EffectManifestReader, ReadsOptionalAndAlternativeForms) {
    // std::function gives the differently typed lambdas one common type for the table. Note the
    // split between "params":null, which leaves the list absent, and "params":[], which gives a
    // present but empty list.
    const std::pair<std::string, std::function<bool(const EffectManifest&)>> cases[] = {
        {R"({"id":"x","match":{}})", [](auto& e) { return !e.category && !e.icon && !e.params; }},
        {R"({"params":null,"icon":null})", [](auto& e) { return !e.params && !e.icon; }},
        {R"({"params":[]})", [](auto& e) { return e.params && e.params->empty(); }},
        {R"([null,"i",[]])", [](auto& e) { return !e.category && e.icon == "i" && e.params->empty(); }},
        {with_param(R"("key":"k","label":"l","kind":"color")"), [](auto& e) { return (*e.params)[0].kind == "color"; }},
        {with_param(R"("key":"k","label":"l","type":"color")"), [](auto& e) { return (*e.params)[0].kind == "color"; }},
        {with_param(R"("key":"k","label":"l","fixed_count":3,"min_count":0,"maxCount":18446744073709551615)"),
         [](auto& e) {
             // 18446744073709551615 is the largest 64-bit unsigned value. It would be rounded if
             // it passed through a double, so counts must be read as integers. A count of 0 is
             // present, not missing.
             const auto& p = (*e.params)[0];
             return p.fixed_count == 3u && p.min_count == 0u && p.max_count == UINT64_MAX;
         }},
        {with_param(R"("key":"k","label":"l","fixedCount":3)"), [](auto& e) { return (*e.params)[0].fixed_count == 3u; }},
        {with_param(R"("key":"k","label":"l","min":-2,"max":1e2,"step":null)"),
         [](auto& e) {
             // Bounds accept integers and exponents alike: -2 becomes -2.0 and 1e2 becomes 100.0.
             // A null step reads as no step.
             const auto& p = (*e.params)[0];
             return p.min == -2.0 && p.max == 100.0 && !p.step;
         }},
        {with_param(R"("key":"k","label":"l","default":[0.25,{"a":null}])"),
         [](auto& e) { return (*e.params)[0].default_value == Value::parse(R"([0.25,{"a":null}])"); }},
        {with_param(R"("key":"k","label":"l","options":[["Red",1],{"value":2,"label":"Blue"}])"),
         [](auto& e) {
             // The list mixes both option forms, a [label, value] pair and an object whose keys
             // come in reverse order.
             const auto& o = *(*e.params)[0].options;
             return o[0].label == "Red" && o[0].value == 1.0 && o[1].label == "Blue";
         }},
        {with_param(R"("key":"k","label":"l","dependency":{})"),
         [](auto& e) {
             // An empty object still yields a dependency, one with four empty fields, so callers
             // cannot take its presence as proof of a key.
             const auto& d = *(*e.params)[0].dependency;
             return !d.key && !d.equals && !d.not_equals && !d.behavior;
         }},
        {with_param(R"("key":"k","label":"l","dependency":{"not_equals":false,"key":null})"),
         [](auto& e) {
             // false is a condition to compare with and must not be confused with a missing one,
             // while a null key does count as missing.
             const auto& d = *(*e.params)[0].dependency;
             return !d.key && d.not_equals == Value(false);
         }},
        {with_param(R"("key":"k","label":"l","dependency":["m",1,null,"disable"])"),
         [](auto& e) {
             // Array slots are key, equals, not_equals, behavior, and the null in the third slot
             // leaves that condition empty.
             const auto& d = *(*e.params)[0].dependency;
             return d.key == "m" && d.equals == Value(1) && !d.not_equals && d.behavior == "disable";
         }},
        {R"({"params":[["k","l",null,"toggle",true,null,null,null,null,null,null,null,null]]})",
         [](auto& e) { return (*e.params)[0].kind == "toggle" && (*e.params)[0].default_value == Value(true); }},
    };
    // A failed read ends the whole test at that row, since there is nothing to check, but a failed
    // predicate lets the remaining rows run. The input text in the message identifies the row.
    for (const auto& [text, check] : cases) {
        const auto e = parse_effect_manifest(text);
        ASSERT_TRUE(e) << text << ": " << e.error();
        EXPECT_TRUE(check(*e)) << text;
    }
}

// Compares complete messages, so wording, field name and position are all fixed. A single bad
// parameter makes the whole read fail, with no partial manifest returned.
TEST(EffectManifestReader, RejectsTheWholeEffectPartOnTheFirstBadDeclaration) {
    // with_param puts 12 characters before its argument, so character n of it is at column 12 + n.
    // For "key":"k", nine characters long, the closing brace is at column 22, where the missing
    // label is reported. A repeated alias is reported under one name: kind then type gives `kind`.
    // When several fields are missing, the first is named: an empty option lacks label and value,
    // and label is reported.
    const std::pair<std::string, std::string_view> cases[] = {
        {with_param(""), "missing field `key` at line 1 column 13"},
        {with_param(R"("key":"k")"), "missing field `label` at line 1 column 22"},
        {with_param(R"("key":"k","label":null)"), "invalid type: null, expected a string at line 1 column 34"},
        {with_param(R"("key":"k","label":["l"])"), "invalid type: sequence, expected a string at line 1 column 30"},
        {with_param(R"("key":"k","label":"l","kind":"a","type":"b")"), "duplicate field `kind` at line 1 column 51"},
        {with_param(R"("key":"k","label":"l","fixedCount":1,"fixed_count":1)"),
         "duplicate field `fixedCount` at line 1 column 62"},
        {with_param(R"("key":"k","label":"l","max_count":1,"maxCount":1)"), "duplicate field `maxCount` at line 1 column 58"},
        {with_param(R"("key":"k","label":"l","fixedCount":3.0)"),
         "invalid type: floating point `3.0`, expected usize at line 1 column 50"},
        {with_param(R"("key":"k","label":"l","minCount":3e0)"),
         "invalid type: floating point `3.0`, expected usize at line 1 column 48"},
        {with_param(R"("key":"k","label":"l","minCount":-1)"), "invalid value: integer `-1`, expected usize at line 1 column 47"},
        {with_param(R"("key":"k","label":"l","minCount":"3")"),
         R"(invalid type: string "3", expected usize at line 1 column 48)"},
        {with_param(R"("key":"k","label":"l","min":"0")"), R"(invalid type: string "0", expected f64 at line 1 column 43)"},
        {with_param(R"("key":"k","label":"l","step":true)"), "invalid type: boolean `true`, expected f64 at line 1 column 45"},
        {with_param(R"("key":"k","label":"l","options":"x")"),
         R"(invalid type: string "x", expected a sequence at line 1 column 47)"},
        {with_param(R"("key":"k","label":"l","options":[{"label":"a"}])"), "missing field `value` at line 1 column 58"},
        {with_param(R"("key":"k","label":"l","options":[{}])"), "missing field `label` at line 1 column 47"},
        {with_param(R"("key":"k","label":"l","options":[{"label":"a","value":"2"}])"),
         R"(invalid type: string "2", expected f64 at line 1 column 69)"},
        {with_param(R"("key":"k","label":"l","options":[["a"]])"),
         "invalid length 1, expected struct ManifestSelectOption with 2 elements at line 1 column 50"},
        {with_param(R"("key":"k","label":"l","dependency":{"notEquals":1,"not_equals":1})"),
         "duplicate field `not_equals` at line 1 column 74"},
        {with_param(R"("key":"k","label":"l","dependency":{"behavior":1})"),
         "invalid type: integer `1`, expected a string at line 1 column 60"},
        {with_param(R"("key":"k","label":"l","dependency":"hide")"),
         R"(invalid type: string "hide", expected struct ManifestDependency at line 1 column 53)"},
        {with_param(R"("key":"k","label":"l","dependency":[])"),
         "invalid length 0, expected struct ManifestDependency with 4 elements at line 1 column 49"},
        {R"({"params":[["k","l"]]})", "invalid length 2, expected struct ManifestParam with 13 elements at line 1 column 20"},
        {R"({"params":["speed"]})", R"(invalid type: string "speed", expected struct ManifestParam at line 1 column 18)"},
        {R"({"params":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"category":1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
        {R"({"icon":"a","icon":"b"})", "duplicate field `icon` at line 1 column 18"},
        {R"({"params":[],"params":[]})", "duplicate field `params` at line 1 column 21"},
        {R"([null,null])", "invalid length 2, expected struct EffectManifest with 3 elements at line 1 column 11"},
        {R"(5)", "invalid type: integer `5`, expected struct EffectManifest at line 1 column 1"},
        {R"({"params":[]} x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& [text, error] : cases) {
        const auto e = parse_effect_manifest(text);
        // The check must come before error() is read, because a successful result has no error to
        // compare.
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(e.error(), error) << text;
    }
}

TEST(ResolvedParamWriters, WriteSelectOptionsWithBothKeys) {
    // Values are written as floating point, so 2.0 keeps its fraction. JSON has no NaN, so that
    // value becomes null, while the key itself stays.
    const std::pair<ResolvedSelectOption, std::string_view> cases[] = {
        {{{"Wild", {}}, 2.0}, R"({"label":{"raw":"Wild"},"value":2.0})"},
        {{{"mode.calm", {{"de", "Ruhig"}}}, -0.5}, R"({"label":{"byLocale":{"de":"Ruhig"},"raw":"mode.calm"},"value":-0.5})"},
        {{{"x", {}}, std::numeric_limits<double>::quiet_NaN()}, R"({"label":{"raw":"x"},"value":null})"},
    };
    for (const auto& [option, expected] : cases)
        EXPECT_EQ(json::write_compact(select_option_to_value(option)), expected) << option.label.raw;
}

// Empty fields are dropped rather than written as null, so a rule with nothing set is {}.
TEST(ResolvedParamWriters, WriteOnlyTheDependencyKeysThatHoldAValue) {
    // Slots are key, equals, not_equals, behavior. A condition of 0.0 is a value and must be
    // written. The output key is notEquals, although the reader also takes not_equals.
    const std::pair<ResolvedDependency, std::string_view> cases[] = {
        {{"mode", 2.0, std::nullopt, std::nullopt}, R"({"equals":2.0,"key":"mode"})"},
        {{"mode", std::nullopt, 0.0, "hide"}, R"({"behavior":"hide","key":"mode","notEquals":0.0})"},
        {{std::nullopt, std::nullopt, std::nullopt, "disable"}, R"({"behavior":"disable"})"},
        {{}, R"({})"},
    };
    // Conditions are plain doubles in this type, whereas the manifest's own dependency keeps any
    // JSON value, such as true.
    for (const auto& [rule, expected] : cases) EXPECT_EQ(json::write_compact(manifest_dependency_to_value(rule)), expected);
}

}  // namespace
}  // namespace velkora::api
