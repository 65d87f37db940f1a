/*
 * Checks how the folders and libraries a plugin declares become paths inside its own directory,
 * and how those libraries are then loaded. Each test builds a temporary plugin tree on disk,
 * passes relative entries to the functions under test, and compares the returned folders, the
 * loaded libraries or the exact error text. The error text is part of the contract, because it
 * repeats the entry as it was declared. The loading tests need the native fixture library, which
 * they copy into the tree first.
 */
#include "plugin/extension/native_modules.hpp"

#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "support/test_paths.hpp"

namespace velkora::plugin::extension {
namespace {

using plugin::test::TempTree;
using plugin::test::write_file;

TEST(ResolveNativePath, JoinsDefaultsThenDeclaredFoldersWithoutRepeats) {
    TempTree tree;
    const fs::path dir = tree.path();
    // Entries are compared without regard to case, slash direction or a trailing slash, and the
    // first spelling wins. Here "LIB" and "lib/" fold into the default "lib", and "sub\\dir" and
    // "sub/dir" become one folder, so seven entries give four.
    const auto folders = resolve_native_path(dir, {".", "lib"}, {"LIB", "sub\\dir", "sub/dir", "lib/", "bin"}, "module");
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(*folders, (std::vector<fs::path>{dir / ".", dir / "lib", dir / "sub/dir", dir / "bin"}));

    const std::pair<std::string, std::string> refused[] = {
        {"../x", "Native library path '../x' cannot escape the plugin directory"},
        {"/abs", "Native library path '/abs' must stay relative to the plugin directory"},
        {"  ", "Native library path cannot be empty"},
    };
    for (const auto& [entry, error] : refused) {
        // The valid "lib" comes first to show that a single refused entry fails the whole call
        // instead of being skipped.
        const auto result = resolve_native_path(dir, {"."}, {"lib", entry}, "library");
        ASSERT_FALSE(result) << entry;
        EXPECT_EQ(result.error(), error);
    }
}

TEST(PreloadNativeDlls, LoadsTheDeclaredLibrariesAndKeepsExistingFolders) {
    TempTree tree;
    const fs::path dir = tree.path();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "deps");
    fs::copy_file(velkora::test::native_fixture_path(), dir / "bin/fixture.so");

    velkora::api::PluginNativeManifest native;
    // "DEPS" adds no second entry beside "deps", and "missing" is dropped without an error because
    // no such folder exists. "bin" is not declared here, yet it appears in the result as a default
    // folder.
    native.dll_dirs = {"deps", "DEPS", "missing"};
    native.preload_dlls = {"bin/fixture.so", "bin\\fixture.so"};
    auto guard = preload_native_dlls(dir, native);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->directories(), (std::vector<fs::path>{dir / ".", dir / "bin", dir / "deps"}));
    // Unlike the folders, preloads are not merged: two spellings of the same file give two library
    // entries.
    ASSERT_EQ(guard->libraries().size(), 2u);
    // The symbol's address lies inside the loaded library, so it is read while the guard still
    // exists.
    const auto* marker = static_cast<const int*>(guard->libraries()[0].symbol("velkora_native_fixture_marker"));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(*marker, 42);

    // A plugin without lib and bin keeps only its own folder.
    TempTree bare;
    const auto plain = preload_native_dlls(bare.path(), {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->directories(), (std::vector<fs::path>{bare.path() / "."}));
    EXPECT_TRUE(plain->libraries().empty());
}

TEST(PreloadNativeDlls, ReportsLibrariesThatCannotBeLoaded) {
    TempTree tree;
    const fs::path dir = tree.path();
    // This file exists and lies inside the plugin, so it passes the path checks and fails only
    // when dlopen reads it.
    write_file(dir / "lib/not_a_library.so", "plain text");
    struct Case {
        std::vector<std::string> dll_dirs;
        std::vector<std::string> preload;
        std::string error;  // a prefix
    };
    // The "lib" case names a folder that does exist, which shows that a preload entry has to be a
    // file. The dlopen case ends with the loader's own text, so only the prefix is compared.
    const Case cases[] = {
        {{"../up"}, {}, "Native library path '../up' cannot escape the plugin directory"},
        {{}, {"lib/none.so"}, "Declared preload library '" + (dir / "lib/none.so").string() + "' does not exist"},
        {{}, {"lib"}, "Declared preload library '" + (dir / "lib").string() + "' does not exist"},
        {{}, {"../x.so"}, "Native preload library path '../x.so' cannot escape the plugin directory"},
        {{}, {"lib/not_a_library.so"}, "dlopen('" + (dir / "lib/not_a_library.so").string() + "') failed: "},
    };
    for (const auto& c : cases) {
        velkora::api::PluginNativeManifest native;
        native.dll_dirs = c.dll_dirs;
        native.preload_dlls = c.preload;
        const auto guard = preload_native_dlls(dir, native);
        ASSERT_FALSE(guard) << c.error;
        EXPECT_TRUE(guard.error().starts_with(c.error)) << guard.error();
    }
}

TEST(PreloadNativeDlls, FollowsSymbolicLinksOnlyWhileTheyStayInsideThePlugin) {
    TempTree tree;
    TempTree outside;
    const fs::path dir = tree.path();
    fs::create_directories(dir / "real");
    fs::copy_file(velkora::test::native_fixture_path(), dir / "real/fixture.so");
    fs::copy_file(velkora::test::native_fixture_path(), outside / "fixture.so");
    fs::create_directory_symlink(dir / "real", dir / "inner");
    fs::create_directory_symlink(outside.path(), dir / "outer");
    fs::create_symlink(outside / "fixture.so", dir / "real/outer.so");
    // A relative link target is resolved from the folder that holds the link, so this leads from
    // real/ up and back to real/fixture.so, still inside the plugin.
    fs::create_symlink("../real/fixture.so", dir / "real/inner.so");

    velkora::api::PluginNativeManifest inside;
    inside.dll_dirs = {"inner"};
    inside.preload_dlls = {"inner/fixture.so", "real/inner.so"};
    const auto loaded = preload_native_dlls(dir, inside);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->libraries().size(), 2u);

    // The second member of each manifest is the folder list and the third the preload list.
    // "outer/x/.." would shorten to "outer" as plain text, and it is refused just as "outer" is.
    const std::pair<velkora::api::PluginNativeManifest, std::string> refused[] = {
        {{{}, {"outer"}, {}}, "Native library path 'outer' cannot escape the plugin directory"},
        {{{}, {"outer/x/.."}, {}}, "Native library path 'outer/x/..' cannot escape the plugin directory"},
        {{{}, {}, {"outer/fixture.so"}}, "Native preload library path 'outer/fixture.so' cannot escape the plugin directory"},
        {{{}, {}, {"real/outer.so"}}, "Native preload library path 'real/outer.so' cannot escape the plugin directory"},
    };
    for (const auto& [native, error] : refused) {
        const auto result = preload_native_dlls(dir, native);
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
    }
    // The same link check applies without any loading, and the last argument supplies the word
    // "module" in the message.
    const auto modules = resolve_native_path(dir, {".", "lib"}, {"outer"}, "module");
    ASSERT_FALSE(modules);
    EXPECT_EQ(modules.error(), "Native module path 'outer' cannot escape the plugin directory");
}

}  // namespace
}  // namespace velkora::plugin::extension
