/*
 * Writes folders of plugins to disk, builds the effect, controller and extension registries from
 * them and checks what was taken, refused or skipped. CatalogueTree lays out the folders, roots()
 * gives the scan order, and a rebuild publishes snapshots that the getters then return. These
 * registries belong to the whole process, so what one test builds is still there for the next; the
 * tests therefore begin with a forced build. The last tests cover protocol names and the on/off
 * states, which are also kept per kind for the process.
 */
#include "plugin/core/registry.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/enabled_states.hpp"
#include "support/log_capture.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using velkora::test::LogCapture;
using test::TempTree;
using test::write_file;
using test::write_plugin;

// For registries where several plugins come from the same root, since the order of folders within
// a root is not fixed.
template <class Registry>
std::set<std::string> id_set(const Registry& r) {
    std::set<std::string> out;
    for (const auto& e : r.entries) out.insert(e.meta.id);
    return out;
}

// Keeps the registry order, so it suits only results where each root adds at most one plugin of
// that kind.
template <class Registry>
std::vector<std::string> ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.meta.id);
    return out;
}

// Mixes the accepted forms on purpose: vid is a hex string (0x1A86 = 6790), pid a plain number and
// interface a decimal string, with one key in camel case and one in snake case.
const std::string kMatch = R"("match":{"protocol":"serial","rules":[{"vid":"0x1A86","pid":29987,"interface":"-1"}],"baudRate":115200,"timeout_ms":500})";

// One tree with plugins of every kind and the cases the builds must handle.
struct CatalogueTree {
    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order they are declared.
    TempTree tree;
    fs::path user = tree / "user";
    fs::path second = tree / "second";  // roots are scanned in order; folders within one are not
    fs::path third = tree / "third";
    fs::path builtin = tree / "builtin";
    CatalogueTree() {
        // Three user folders claim the id "fx", each in a root of its own so that their order is
        // certain. This one fails on its parameter kind and must not reserve the id for itself.
        write_plugin(user / "a-fx-bad", "fx", "effect", R"("params":[{"key":"k","label":"K","kind":"dial"}])");
        write_plugin(second / "b-fx", "fx", "effect", R"("category":"cat","icon":"i.png","params":[{"key":"speed","label":"Speed"}])");
        write_plugin(third / "c-fx-again", "fx", "effect");
        // The type is compared with its case, so "Effect" is not an effect plugin, and it is
        // passed over rather than reported.
        write_plugin(user / "d-capital", "cap", "Effect");
        write_plugin(user / "e-lua", "lua.caps", "effect");
        // Overwrites the manifest just written, to name the language in capitals. Such a plugin is
        // also passed over in silence.
        write_file(user / "e-lua/manifest.json",
                   R"({"id":"lua.caps","version":"1","name":"n","publisher":"p","type":"effect","language":"LUA","entry":"main.lua"})");
        write_plugin(user / "f-ctrl", "ctrl", "controller", kMatch);
        write_plugin(user / "g-ctrl-nomatch", "ctrl.nomatch", "controller");
        // Spaces and capitals in a protocol name are ignored, so this one loads.
        write_plugin(user / "h-ctrl-hid", "ctrl.hid", "controller", R"("match":{"protocol":" HID "})");
        write_plugin(user / "i-ctrl-bt", "ctrl.bt", "controller", R"("match":{"protocol":"bluetooth"})");
        write_plugin(user / "j-ext-page", "ext.page", "extension", R"("page":"ui/index.html","native":{"module_dirs":["lib"]})");
        // A declared page has to exist as a file, or the extension is refused like "ext.missing"
        // below.
        write_file(user / "j-ext-page/ui/index.html", "<html>");
        write_plugin(user / "k-ext-url", "ext.url", "extension", R"("page_url":"http://")");
        write_plugin(user / "l-ext-upper", "ext.upper", "extension", R"("page_url":"HTTPS://x")");
        write_plugin(user / "m-ext-both", "ext.both", "extension", R"("page":"a.html","page_url":"https://x")");
        write_plugin(user / "n-ext-missing", "ext.missing", "extension", R"("page":"nope.html")");
        write_plugin(user / "o-ext-escape", "ext.escape", "extension", R"("page":"../x.html")");
        write_plugin(user / "p-ext-dir", "ext.dir", "extension", R"("page":"ui")");
        // Has the same id as the controller in the user root and loses to it, because the built-in
        // root is scanned last.
        write_plugin(builtin / "shared", "ctrl", "controller", kMatch);
        write_plugin(builtin / "only", "builtin.fx", "effect");
    }
    std::vector<PluginRoot> roots() const {
        // The order matters: the first plugin that loads under an id wins, and the flag at the end
        // marks the root as built-in.
        return {{user, 1, false}, {second, 1, false}, {third, 1, false}, {builtin, 1, true}};
    }
};

TEST(PluginRegistries, EmptyBeforeTheFirstBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no build has run there
    // The child answers through its exit code: 0 means that all three getters gave a usable, empty
    // registry and the lookup found nothing.
    EXPECT_EXIT(
        {
            const bool empty = effect_registry()->entries.empty() && controller_registry()->entries.empty() &&
                               extension_registry()->entries.empty() && !find_effect_plugin("anything");
            std::exit(empty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PluginRegistries, BuildEachKindFromOneScan) {
    CatalogueTree t;
    // Has to exist before the build, because the failures and duplicates checked below are known
    // only from its log messages.
    LogCapture logs;
    ASSERT_TRUE(rebuild_plugin_registries_forced(t.roots()));

    EXPECT_EQ(ids(*effect_registry()), (std::vector<std::string>{"fx", "builtin.fx"}));
    EXPECT_EQ(id_set(*controller_registry()), (std::set<std::string>{"ctrl", "ctrl.hid"}));
    EXPECT_EQ(id_set(*extension_registry()), (std::set<std::string>{"ext.page", "ext.url"}));

    // The second fx loaded because the first failed; the third is a duplicate.
    const auto fx = find_effect_plugin("fx");
    ASSERT_TRUE(fx);
    EXPECT_EQ(fx->meta.dir, t.second / "b-fx");
    EXPECT_EQ(fx->category, "cat");
    EXPECT_EQ(fx->icon, "i.png");
    ASSERT_EQ(fx->params->size(), 1u);
    EXPECT_EQ((*fx->params)[0].key, "speed");
    EXPECT_TRUE(effect_registry()->entries[1].meta.built_in);

    const auto controllers = controller_registry();
    // Both controllers come from the user root in no fixed order, so they are looked up by id. The
    // reference points into the snapshot held by `controllers`, which has to outlive it.
    const auto by_id = [&](std::string_view id) -> const ControllerPluginEntry& {
        for (const auto& e : controllers->entries)
            if (e.meta.id == id) return e;
        throw std::runtime_error("missing controller");
    };
    const ControllerPluginEntry& ctrl = by_id("ctrl");
    EXPECT_FALSE(ctrl.meta.built_in) << "the user plugin shadows the built-in one";
    EXPECT_EQ(ctrl.protocol, MatchProtocol::Serial);
    ASSERT_EQ(ctrl.rules.size(), 1u);
    EXPECT_EQ(ctrl.rules[0].vid, 6790);
    EXPECT_EQ(ctrl.rules[0].pid, 29987);
    EXPECT_EQ(ctrl.rules[0].interface_number, -1);
    EXPECT_EQ(ctrl.baud_rate, 115200u);
    EXPECT_EQ(ctrl.timeout_ms, 500u);
    EXPECT_EQ(by_id("ctrl.hid").protocol, MatchProtocol::Hid);

    const auto extensions = extension_registry();
    // The two extensions share a root as well, so either may come first.
    const bool page_first = extensions->entries[0].meta.id == "ext.page";
    const ExtensionPluginEntry& page = extensions->entries[page_first ? 0 : 1];
    ASSERT_TRUE(page.page);
    EXPECT_EQ(page.page->type, api::PageSourceType::Path);
    // A page path is stored joined to the plugin's folder, while a page URL is kept as it was
    // written.
    EXPECT_EQ(page.page->value, (t.user / "j-ext-page/ui/index.html").string());
    EXPECT_EQ(page.module_dirs, (std::vector<std::string>{"lib"}));
    EXPECT_EQ(extensions->entries[page_first ? 1 : 0].page->value, "http://");

    // Keyed by folder name so that the scan order does not matter. The whole map is compared
    // below, so an unexpected extra failure also fails the test.
    std::map<std::string, std::string> failures;  // dir name -> error
    for (const auto& r : logs.records()) {
        const std::string m = r.value("message", "");
        if (m.starts_with("failed to load"))
            failures[fs::path(r.value("dir", "")).filename().string()] = m + ": " + r.value("err", "");
    }
    const std::string missing_page = (t.user / "n-ext-missing/nope.html").string();
    const std::string dir_page = (t.user / "p-ext-dir/ui").string();
    EXPECT_EQ(failures, (std::map<std::string, std::string>{
                            {"a-fx-bad", "failed to load effect plugin: Unsupported param kind 'dial'"},
                            {"g-ctrl-nomatch", "failed to load controller plugin: Controller plugin manifest missing 'match' section"},
                            {"i-ctrl-bt", "failed to load controller plugin: Unsupported controller match protocol 'bluetooth'"},
                            {"l-ext-upper", "failed to load extension plugin: Extension page_url must use http:// or https:// scheme, got: HTTPS://x"},
                            {"m-ext-both", "failed to load extension plugin: Extension 'ext.both' must not declare both 'page' and 'page_url'"},
                            {"n-ext-missing", "failed to load extension plugin: Declared extension page '" + missing_page + "' does not exist"},
                            {"o-ext-escape", "failed to load extension plugin: Extension page path '../x.html' cannot escape the plugin directory"},
                            {"p-ext-dir", "failed to load extension plugin: Declared extension page '" + dir_page + "' does not exist"},
                        }));
    // Collected by kind, effects first, with one duplicate in each, so the order of the list is
    // fixed.
    std::vector<std::string> duplicates;
    for (const auto& r : logs.with_message("duplicate effect plugin id; skipping")) duplicates.push_back(r["dir"]);
    for (const auto& r : logs.with_message("duplicate controller plugin id; skipping")) duplicates.push_back(r["dir"]);
    EXPECT_EQ(duplicates, (std::vector<std::string>{(t.third / "c-fx-again").string(), (t.builtin / "shared").string()}));
    for (const auto& r : logs.records()) {
        const std::string dir = r.value("dir", "");
        EXPECT_TRUE(dir.find("d-capital") == std::string::npos && dir.find("e-lua") == std::string::npos)
            << "plugins of another kind or language are silent: " << r.dump();
    }
}

TEST(PluginRegistries, UnforcedBuildsKeepAFilledRegistry) {
    CatalogueTree t;
    ASSERT_TRUE(rebuild_plugin_registries_forced(t.roots()));
    const auto before = effect_registry();
    // One effect disappears and another is added, so a build that really scanned the folders would
    // show both changes.
    fs::remove_all(t.builtin / "only");
    write_plugin(t.third / "z-new", "new.fx", "effect");

    ASSERT_TRUE(rebuild_plugin_registries(t.roots()));
    EXPECT_EQ(effect_registry(), before) << "an unforced build keeps the snapshot";
    ASSERT_TRUE(rebuild_plugin_registries_forced(t.roots()));
    EXPECT_EQ(ids(*effect_registry()), (std::vector<std::string>{"fx", "new.fx"})) << "user roots before built-in";
    EXPECT_EQ(ids(*before), (std::vector<std::string>{"fx", "builtin.fx"})) << "old snapshots stay as they were";

    // Nothing to load leaves empty registries, and an empty registry is rebuilt without force.
    TempTree empty;
    // Forcing a build over an empty folder succeeds and clears what the earlier build had loaded.
    ASSERT_TRUE(rebuild_plugin_registries_forced({{empty.path(), 1, false}}));
    EXPECT_TRUE(effect_registry()->entries.empty());
    EXPECT_TRUE(controller_registry()->entries.empty());
    ASSERT_TRUE(rebuild_plugin_registries(t.roots()));
    EXPECT_FALSE(effect_registry()->entries.empty());
}

// The error quotes the name after trimming and lowercasing: " BLE " is reported as 'ble'.
TEST(PluginRegistries, MatchProtocols) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"serial", "serial"}, {" HID ", "hid"}, {"Usb", "usb"}, {"mDNS", "mdns"},
        {"bluetooth", "Unsupported controller match protocol 'bluetooth'"},
        {" BLE ", "Unsupported controller match protocol 'ble'"},
    };
    // Indexed by the value of the enum, so the names must stay in the order of its members.
    const char* names[] = {"serial", "hid", "usb", "mdns"};
    for (const auto& [text, expected] : cases) {
        const auto p = parse_match_protocol(text);
        EXPECT_EQ(p ? names[static_cast<int>(*p)] : p.error(), expected) << text;
    }
}

TEST(PluginEnabledStates, AbsentMeansEnabledAndKindsAreApart) {
    PluginEnabledStates states;
    EXPECT_TRUE(states.is_plugin_enabled("never.mentioned"));
    // A repeated id is harmless and gives a single entry in the map.
    states.set_plugins_enabled({"a", "a", "b"}, false);
    EXPECT_EQ(states.enabled_states_snapshot(), (EnabledMap{{"a", false}, {"b", false}}));
    EXPECT_FALSE(states.is_plugin_enabled("a"));
    // An empty list means no plugins, not all of them: "a" stays disabled.
    states.set_plugins_enabled({}, true);
    EXPECT_FALSE(states.is_plugin_enabled("a"));
    states.replace_enabled_states({{"b", true}});
    EXPECT_TRUE(states.is_plugin_enabled("a")) << "dropped from the map, enabled again";

    // The same id is switched off for controllers only; effects and extensions must not notice.
    replace_controller_enabled_states({{"same.id", false}});
    EXPECT_FALSE(controller_enabled_states().is_plugin_enabled("same.id"));
    EXPECT_TRUE(effect_enabled_states().is_plugin_enabled("same.id"));
    EXPECT_TRUE(extension_enabled_states().is_plugin_enabled("same.id"));
    // These states outlive the test, so the entry is cleared for whatever runs next in the
    // process.
    replace_controller_enabled_states({});
}

}  // namespace
}  // namespace velkora::plugin::core
