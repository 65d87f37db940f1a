/*
 * Covers reading and writing of two stored records, the maps from plugin id to a boolean and the
 * registry index, plus the rule that picks a plugin's install source. Text is parsed, written
 * again and compared with a fixture byte for byte; the sorted fixtures then go through the same
 * round once more, which ties reader and writer to each other. A bad value anywhere fails the
 * parse as a whole, with a message that names line and column.
 */
#include "api/plugin_state.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::api {
namespace {


TEST(PluginsStateFile, WritesAllThreeMapsEvenWhenEmpty) {
    // None of the three keys is required on reading; a missing one becomes an empty map.
    const auto state = parse_plugins_state("{}");
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->controller_plugins.empty() && state->extension_plugins.empty() && state->effect_plugins.empty());
    EXPECT_EQ(write_plugins_state_json(*state), test::read_fixture("api/plugins_state_empty.json"));
}

TEST(PluginsStateFile, WritesIdsInByteOrderAndDropsUnknownKeys) {
    const auto state = parse_plugins_state(test::read_fixture("api/plugins_state_unsorted.json"));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->effect_plugins.at("beta"), true);  // the later of two entries wins
    const std::string golden = test::read_fixture("api/plugins_state_sorted.json");
    EXPECT_EQ(write_plugins_state_json(*state), golden);
    // What the writer produces reads back to the same record.
    const auto again = parse_plugins_state(golden);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(write_plugins_state_json(*again), golden);
}

TEST(PluginsStateFile, ReadsTheArrayFormWithPositionsLeftOut) {
    // The positions are controllers, extensions, effects. Here a missing last position becomes an
    // empty map, while the registry index rejects the short array [1] for its length.
    const auto state = parse_plugins_state(R"([{"a":true},{"b":false}])");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->controller_plugins, (std::map<std::string, bool>{{"a", true}}));
    EXPECT_EQ(state->extension_plugins, (std::map<std::string, bool>{{"b", false}}));
    EXPECT_TRUE(state->effect_plugins.empty());
}

TEST(PluginsStateFile, FailsTheWholeFileOnABadValue) {
    // A repeated id inside a map keeps its later value, but a repeated top-level key is an error.
    // null is not taken as an empty map, nor 1 or a quoted true as a boolean. The array of four
    // fails at column 11, the opening brace of the fourth element, since the record has only three
    // positions.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"controllerPlugins":null})", "invalid type: null, expected a map at line 1 column 25"},
        {R"({"effectPlugins":{"a":true,"b":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        {R"({"effectPlugins":{"a":"true"}})", R"(invalid type: string "true", expected a boolean at line 1 column 28)"},
        {R"({"effectPlugins":{},"effectPlugins":{}})", "duplicate field `effectPlugins` at line 1 column 35"},
        {R"({"extensionPlugins":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
        {R"(true)", "invalid type: boolean `true`, expected struct PluginsStateDto at line 1 column 4"},
        {R"([{},{},{},{}])", "trailing characters at line 1 column 11"},
        {R"({"effectPlugins":{},})", "trailing comma at line 1 column 21"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, error] : cases) {
        const auto state = parse_plugins_state(text);
        ASSERT_FALSE(state) << text;
        EXPECT_EQ(state.error(), error) << text;
    }
}

TEST(RegistryIndexFile, WritesEntriesInIdOrderWithoutAnAbsentImportTime) {
    const auto index = parse_registry_index(test::read_fixture("api/registry_unsorted.json"));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->schema_version, 3u);
    ASSERT_EQ(index->plugins.size(), 3u);
    const auto& zeta = index->plugins.at("com.example.zeta");
    EXPECT_EQ(zeta.source, PluginSource::Package);  // given as {"package": null}
    EXPECT_EQ(zeta.imported_at, std::nullopt);
    EXPECT_EQ(index->plugins.at("com.example.alpha").source, PluginSource::ImportDev);
    EXPECT_EQ(index->plugins.at("com.example.mid").imported_at, std::nullopt);

    // The input order must not show in the output, and a second round that starts from the golden
    // text must reproduce it unchanged.
    const std::string golden = test::read_fixture("api/registry.json");
    EXPECT_EQ(write_registry_index_json(*index), golden);
    const auto again = parse_registry_index(golden);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(write_registry_index_json(*again), golden);
}

TEST(RegistryIndexFile, KeepsTheSchemaVersionAndTheLaterOfTwoEntries) {
    // In array form an entry is hashedDir, type, version, publisher and source; the sixth
    // position, importedAt, may be left out. The second p replaces the first, so directory b and
    // source manual both come from it. 4294967295 is the largest u32 and is kept as read.
    const auto index = parse_registry_index(
        R"({"schemaVersion":4294967295,"plugins":{"p":["a","t","1","x","import"],"p":["b","t","2","x","manual"]}})");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->schema_version, 4294967295u);
    ASSERT_EQ(index->plugins.size(), 1u);
    EXPECT_EQ(index->plugins.at("p").hashed_dir, "b");
    EXPECT_EQ(index->plugins.at("p").source, PluginSource::Manual);
}

TEST(RegistryIndexFile, ReportsTheFirstError) {
    // Wraps the fields as the single entry p, with the first field at column 36. base is 56
    // characters long, so the entry's closing brace falls on column 92, where the missing source
    // is reported.
    const auto entry = [](std::string_view fields) {
        return R"({"schemaVersion":1,"plugins":{"p":{)" + std::string(fields) + "}}}";
    };
    // Holds the required entry fields except source, so that the cases can append different forms
    // of it.
    const std::string base = R"("hashedDir":"d","type":"t","version":"1","publisher":"x")";
    // A source is a variant name or an object with one variant whose value is null. {"package":1}
    // therefore fails at the 1, and a second member fails right after the first null. Names are
    // case-sensitive, so Import is unknown. An entry array of four reports length 4 because
    // source, at position 4 counted from 0, is required.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"schemaVersion":1})", "missing field `plugins` at line 1 column 19"},
        {R"({"plugins":{}})", "missing field `schemaVersion` at line 1 column 14"},
        {R"({"schemaVersion":4294967296,"plugins":{}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"schemaVersion":-1,"plugins":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":1.0,"plugins":{}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":1e0,"plugins":{}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":1,"plugins":null})", "invalid type: null, expected a map at line 1 column 33"},
        {R"({"schemaVersion":1,"plugins":[]})", "invalid type: sequence, expected a map at line 1 column 29"},
        {R"([1])", "invalid length 1, expected struct RegistryIndex with 2 elements at line 1 column 3"},
        {entry(R"("hashedDir":"d","type":"t")"), "missing field `version` at line 1 column 62"},
        {entry(base), "missing field `source` at line 1 column 92"},
        {entry(base + R"(,"source":"Import")"), "unknown variant `Import`, expected one of `import`, `import-dev`, `package`, `manual` at line 1 column 109"},
        {entry(base + R"(,"source":"")"), "unknown variant ``, expected one of `import`, `import-dev`, `package`, `manual` at line 1 column 103"},
        {entry(base + R"(,"source":1)"), "expected value at line 1 column 102"},
        {entry(base + R"(,"source":null)"), "expected value at line 1 column 102"},
        {entry(base + R"(,"source":["package"])"), "expected value at line 1 column 102"},
        {entry(base + R"(,"source":{})"), "expected value at line 1 column 103"},
        {entry(base + R"(,"source":{1:null})"), "invalid type: integer `1`, expected variant identifier at line 1 column 103"},
        {entry(base + R"(,"source":{"package":1})"), "invalid type: integer `1`, expected unit at line 1 column 113"},
        {entry(base + R"(,"source":{"package":null,"manual":null})"), "expected value at line 1 column 116"},
        {entry(base + R"(,"source":"package","importedAt":5)"), "invalid type: integer `5`, expected a string at line 1 column 125"},
        {entry(base + R"(,"source":"package","hashedDir":"e")"), "duplicate field `hashedDir` at line 1 column 122"},
        {entry(R"("hashedDir":7)"), "invalid type: integer `7`, expected a string at line 1 column 48"},
        {R"({"schemaVersion":1,"plugins":{"p":["d","t","1","x"]}})",
         "invalid length 4, expected struct RegistryEntry with 6 elements at line 1 column 51"},
        {R"({"schemaVersion":1,"plugins":{"p":"d"}})", R"(invalid type: string "d", expected struct RegistryEntry at line 1 column 37)"},
    };
    for (const auto& [text, error] : cases) {
        const auto index = parse_registry_index(text);
        ASSERT_FALSE(index) << text;
        EXPECT_EQ(index.error(), error) << text;
    }
}

TEST(PluginInstallSource, BuiltInWinsAndNoEntryMeansManual) {
    // The flag outranks the registry: import-dev with built_in set still gives built-in. No entry
    // and an explicit Manual source are written alike, so the output does not tell the two apart.
    const std::tuple<bool, std::optional<PluginSource>, std::string_view> cases[] = {
        {true, std::nullopt, R"("built-in")"},
        {true, PluginSource::ImportDev, R"("built-in")"},
        {false, std::nullopt, R"("manual")"},
        {false, PluginSource::Import, R"("import")"},
        {false, PluginSource::ImportDev, R"("import-dev")"},
        {false, PluginSource::Package, R"("package")"},
        {false, PluginSource::Manual, R"("manual")"},
    };
    // An optional cannot be streamed directly, so the message shows the source as its enum number,
    // or -1 when there is none.
    for (const auto& [built_in, source, expected] : cases)
        EXPECT_EQ(json::write_compact(plugin_install_source_to_value(install_source_of(built_in, source))), expected)
            << built_in << " " << (source ? static_cast<int>(*source) : -1);
}

}  // namespace
}  // namespace velkora::api
