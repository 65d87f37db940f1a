/*
 * Builds small plugin folders on disk and checks how they are copied, merged and removed. The copy
 * tests compare full listings of the target, so an extra entry fails just like a missing one. The
 * removal tests pass in a function that refuses with a chosen error, which brings out the
 * diagnostics without a real failure, and they keep files open, in this process or a child, to see
 * them found.
 */
#include "plugin/core/file_tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tree_fixture.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using test::read_file;
using test::TempTree;
using test::write_file;

// Folder names that the plugin copy leaves out.
const std::vector<std::string> kData{"data"};

// A plugin with a bit of everything.
void write_sample_plugin(const fs::path& dir) {
    write_file(dir / "manifest.json", "{}");
    write_file(dir / "main.lua", "return {}");
    write_file(dir / "README.md", "readme");
    write_file(dir / "NOTES.md", "notes");
    write_file(dir / ".hidden", "h");
    write_file(dir / ".git/HEAD", "ref");
    write_file(dir / "lib/util.lua", "u");
    // Lies in a folder named data below the top level, which is left out as well.
    write_file(dir / "lib/data/seed.txt", "nested data");
    write_file(dir / "lib/docs/api.md", "api");
    write_file(dir / "data/state.json", "{}");
    write_file(dir / "assets/data", "a file named data is copied");
}

// Writes the ignore file only for non-empty text, so the case without rules has none at all. The
// file is itself copied, which is why the other cases expect it in the target.
std::set<std::string> copy_with(const fs::path& plugin, const fs::path& dest, const std::string& velignore) {
    if (!velignore.empty()) write_file(plugin / ".velignore", velignore);
    const IgnoreRules rules = load_ignore_rules(plugin);
    const auto r = copy_plugin_tree(plugin, plugin, dest, rules, kData);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return list_tree(dest);
}

TEST(PluginTreeCopy, AppliesIgnoreRulesAndLeavesOutDataFolders) {
    struct Case {
        std::string name;
        std::string velignore;
        std::set<std::string> copied;
    };
    // What arrives without any rules. `.git` is missing although no rule names it, and both data
    // folders are gone, while the plain file assets/data stays. Folders are listed with a slash at
    // the end.
    const std::set<std::string> base_set = {".hidden", "NOTES.md", "README.md", "assets/", "assets/data", "lib/",
                                            "lib/docs/", "lib/docs/api.md", "lib/util.lua", "main.lua", "manifest.json"};
    auto with = [&](std::set<std::string> add, std::set<std::string> remove) {
        std::set<std::string> s = base_set;
        for (auto& a : add) s.insert(a);
        for (auto& r : remove) s.erase(r);
        return s;
    };
    // A later `!` line takes back what an earlier one left out, and `!.git/` even lifts the
    // built-in exclusion. `docs/` matches at any depth and so removes lib/docs, while lib/ stays
    // for util.lua. A lone backslash at the end of a line makes that line invalid, but NOTES.md
    // above it still counts.
    const Case cases[] = {
        {"no ignore file", "", base_set},
        {"markdown but the readme", "*.md\n!README.md\n", with({".velignore"}, {"NOTES.md", "lib/docs/api.md"})},
        {"git folder taken back", "!.git/\n", with({".velignore", ".git/", ".git/HEAD"}, {})},
        {"folder pattern", "docs/\n/assets\n", with({".velignore"}, {"lib/docs/", "lib/docs/api.md", "assets/", "assets/data"})},
        {"bad line keeps the good ones", "NOTES.md\nbroken\\\n", with({".velignore"}, {"NOTES.md"})},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so no ignore file or copied entry carries over.
        TempTree tree;
        write_sample_plugin(tree / "src");
        EXPECT_EQ(copy_with(tree / "src", tree / "dest", c.velignore), c.copied) << c.name;
    }
}

// Following a link to a folder above it would copy the same tree again and again, so lib/up is
// missing from the result. A link to a folder elsewhere is followed, and its content appears under
// the name of the link.
TEST(PluginTreeCopy, SkipsFolderLinksThatLoopBack) {
    TempTree tree;
    const fs::path src = tree / "src";
    write_file(src / "lib/a.lua", "a");
    fs::create_directory_symlink("..", src / "lib/up");  // lib/up -> src
    write_file(tree / "outside/shared.lua", "s");
    fs::create_directory_symlink(tree / "outside", src / "shared");

    const auto r = copy_plugin_tree(src, src, tree / "dest", load_ignore_rules(src), kData);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(list_tree(tree / "dest"), (std::set<std::string>{"lib/", "lib/a.lua", "shared/", "shared/shared.lua"}));

    // The copy without ignore rules has to keep to the same rule for links.
    const auto plain = copy_dir_recursive(src, tree / "plain");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(list_tree(tree / "plain"), (std::set<std::string>{"lib/", "lib/a.lua", "shared/", "shared/shared.lua"}));
}

TEST(PluginTreeCopy, DataMergeReplacesSameNamesAndKeepsTheRest) {
    TempTree tree;
    write_file(tree / "pkg/data/config.json", "new");
    write_file(tree / "pkg/data/sub/level.txt", "1");
    write_file(tree / "store/config.json", "old");
    write_file(tree / "store/user.txt", "mine");
    // The target already exists: config.json is overwritten, sub/ is added, and user.txt, which
    // the source doesn't have, is left alone.
    ASSERT_TRUE(copy_dir_recursive(tree / "pkg/data", tree / "store"));
    EXPECT_EQ(read_file(tree / "store/config.json"), "new");
    EXPECT_EQ(read_file(tree / "store/user.txt"), "mine");
    EXPECT_EQ(read_file(tree / "store/sub/level.txt"), "1");

    // A missing source is an error that names the path, not an empty copy.
    const auto missing = copy_dir_recursive(tree / "absent", tree / "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();
}

TEST(PluginTreeRemoval, NamesTheOpenFileWhenRemovalIsRefused) {
    TempTree tree;
    const fs::path dir = tree / "plugins/ba7816bf8f01cfea";
    write_file(dir / "main.lua", "x");
    write_file(dir / "lib/deep/held.dat", "held");
    // Kept open across the next two removals, which must find it three levels down from the plugin
    // folder.
    std::ifstream held(dir / "lib/deep/held.dat");  // this process keeps the file open
    ASSERT_TRUE(held);

    const auto refuse = [](std::errc code) {
        return [code](const fs::path&) { return std::make_error_code(code); };
    };
    const std::string action = "remove existing plugin directory before import";
    const std::string prefix = "Failed to remove existing plugin directory before import: ";

    const auto denied = remove_dir_with_diagnostics(dir, action, refuse(std::errc::permission_denied));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), prefix + std::make_error_code(std::errc::permission_denied).message() +
                                  " (path: " + dir.string() + ") Occupied path: " + (dir / "lib/deep/held.dat").string());

    // Here the path is the open file itself, so it is named directly.
    const auto busy_file = remove_dir_with_diagnostics(dir / "lib/deep/held.dat", action,
                                                       refuse(std::errc::device_or_resource_busy));
    ASSERT_FALSE(busy_file);
    EXPECT_TRUE(busy_file.error().ends_with(" Occupied path: " + (dir / "lib/deep/held.dat").string()))
        << busy_file.error();

    held.close();
    // With no file open the message falls back to the folder that was to be removed.
    const auto nothing_open = remove_dir_with_diagnostics(dir, action, refuse(std::errc::operation_not_permitted));
    ASSERT_FALSE(nothing_open);
    EXPECT_TRUE(nothing_open.error().ends_with(") Occupied path: " + dir.string())) << nothing_open.error();

    // An I/O error doesn't suggest that something is in use, so the message ends after the path,
    // without even the fallback seen above.
    const auto io = remove_dir_with_diagnostics(dir, action, refuse(std::errc::io_error));
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error(), prefix + std::make_error_code(std::errc::io_error).message() + " (path: " + dir.string() + ")");
    EXPECT_TRUE(fs::exists(dir / "main.lua")) << "a refused removal leaves the tree";

    // Without the third argument the folder is really deleted.
    EXPECT_TRUE(remove_dir_with_diagnostics(dir, action));
    EXPECT_FALSE(fs::exists(dir));
    // A folder that isn't there counts as removed.
    EXPECT_TRUE(remove_dir_with_diagnostics(tree / "never-there", action));
}

TEST(PluginTreeRemoval, FindsFilesOpenInOtherProcesses) {
    TempTree tree;
    const fs::path file = tree / "busy.txt";
    write_file(file, "x");
    // The file has been written but nobody holds it, so the answer must change only once the child
    // opens it.
    EXPECT_FALSE(is_path_in_use(file, false));
    // The child opens the file, reports its pid once it holds it, and waits to be killed.
    const std::string cmd = "exec sh -c 'exec 3<\"" + file.string() + "\"; echo $$; exec sleep 30'";
    // The shell opens the file as descriptor 3 before it prints its pid, and `exec` then turns it
    // into sleep with the same pid and the descriptor still open.
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    int pid = 0;
    // Blocks until the pid arrives, and by then the file is open.
    ASSERT_EQ(std::fscanf(child, "%d", &pid), 1);
    EXPECT_TRUE(is_path_in_use(file, false));
    EXPECT_FALSE(is_path_in_use(tree / "other.txt", false));
    // Must come before pclose, which waits for the child and would otherwise sit out the rest of
    // the 30 seconds.
    std::system(("kill " + std::to_string(pid)).c_str());
    ::pclose(child);
}

}  // namespace
}  // namespace velkora::plugin::core
