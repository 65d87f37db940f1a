/*
 * Checks the JSON written for effects, controllers, extensions and the list that holds them. A
 * record is filled in by hand and given to its writer, and the resulting json::Value is either
 * serialized through compact and compared as a whole string or probed key by key. Whole strings
 * make key order, number format and the presence of optional keys part of the expectation. Keys
 * come out in byte order, not in the order in which members are set.
 */
#include "api/plugin_dto.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace velkora::api {
namespace {

// Builds a label without translations, so only its raw key is written: text("L") becomes
// {"raw":"L"}.
LocalizedText text(std::string raw) { return {std::move(raw), {}}; }

// Takes the writer as an argument because each record type has its own function; auto lets one
// helper serve the different DTOs.
template <class F>
std::string compact(F writer, const auto& record) {
    return json::write_compact(writer(record));
}

TEST(EffectParamWriter, WritesEachKindWithItsOwnKeys) {
    // Leaves group and dependency empty, so the expected strings differ only in what the kind
    // itself adds.
    const auto param = [](EffectParamKind kind) { return EffectParamDto{"k", text("L"), std::nullopt, std::move(kind), std::nullopt}; };
    // Covers number edges as well as kinds. JSON has no infinity, so that slider's max becomes
    // null; 10 is written as 10.0, 1e16 as 1e+16, and the largest 64-bit count in full instead of
    // being rounded through a double. A select without options still gets an empty array, while a
    // multi-color count that is not given leaves no key.
    const std::pair<EffectParamDto, std::string_view> cases[] = {
        {param(SliderParam{0.0, 10.0, 0.5, 3.0}),
         R"({"default":3.0,"key":"k","label":{"raw":"L"},"max":10.0,"min":0.0,"step":0.5,"type":"slider"})"},
        {param(SliderParam{0.0, std::numeric_limits<double>::infinity(), 1e-7, 1e16}),
         R"({"default":1e+16,"key":"k","label":{"raw":"L"},"max":null,"min":0.0,"step":1e-7,"type":"slider"})"},
        {param(RangeSliderParam{0.0, 100.0, 1.0, {20.0, 80.0}}),
         R"({"default":[20.0,80.0],"key":"k","label":{"raw":"L"},"max":100.0,"min":0.0,"step":1.0,"type":"range-slider"})"},
        {param(SelectParam{2.0, {{text("Calm"), 1.0}, {{"Wild", {{"de", "Wild"}}}, 2.0}}}),
         R"({"default":2.0,"key":"k","label":{"raw":"L"},"options":[{"label":{"raw":"Calm"},"value":1.0},)"
         R"({"label":{"byLocale":{"de":"Wild"},"raw":"Wild"},"value":2.0}],"type":"select"})"},
        {param(SelectParam{0.0, {}}), R"({"default":0.0,"key":"k","label":{"raw":"L"},"options":[],"type":"select"})"},
        {param(ToggleParam{true}), R"({"default":true,"key":"k","label":{"raw":"L"},"type":"toggle"})"},
        {param(ColorParam{"#ff8800"}), R"({"default":"#ff8800","key":"k","label":{"raw":"L"},"type":"color"})"},
        {param(MultiColorParam{{"#ff0000", "#0000ff"}, std::nullopt, std::nullopt, std::nullopt}),
         R"({"default":["#ff0000","#0000ff"],"key":"k","label":{"raw":"L"},"type":"multi-color"})"},
        {param(MultiColorParam{{}, 2u, std::nullopt, std::nullopt}),
         R"({"default":[],"fixedCount":2,"key":"k","label":{"raw":"L"},"type":"multi-color"})"},
        {param(MultiColorParam{{}, std::nullopt, 1u, std::numeric_limits<std::uint64_t>::max()}),
         R"({"default":[],"key":"k","label":{"raw":"L"},"maxCount":18446744073709551615,"minCount":1,"type":"multi-color"})"},
    };
    for (const auto& [p, expected] : cases) EXPECT_EQ(compact(effect_param_to_value, p), expected);
}

TEST(EffectParamWriter, WritesGroupAndDependencyOnlyWhenGiven) {
    // The dependency's second member is nullopt and leaves no key, while the third, 1.0, becomes
    // notEquals. The kind's own keys, here default and type, sit at the same level as group and
    // dependency.
    EffectParamDto p{"speed", {"param.speed", {{"de", "Tempo"}}}, text("Motion"), ToggleParam{false},
                     ResolvedDependency{"mode", std::nullopt, 1.0, "hide"}};
    EXPECT_EQ(compact(effect_param_to_value, p),
              R"({"default":false,"dependency":{"behavior":"hide","key":"mode","notEquals":1.0},)"
              R"("group":{"raw":"Motion"},"key":"speed","label":{"byLocale":{"de":"Tempo"},"raw":"param.speed"},"type":"toggle"})");
}

TEST(EffectWriter, WritesIconAsNullAndLeavesOutWhatIsAbsent) {
    // Empty members are not treated alike: description and group vanish, but icon stays as null.
    // The lists differ too, since empty params are written as [] and empty permissions are left
    // out.
    EffectDto bare{"rainbow", text("Rainbow"), std::nullopt, std::nullopt, std::nullopt, {}, {}};
    EXPECT_EQ(compact(effect_to_value, bare), R"({"icon":null,"id":"rainbow","name":{"raw":"Rainbow"},"params":[]})");

    EffectDto full{"aurora",
                   {"effect.name", {{"en", "Aurora"}}},
                   text("Soft light"),
                   text("Ambient"),
                   "aurora.png",
                   {"audio", "screen"},
                   {{"on", text("On"), std::nullopt, ToggleParam{true}, std::nullopt}}};
    EXPECT_EQ(compact(effect_to_value, full),
              R"({"description":{"raw":"Soft light"},"group":{"raw":"Ambient"},"icon":"aurora.png","id":"aurora",)"
              R"("name":{"byLocale":{"en":"Aurora"},"raw":"effect.name"},"params":[{"default":true,"key":"on",)"
              R"("label":{"raw":"On"},"type":"toggle"}],"permissions":["audio","screen"]})");
}

TEST(PluginWriters, WriteAnEffectPluginWithItsMetaAtTheTopLevel) {
    EffectPluginDto e;
    e.id = "aurora";
    e.name = text("Aurora");
    e.enabled = true;
    e.meta = {"1.0.0", "Example", std::nullopt, std::nullopt};
    e.plugin_dir = "/plugins/aurora";
    EXPECT_EQ(compact(effect_plugin_to_value, e),
              R"({"builtIn":false,"enabled":true,"icon":null,"id":"aurora","installSource":"manual",)"
              R"("name":{"raw":"Aurora"},"params":[],"pluginDir":"/plugins/aurora","publisher":"Example",)"
              R"("reimportsOnRefresh":false,"version":"1.0.0"})");

    // Continues with the same record, so the id, name and version set above must reappear. Setting
    // built_in moves installSource from manual to built-in, although no registry source was given.
    e.description = text("Soft");
    e.group = text("Ambient");
    e.icon = "a.png";
    e.permissions = {"screen"};
    e.meta.repository = "https://example.com/aurora";
    e.meta.license = "MIT";
    e.params = {{"c", text("C"), std::nullopt, ColorParam{"#fff"}, std::nullopt}};
    e.data_dir = "/data/aurora";
    e.built_in = true;
    EXPECT_EQ(compact(effect_plugin_to_value, e),
              R"({"builtIn":true,"dataDir":"/data/aurora","description":{"raw":"Soft"},"enabled":true,)"
              R"("group":{"raw":"Ambient"},"icon":"a.png","id":"aurora","installSource":"built-in","license":"MIT",)"
              R"("name":{"raw":"Aurora"},"params":[{"default":"#fff","key":"c","label":{"raw":"C"},"type":"color"}],)"
              R"("permissions":["screen"],"pluginDir":"/plugins/aurora","publisher":"Example",)"
              R"("reimportsOnRefresh":false,"repository":"https://example.com/aurora","version":"1.0.0"})");
}

TEST(PluginWriters, DeriveInstallSourceAndReimportFromTheRegistryAndTheDropFolder) {
    struct Case {
        bool built_in;
        std::optional<PluginSource> registry_source;
        bool in_dev_drop_folder;
        std::string_view install_source;
        bool reimports;
    };
    // Reimport needs both conditions: import-dev outside the drop folder gives false, import
    // inside it gives false, and import-dev inside it gives true. A built-in plugin reports
    // built-in even when the registry says package, and without a registry source the answer is
    // manual whether or not the plugin lies in the drop folder.
    const Case cases[] = {
        {true, std::nullopt, false, "built-in", false},
        {true, PluginSource::Package, false, "built-in", false},
        {false, std::nullopt, false, "manual", false},
        {false, std::nullopt, true, "manual", false},
        {false, PluginSource::Manual, false, "manual", false},
        {false, PluginSource::Package, false, "package", false},
        {false, PluginSource::Import, true, "import", false},
        {false, PluginSource::ImportDev, false, "import-dev", false},
        {false, PluginSource::ImportDev, true, "import-dev", true},
    };
    for (const auto& c : cases) {
        ControllerPluginDto p;
        p.built_in = c.built_in;
        p.registry_source = c.registry_source;
        p.in_dev_drop_folder = c.in_dev_drop_folder;
        const json::Value v = controller_plugin_to_value(p);
        // The folder flag is part of the message because two rows share import-dev and differ only
        // in that flag.
        EXPECT_EQ(v["installSource"], c.install_source) << c.install_source << c.in_dev_drop_folder;
        EXPECT_EQ(v["reimportsOnRefresh"], c.reimports) << c.install_source << c.in_dev_drop_folder;
        EXPECT_EQ(v["builtIn"], c.built_in);
    }
}

TEST(PluginWriters, WriteControllerAndExtensionElements) {
    // Unlike the effect writer, the controller writer puts out no icon key. enabled is not set
    // here and comes out as false.
    ControllerPluginDto c;
    c.id = "strip";
    c.name = {"plugin.name", {{"de", "Streifen"}}};
    c.meta = {"2.1", "Lights", "https://example.com/strip", std::nullopt};
    c.plugin_dir = "/p/strip";
    c.registry_source = PluginSource::ImportDev;
    c.in_dev_drop_folder = true;
    EXPECT_EQ(compact(controller_plugin_to_value, c),
              R"({"builtIn":false,"enabled":false,"id":"strip","installSource":"import-dev",)"
              R"("name":{"byLocale":{"de":"Streifen"},"raw":"plugin.name"},"pluginDir":"/p/strip","publisher":"Lights",)"
              R"("reimportsOnRefresh":true,"repository":"https://example.com/strip","version":"2.1"})");

    ExtensionPluginDto x;
    x.id = "panel";
    x.name = text("Panel");
    x.enabled = true;
    x.meta = {"0.1", "Me", std::nullopt, "GPL"};
    x.plugin_dir = "/p/panel";
    x.registry_source = PluginSource::Package;
    // The expected string is cut where page belongs: in byte order it falls after name and before
    // pluginDir. Each page text carries its own trailing comma, so the empty string for an absent
    // page still joins head and tail into valid JSON.
    const std::string head = R"({"builtIn":false,"enabled":true,"id":"panel","installSource":"package","license":"GPL",)"
                             R"("name":{"raw":"Panel"},)";
    const std::string tail = R"("pluginDir":"/p/panel","publisher":"Me","reimportsOnRefresh":false,"version":"0.1"})";
    const std::pair<std::optional<ExtensionPageSource>, std::string> pages[] = {
        {std::nullopt, ""},
        {ExtensionPageSource{PageSourceType::Path, "/p/panel/ui/index.html"},
         R"("page":{"type":"path","value":"/p/panel/ui/index.html"},)"},
        {ExtensionPageSource{PageSourceType::Url, "http://127.0.0.1:5173/"}, R"("page":{"type":"url","value":"http://127.0.0.1:5173/"},)"},
    };
    for (const auto& [page, written] : pages) {
        x.page = page;
        EXPECT_EQ(compact(extension_plugin_to_value, x), head + written + tail);
    }
}

TEST(PluginWriters, MergeMetaIntoAGivenObject) {
    // The meta writer adds to an object it is handed instead of returning one. The id placed
    // beforehand has to survive, and the absent repository adds no key.
    json::Value object = json::Value::object();
    object["id"] = "x";
    plugin_meta_to_value({"1", "P", std::nullopt, "MIT"}, object);
    EXPECT_EQ(json::write_compact(object), R"({"id":"x","license":"MIT","publisher":"P","version":"1"})");
}

TEST(PluginListWriter, WritesAllThreeListsEvenWhenEmpty) {
    EXPECT_EQ(compact(plugin_list_to_value, PluginListDto{}), R"({"controllers":[],"effects":[],"extensions":[]})");

    PluginListDto list;
    // The elements are otherwise default, and the distinct ids e, c and x would expose a list
    // written under the wrong key.
    list.effects.resize(1);
    list.effects[0].id = "e";
    list.controllers.resize(1);
    list.controllers[0].id = "c";
    list.extensions.resize(1);
    list.extensions[0].id = "x";
    const json::Value v = plugin_list_to_value(list);
    // Every element goes through the writer of its kind.
    EXPECT_EQ(v["effects"][0], effect_plugin_to_value(list.effects[0]));
    EXPECT_EQ(v["controllers"][0], controller_plugin_to_value(list.controllers[0]));
    EXPECT_EQ(v["extensions"][0], extension_plugin_to_value(list.extensions[0]));
    EXPECT_EQ(v["effects"][0]["icon"], nullptr);
}

}  // namespace
}  // namespace velkora::api
