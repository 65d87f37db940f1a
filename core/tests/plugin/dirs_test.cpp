/*
 * Pins the path rules for plugin folders: how an id turns into a folder name, how a path given by
 * a plugin is resolved inside its folder, how paths of both separator styles are split, and which
 * folders are scanned for plugins. The naming, resolving and splitting checks work on made-up
 * paths such as /cfg and /p and need nothing on disk. The scan roots depend on what exists, so
 * their test builds a temporary tree first. Tables of cases carry much of the checking and print
 * the input that failed.
 */
#include "plugin/core/dirs.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

TEST(PluginDirs, HashedFolderNames) {
    // The folder name is the first 16 hex digits of the id's SHA-256, in lower case. Ids that
    // differ only in case hash differently, so they keep separate folders even on a file system
    // that ignores case.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c14");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea");
    EXPECT_NE(sha256_hex("com.acme.Fx"), sha256_hex("com.acme.fx"));

    const fs::path base = "/cfg";
    EXPECT_EQ(plugin_install_dir(base, "abc"), fs::path("/cfg/plugins/ba7816bf8f01cfea"));
    EXPECT_EQ(plugin_data_dir(base, "abc"), fs::path("/cfg/data/ba7816bf8f01cfea"));
    const PluginDirs dirs = plugin_base_dirs(base);
    EXPECT_EQ(dirs.plugins, fs::path("/cfg/plugins"));
    EXPECT_EQ(dirs.data, fs::path("/cfg/data"));
    EXPECT_EQ(dirs.import_plugin, fs::path("/cfg/import/plugin"));
    EXPECT_EQ(dirs.import_plugin_dev, fs::path("/cfg/import/plugin-dev"));

    // A hashed name is exactly 16 lower-case hex digits. Two of the names miss the length by one,
    // at 15 and 17 characters; the last one has the right length and fails on its final g alone.
    const std::pair<std::string_view, bool> names[] = {
        {"ba7816bf8f01cfea", true}, {"BA7816BF8F01CFEA", false}, {"ba7816bf8f01cfe", false},
        {"ba7816bf8f01cfeag", false}, {"MyPlugin", false}, {"0123456789abcdeg", false}};
    for (auto [name, hashed] : names) EXPECT_EQ(is_hashed_dir_name(name), hashed) << name;
}

TEST(PluginDirs, ResolvesPluginPathsInsideTheFolder) {
    const fs::path dir = "/p";
    struct Case {
        std::string text;
        std::string result;  // a path, or the error text
    };
    // Outer white space is trimmed, backslashes become slashes and empty components vanish, while
    // a leading dot component stays in the result. A .. component is refused even in
    // scripts/../main.lua, which would end inside the folder again. The messages quote the text as
    // it was given, backslashes included. The name with a zero byte needs its explicit length of
    // 9, or the string would end at "main".
    const Case cases[] = {
        {"  main.lua\t", "/p/main.lua"},
        {"\xC2\xA0main.lua\xE3\x80\x80", "/p/main.lua"},  // no-break and ideographic spaces
        {"./main.lua", "/p/./main.lua"},
        {"lib\\util.lua", "/p/lib/util.lua"},
        {"lib//util.lua", "/p/lib/util.lua"},
        {"scripts/../main.lua", "Entry script path 'scripts/../main.lua' cannot escape the plugin directory"},
        {"..\\main.lua", "Entry script path '..\\main.lua' cannot escape the plugin directory"},
        {"C:main.lua", "Entry script path 'C:main.lua' must stay relative to the plugin directory"},
        {"/main.lua", "Entry script path '/main.lua' must stay relative to the plugin directory"},
        {"\\main.lua", "Entry script path '\\main.lua' must stay relative to the plugin directory"},
        {"\\\\server\\share\\main.lua",
         "Entry script path '\\\\server\\share\\main.lua' must stay relative to the plugin directory"},
        {"\\\\?\\C:\\main.lua", "Entry script path '\\\\?\\C:\\main.lua' must stay relative to the plugin directory"},
        {std::string("main\0.lua", 9),
         "Entry script path '" + std::string("main\0.lua", 9) + "' must stay relative to the plugin directory"},
        {"", "Entry script path cannot be empty"},
        {"   ", "Entry script path cannot be empty"},
        {"a/C:b.lua", "/p/a/C:b.lua"},  // a drive letter only counts at the start
    };
    for (const Case& c : cases) {
        const auto r = resolve_plugin_path(dir, c.text, "Entry script");
        // Path and message share one expected string, so a path that is wrongly accepted or
        // refused shows up as a plain mismatch.
        EXPECT_EQ(r ? r->string() : r.error(), c.result) << c.text;
    }
    // The label passed by the caller opens the message, so the same check serves entry scripts and
    // extension pages.
    EXPECT_EQ(resolve_plugin_path(dir, "../ui/index.html", "Extension page").error(),
              "Extension page path '../ui/index.html' cannot escape the plugin directory");
}

TEST(PluginDirs, SplitsPrefixesOfBothSeparatorStyles) {
    struct Case {
        std::string_view text;
        bool prefix;
        bool root;
        std::vector<std::string_view> parts;
    };
    // A drive, a network share or a device name is the prefix and is left out of the components.
    // The root flag tells whether a separator follows it: C:a has none, c:\a has one, and
    // //srv/share is all prefix, with no root and no components. Dot and .. components come back
    // unresolved.
    const Case cases[] = {
        {"a/b\\c", false, false, {"a", "b", "c"}},
        {"/a", false, true, {"a"}},
        {"C:a", true, false, {"a"}},
        {"c:\\a", true, true, {"a"}},
        {"\\\\srv\\share\\a\\b", true, true, {"a", "b"}},
        {"//srv/share", true, false, {}},
        {"\\\\?\\UNC\\srv\\share\\x", true, true, {"x"}},
        {"\\\\?\\D:\\x", true, true, {"x"}},
        {"\\\\.\\pipe\\x", true, true, {"x"}},
        {"./a/../b", false, false, {".", "a", "..", "b"}},
    };
    for (const Case& c : cases) {
        const SplitPath s = split_plugin_path(c.text);
        EXPECT_EQ(s.has_prefix, c.prefix) << c.text;
        EXPECT_EQ(s.has_root, c.root) << c.text;
        EXPECT_EQ(s.components, c.parts) << c.text;
    }
}

TEST(PluginDirs, ScanRootsByMode) {
    TempTree tree;
    const fs::path base = tree / "cfg";
    const fs::path builtin = tree / "bin/plugins";
    // The built-in folder has to exist to be listed; the user folder is listed although nothing
    // creates it here.
    fs::create_directories(builtin);
    const fs::path missing = tree / "nowhere/plugins";

    // Reduces each root to its path and built-in flag for comparison, and checks on the way that
    // its depth limit is 1.
    auto dirs_of = [](const std::vector<PluginRoot>& roots) {
        std::vector<std::pair<std::string, bool>> out;
        for (const PluginRoot& r : roots) {
            EXPECT_EQ(r.max_depth, 1u);
            out.emplace_back(r.dir.string(), r.built_in);
        }
        return out;
    };
    using Roots = std::vector<std::pair<std::string, bool>>;
    const std::string user = (base / "plugins").string();
    EXPECT_EQ(dirs_of(plugin_roots(base, PluginSourceMode::All, builtin)),
              (Roots{{user, false}, {builtin.string(), true}}));
    EXPECT_EQ(dirs_of(plugin_roots(base, PluginSourceMode::All, missing)), (Roots{{user, false}}));
    EXPECT_EQ(dirs_of(plugin_roots(base, PluginSourceMode::All, std::nullopt)), (Roots{{user, false}}));
    EXPECT_EQ(dirs_of(plugin_roots(base, PluginSourceMode::BundledOnly, builtin)), (Roots{{builtin.string(), true}}));
    EXPECT_TRUE(plugin_roots(base, PluginSourceMode::BundledOnly, missing).empty());

    // The configuration folder is the program's folder: the two roots are one.
    const fs::path exe_dir = tree / "bin";
    // The trailing slash makes the two spellings unequal as paths, yet they must count as one
    // folder. The entry that remains is the user one, with the built-in flag false.
    EXPECT_EQ(dirs_of(plugin_roots(exe_dir, PluginSourceMode::All, fs::path(exe_dir.string() + "/plugins/"))),
              (Roots{{(exe_dir / "plugins").string(), false}}));
    EXPECT_FALSE(fs::exists(base)) << "computing roots creates nothing";

    const auto beside_program = builtin_plugins_dir();
    ASSERT_TRUE(beside_program);
    // The filename of a path ending in a slash is empty, so this also requires a result without
    // one.
    EXPECT_EQ(beside_program->filename(), "plugins");
}

}  // namespace
}  // namespace velkora::plugin::core
