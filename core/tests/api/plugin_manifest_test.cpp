/*
 * Exercises two readers of plugin manifests: one for the general plugin keys and one for the match
 * section of controllers. Either takes JSON text and gives back a filled record or an error string
 * with line and column. Accepted texts are checked member by member or by a small predicate per
 * case, rejected ones by the complete message, so wording and position are both part of the
 * contract. The two readers are independent and can be given the same text, each taking the keys
 * it knows.
 */
#include "api/plugin_manifest.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


// A manifest with the seven required keys, followed by `extra` (which starts with a comma).
std::string manifest(std::string_view extra = "") {
    // The opening brace and the seven keys take 102 characters, so extra starts at column 103. The
    // error columns expected further down rest on that length; changing a value here shifts them.
    return R"({"id":"p","version":"1","name":"n","publisher":"x","type":"effect","language":"lua","entry":"main.lua")" +
           std::string(extra) + "}";
}

TEST(PluginManifestReader, ReadsEveryKeyAndSkipsTheOthers) {
    const auto m = parse_plugin_manifest(test::read_fixture("api/controller_manifest.json"));
    // ASSERT rather than EXPECT, because the accesses below need a parsed record and must not run
    // after a failure.
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, "com.example.serial-strip");
    EXPECT_EQ(m->version, "1.2.0");
    EXPECT_EQ(m->name, "plugin.name");
    EXPECT_EQ(m->publisher, "Example Lights");
    EXPECT_EQ(m->description, "Drives a serial LED strip");
    EXPECT_EQ(m->repository, "https://example.com/serial-strip");
    EXPECT_EQ(m->license, "MIT");
    EXPECT_EQ(m->type, "controller");
    EXPECT_EQ(m->language, "lua");
    EXPECT_EQ(m->entry, "main.lua");
    EXPECT_EQ(m->permissions, (std::vector<std::string>{"serial", "hid"}));
    // `translations` fills the translation map; a locale given twice keeps its later value.
    ASSERT_EQ(m->locales.size(), 2u);
    EXPECT_EQ(m->locales.at("de"), json::Value::parse(R"({"plugin.name":"LED-Streifen"})"));
    EXPECT_EQ(m->locales.at("en"), json::Value::parse(R"({"plugin.name":"Serial strip"})"));
    EXPECT_EQ(m->native.module_dirs, std::vector<std::string>{"lua_modules"});
    EXPECT_EQ(m->native.dll_dirs, std::vector<std::string>{"bin"});
    EXPECT_EQ(m->native.preload_dlls, std::vector<std::string>{"bin/driver.so"});
    EXPECT_EQ(m->page, std::nullopt);
    EXPECT_EQ(m->page_url, std::nullopt);  // a camel-case `pageUrl` is not a key of the manifest
}

TEST(PluginManifestReader, IgnoresTheKeysOfTheEffectReader) {
    // One text goes to both readers. Neither fails on it, and the controller reader leaves match
    // empty.
    const auto m = parse_plugin_manifest(test::read_fixture("api/effect_manifest.json"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, "com.example.aurora");
    EXPECT_EQ(m->type, "effect");
    EXPECT_EQ(m->locales.at("en")["effect.name"], "Aurora");
    const auto c = parse_controller_manifest(test::read_fixture("api/effect_manifest.json"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->match);
}

TEST(PluginManifestReader, FillsAbsentKeysWithNothing) {
    // Optional strings become nullopt, lists and maps become empty, and native is present with
    // three empty lists instead of being optional itself.
    const auto m = parse_plugin_manifest(manifest());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->description, std::nullopt);
    EXPECT_EQ(m->repository, std::nullopt);
    EXPECT_EQ(m->license, std::nullopt);
    EXPECT_EQ(m->page, std::nullopt);
    EXPECT_EQ(m->page_url, std::nullopt);
    EXPECT_TRUE(m->permissions.empty());
    EXPECT_TRUE(m->locales.empty());
    EXPECT_TRUE(m->native.module_dirs.empty() && m->native.dll_dirs.empty() && m->native.preload_dlls.empty());
}

TEST(PluginManifestReader, AcceptsTheOtherFormsOfItsKeys) {
    // i18n and translations are other names for locales, and null counts as absent for optional
    // strings. Key names must match exactly, so moduleDirs, ID and a type key with a trailing
    // blank are skipped. An array can stand for the object by position, here with fifteen elements
    // from id to page_url. The text is a std::string because manifest returns a temporary, which a
    // string_view would outlive.
    const std::pair<std::string, std::function<bool(const PluginManifest&)>> cases[] = {
        {manifest(R"(,"locales":{"fr":"x"})"), [](auto& m) { return m.locales.at("fr") == "x"; }},
        {manifest(R"(,"i18n":{"fr":"x"})"), [](auto& m) { return m.locales.at("fr") == "x"; }},
        {manifest(R"(,"translations":{"fr":{"a":[1]}})"), [](auto& m) { return m.locales.at("fr")["a"][0] == 1; }},
        {manifest(R"(,"description":null,"license":null)"), [](auto& m) { return !m.description && !m.license; }},
        {manifest(R"(,"native":{})"), [](auto& m) { return m.native.module_dirs.empty(); }},
        {manifest(R"(,"native":{"moduleDirs":["x"]})"), [](auto& m) { return m.native.module_dirs.empty(); }},
        {manifest(R"(,"native":[["a"]])"), [](auto& m) { return m.native.module_dirs == std::vector<std::string>{"a"}; }},
        {manifest(R"(,"page":"ui/index.html","page_url":"http://x")"),
         [](auto& m) { return m.page == "ui/index.html" && m.page_url == "http://x"; }},
        {R"(["p","1","n","x",null,"r",null,"effect","lua","main.lua",["a"],{},{},null,"u"])",
         [](auto& m) { return m.id == "p" && m.repository == "r" && m.permissions.size() == 1 && m.page_url == "u"; }},
        {manifest(R"(,"id2":1,"type ":2,"ID":3)"), [](auto& m) { return m.id == "p" && m.type == "effect"; }},
    };
    for (const auto& [text, check] : cases) {
        const auto m = parse_plugin_manifest(text);
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_TRUE(check(*m)) << text;
    }
}

// Reading stops at the first problem, so a name of the wrong type is reported even though
// publisher is missing as well. Missing keys show only at the closing brace: the first text lacks
// version and entry, and column 65 is its last character. The short array has ten elements yet
// reports length 13, because positions 10 to 12, counted from 0, may be left out and page at
// position 13 may not.
TEST(PluginManifestReader, ReportsTheFirstErrorWithItsPosition) {
    // Columns count from 1 and mostly mark the end of the offending token. The added id key fills
    // columns 104 to 107, and the duplicate is reported at 107, before its value is read. Two
    // spellings of locales are duplicates too, reported under the main name. A sequence in the
    // wrong place is reported one column before its bracket: at 113 for a bracket at 114.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"id":"p","name":"n","publisher":"x","type":"t","language":"lua"})",
         "missing field `version` at line 1 column 65"},
        {manifest(R"(,"locales":{},"translations":{})"), "duplicate field `locales` at line 1 column 130"},
        {manifest(R"(,"i18n":{},"translations":{})"), "duplicate field `locales` at line 1 column 127"},
        {manifest(R"(,"id":"q")"), "duplicate field `id` at line 1 column 107"},
        {manifest(R"(,"permissions":null)"), "invalid type: null, expected a sequence at line 1 column 121"},
        {manifest(R"(,"permissions":["a",1])"), "invalid type: integer `1`, expected a string at line 1 column 123"},
        {manifest(R"(,"locales":null)"), "invalid type: null, expected a map at line 1 column 117"},
        {manifest(R"(,"locales":["de"])"), "invalid type: sequence, expected a map at line 1 column 113"},
        {manifest(R"(,"native":null)"), "invalid type: null, expected struct PluginNativeManifest at line 1 column 116"},
        {manifest(R"(,"native":{"dll_dirs":null})"), "invalid type: null, expected a sequence at line 1 column 128"},
        {R"({"id":"p","version":"1","name":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"("manifest")", R"(invalid type: string "manifest", expected struct PluginManifest at line 1 column 10)"},
        {R"(["p","1","n","x",null,null,null,"effect","lua","main.lua"])",
         "invalid length 13, expected struct PluginManifest with 15 elements at line 1 column 58"},
        {"\xEF\xBB\xBF" + manifest(), "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {manifest() + "\n}", "trailing characters at line 2 column 1"},
    };
    for (const auto& [text, error] : cases) {
        const auto m = parse_plugin_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error(), error) << text;
    }
}

TEST(ControllerManifestReader, ReadsTheMatchSectionBesideThePluginKeys) {
    const auto c = parse_controller_manifest(test::read_fixture("api/controller_manifest.json"));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->match);
    EXPECT_EQ(c->match->protocol, "serial");
    EXPECT_EQ(c->match->baud_rate, 115200u);
    EXPECT_EQ(c->match->timeout_ms, 250u);
    ASSERT_EQ(c->match->rules.size(), 3u);
    // Ids stay the JSON values that were written.
    const auto& r = c->match->rules;
    // Nothing is converted at this stage. 0x1A86 equals 6790, yet the first rule holds a string
    // and the second a number, so code that compares ids has to handle both forms.
    EXPECT_EQ(r[0].vid, json::Value("0x1A86"));
    EXPECT_EQ(r[0].pid, json::Value(29987));
    EXPECT_EQ(r[0].interface_number, json::Value(0));
    EXPECT_EQ(r[1].vid, json::Value(6790));
    EXPECT_EQ(r[1].pid, json::Value("7523"));
    EXPECT_EQ(r[1].interface_number, std::nullopt);
    EXPECT_EQ(r[2].vid, json::Value("1a86"));
    EXPECT_EQ(r[2].pid, std::nullopt);
}

TEST(ControllerManifestReader, ReadsMatchForms) {
    // An empty object is accepted, since this reader does not ask for the plugin keys. A null
    // match counts as absent, as do null rates and a null vid. The camel-case spellings baudRate
    // and timeoutMs work beside the others. In array form a match is protocol, rules, baud rate
    // and timeout, and a rule is vid, pid and interface number.
    const std::pair<std::string_view, std::function<bool(const ControllerManifest&)>> cases[] = {
        {R"({})", [](auto& c) { return !c.match; }},
        {R"({"match":null})", [](auto& c) { return !c.match; }},
        {R"({"match":{"protocol":"hid"}})",
         [](auto& c) { return c.match->rules.empty() && !c.match->baud_rate && !c.match->timeout_ms; }},
        {R"({"match":{"protocol":"s","baud_rate":9600}})", [](auto& c) { return c.match->baud_rate == 9600u; }},
        {R"({"match":{"protocol":"s","baudRate":9600}})", [](auto& c) { return c.match->baud_rate == 9600u; }},
        {R"({"match":{"protocol":"s","baud_rate":4294967295,"timeoutMs":18446744073709551615}})",
         [](auto& c) { return c.match->baud_rate == 4294967295u && c.match->timeout_ms == UINT64_MAX; }},
        {R"({"match":{"protocol":"s","baud_rate":null,"timeout_ms":null}})",
         [](auto& c) { return !c.match->baud_rate && !c.match->timeout_ms; }},
        {R"({"match":{"protocol":"s","rules":[{"vid":null,"interface_number":"2"},{}]}})",
         [](auto& c) { return !c.match->rules[0].vid && c.match->rules[0].interface_number == "2"; }},
        {R"({"match":["s",[[1,2,3]],null,7]})",
         [](auto& c) { return c.match->rules[0].interface_number == 3 && c.match->timeout_ms == 7u; }},
    };
    for (const auto& [text, check] : cases) {
        const auto c = parse_controller_manifest(text);
        ASSERT_TRUE(c) << text << ": " << c.error();
        EXPECT_TRUE(check(*c)) << text;
    }
}

TEST(ControllerManifestReader, ReportsMatchErrors) {
    // Numbers are not coerced: 9600.0 and 1e3 are whole in value but count as floating point, and
    // -1 and 4294967296 lie outside u32. rules may be absent but not null. A match array holding
    // only the protocol reports length 2, because rules at position 1 may be left out and the baud
    // rate at position 2 may not. A rule written as an array needs its three elements, although an
    // empty object is a valid rule.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"match":{"protocol":"s","baudRate":1,"baud_rate":1}})", "duplicate field `baud_rate` at line 1 column 49"},
        {R"({"match":{"protocol":"s","timeoutMs":1,"timeout_ms":1}})", "duplicate field `timeout_ms` at line 1 column 51"},
        {R"({"match":{"protocol":"s","baud_rate":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {R"({"match":{"protocol":"s","baud_rate":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
        {R"({"match":{"protocol":"s","baud_rate":9600.0}})",
         "invalid type: floating point `9600.0`, expected u32 at line 1 column 43"},
        {R"({"match":{"protocol":"s","timeout_ms":1e3}})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 41"},
        {R"({"match":{"rules":[]}})", "missing field `protocol` at line 1 column 21"},
        {R"({"match":{"protocol":"s","rules":null}})", "invalid type: null, expected a sequence at line 1 column 37"},
        {R"({"match":{"protocol":"s","rules":[{"interface":1,"interfaceNumber":1}]}})",
         "duplicate field `interface_number` at line 1 column 66"},
        {R"({"match":{"protocol":"s","rules":[[1,2]]}})",
         "invalid length 2, expected struct ManifestMatchRule with 3 elements at line 1 column 39"},
        {R"({"match":{"protocol":"s","rules":["0x1A86"]}})",
         R"(invalid type: string "0x1A86", expected struct ManifestMatchRule at line 1 column 42)"},
        {R"({"match":["s"]})", "invalid length 2, expected struct ManifestMatch with 4 elements at line 1 column 14"},
        {R"({"match":true})", "invalid type: boolean `true`, expected struct ManifestMatch at line 1 column 13"},
        {R"([])", "invalid length 0, expected struct ControllerManifest with 1 element at line 1 column 2"},
    };
    for (const auto& [text, error] : cases) {
        const auto c = parse_controller_manifest(text);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error(), error) << text;
    }
}

}  // namespace
}  // namespace velkora::api
