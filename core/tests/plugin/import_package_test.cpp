/*
 * Exercises the import of a plugin package from uploaded zip bytes to installed files. Creating a
 * session unpacks the archive into a temporary folder and lists the plugins found there as
 * candidates; the session id then serves to select, install or cancel. Install and cancel both end
 * the session and remove its folder, also when the install fails. Installed files go to plugins/
 * and plugin data to data/, under the SHA-256 of the plugin id, and the registry index records the
 * result.
 */
#include "plugin/import_package.hpp"

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "plugin/core/registry_index.hpp"
#include "tree_fixture.hpp"
#include "zip_fixture.hpp"

namespace velkora::plugin {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using test::make_zip;
using test::manifest_json;
using test::read_file;
using test::TempTree;
using test::zfile;

// Points the system temporary folder at a folder of the test, so leftovers can be counted.
class PackageImport : public testing::Test {
protected:
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid afterwards. The fixture's members are built before SetUp runs, so tmp
    // already has its path here.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    // A variable that was not set before is removed again, not set to an empty string, so later
    // tests in the same process see the environment as it was.
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Lists only the direct entries of the temporary folder. One entry stands for one open
    // session, and an empty set means that nothing was left behind.
    std::set<std::string> temp_folders() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.insert(e.path().filename().string());
        return out;
    }
    // dir is put in front as it stands, so it must be empty or end in "/". extra holds further
    // JSON members for the manifest, without outer braces.
    static test::ZipEntry plugin_file(std::string_view dir, std::string_view id, std::string_view extra = "") {
        return zfile(std::string(dir) + "manifest.json", manifest_json(id, "effect", extra));
    }
    static test::ZipEntry entry_script(std::string_view dir) { return zfile(std::string(dir) + "main.lua", "return {}"); }

    // Receives the unpacked sessions, while base is the folder that plugins are installed into.
    TempTree tmp;
    TempTree base;

private:
    // Has no value when TMPDIR was not set before the test.
    std::optional<std::string> old_tmpdir_;
};

// The name is what follows the last "/" or "\", without one known extension and without blanks
// around it.
TEST(PackageSourceName, FromTheUploadedFileName) {
    // Only one extension is cut, so "pack.velplugin.zip" keeps ".velplugin", and the comparison is
    // case-sensitive, so "pack.ZIP" stays whole. When nothing remains, as with ".velplugin", the
    // fixed name "plugin-package" is used.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  C:\\Users\\me\\Downloads\\My Lights.velplugin  ", "My Lights"},
        {"/home/me/pack.zip", "pack"},
        {"pack.ZIP", "pack.ZIP"},
        {"pack.velplugin.zip", "pack.velplugin"},
        {"", "plugin-package"},
        {".velplugin", "plugin-package"},
        {"  .velplugin  ", "plugin-package"},
        {"dir/ spaced .velplugin", "spaced"},
        {"dir/..", "dir/.."},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(package_source_name(name), expected) << name;
}

TEST_F(PackageImport, CreatesASessionWithItsCandidates) {
    const auto bytes = make_zip({
        plugin_file("one/", "pkg.one", R"("description":"desc.key","locales":{"de":{"desc":{"key":"Beschreibung"}}})"),
        entry_script("one/"),
        plugin_file("/two/", "pkg.two"),  // a leading slash stays inside the folder
        entry_script("/two/"),
        plugin_file("a/b/c/deep/", "too.deep"),  // level 4: not a candidate
        entry_script("a/b/c/deep/"),
    });
    const auto session = create_import_session("Pack.velplugin", bytes);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->session_id.starts_with("pkg-"));
    EXPECT_EQ(session->source_name, "Pack");
    // A set, because the order of the candidates is not part of what this test checks.
    std::set<std::string> ids;
    for (const auto& c : session->candidates) ids.insert(c.id);
    EXPECT_EQ(ids, (std::set<std::string>{"pkg.one", "pkg.two"}));
    ASSERT_EQ(temp_folders().size(), 1u);
    EXPECT_TRUE(temp_folders().begin()->starts_with("velkora-plugin-import-"));
    // The unpacked files are open to their owner only, mode 0700. The mask leaves out special bits
    // such as set-group-ID, which do not matter here.
    EXPECT_EQ(fs::status(tmp / *temp_folders().begin()).permissions() & fs::perms::all, fs::perms::owner_all);

    for (const auto& c : session->candidates) {
        // "desc.key" is looked up as a path in each locale, desc and then key, which gives the
        // German text. A name without a translation has only "raw", and a plugin without a
        // description has no such member at all.
        const std::string json = velkora::json::write_compact(package_candidate_json(c));
        if (c.id == "pkg.one")
            EXPECT_EQ(json, R"({"description":{"byLocale":{"de":"Beschreibung"},"raw":"desc.key"},"id":"pkg.one","name":{"raw":"pkg.one name"},"pluginType":"effect","publisher":"Acme","version":"1.0.0"})");
        else
            EXPECT_EQ(json, R"({"id":"pkg.two","name":{"raw":"pkg.two name"},"pluginType":"effect","publisher":"Acme","version":"1.0.0"})");
    }

    // Three ids go in and one plugin comes out: the repeated id counts once and the unknown one is
    // dropped without an error.
    const auto selected = select_import_session_plugins(session->session_id, {"pkg.two", "pkg.two", "nope"});
    ASSERT_TRUE(selected);
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].id, "pkg.two");
    // No matching id gives an empty list, but an unknown session is an error. Callers have to tell
    // the two apart.
    EXPECT_TRUE(select_import_session_plugins(session->session_id, {"nope"})->empty());
    EXPECT_EQ(select_import_session_plugins("pkg-0-0", {}).error(), "Unknown or expired import session: pkg-0-0");

    // Cancelling deletes the unpacked folder and forgets the id, so the select below must fail.
    cancel_import_session(session->session_id);
    EXPECT_TRUE(temp_folders().empty());
    EXPECT_FALSE(select_import_session_plugins(session->session_id, {}));
    cancel_import_session(session->session_id);  // a second cancel does nothing
}

TEST_F(PackageImport, AManifestAtTheTopIsTheOneCandidate) {
    const auto session = create_import_session("top.zip", make_zip({plugin_file("", "top"), entry_script("")}));
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(session->candidates.size(), 1u);
    // With the manifest at the top of the archive, the candidate's folder is the session folder
    // itself.
    EXPECT_EQ(session->candidates[0].dir, tmp / *temp_folders().begin());
    cancel_import_session(session->session_id);
}

// Each package has to fail with its exact message and without a session folder remaining, whether
// the fault is found on opening the archive or while reading an entry.
TEST_F(PackageImport, BadPackagesLeaveNothingBehind) {
    // In the first row a good entry comes before the bad path, so the import must fail as a whole
    // and not keep the part that could be unpacked. The encrypted and the bzip2 entry are valid
    // zip content that the import does not support.
    const std::pair<std::vector<std::byte>, std::string> cases[] = {
        {make_zip({zfile("ok.txt", "x"), zfile("../b.lua", "x")}), "Archive contains an unsafe path: ../b.lua"},
        {test::to_bytes("garbage bytes"), "Invalid .velplugin archive: Not a zip archive"},
        {make_zip({test::zencrypted(zfile("s.lua", "x"))}), "Failed to read archive entry 0: Encryption method not supported"},
        {make_zip({zfile("b.lua", std::string(64, 'b'), ZIP_CM_BZIP2)}),
         "Failed to read archive entry 0: Compression method not supported"},
    };
    for (const auto& [bytes, error] : cases) {
        const auto session = create_import_session("bad.velplugin", bytes);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), error);
        EXPECT_TRUE(temp_folders().empty()) << error;
    }
    // A "../" out of a session folder would end in tmp, where temp_folders() counts it; this looks
    // one level higher.
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "b.lua"));
}

TEST_F(PackageImport, InstallsTheChosenPluginsWithTheirData) {
    // Only the data folder directly in the plugin is plugin data. The nested lib/data is left out
    // of the install, and pkg.other is in the package but is not chosen.
    const auto bytes = make_zip({
        plugin_file("p/", "pkg.data"),
        entry_script("p/"),
        zfile("p/data/seed.json", "seed"),
        zfile("p/lib/data/nested.txt", "not installed"),
        zfile("p/lib/x.lua", "x"),
        plugin_file("q/", "pkg.other"),
        entry_script("q/"),
    });
    // The folder name is the hash of the plugin id, not the folder name "p" from the archive; the
    // install folder below uses the same hash.
    const fs::path data_dir = base / "data" / core::sha256_hex("pkg.data");
    // Data from an earlier install: seed.json is also in the package and will be overwritten,
    // user.txt is not and must survive the merge.
    test::write_file(data_dir / "seed.json", "old");
    test::write_file(data_dir / "user.txt", "kept");

    const auto session = create_import_session("p.velplugin", bytes);
    ASSERT_TRUE(session) << session.error();
    const auto installed = install_import_session(session->session_id, {"pkg.data"}, base.path());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, (std::vector<std::string>{"pkg.data"}));
    EXPECT_TRUE(temp_folders().empty());

    const fs::path dir = base / "plugins" / core::sha256_hex("pkg.data");
    EXPECT_EQ(list_tree(dir), (std::set<std::string>{"lib/", "lib/x.lua", "main.lua", "manifest.json"}));
    EXPECT_EQ(read_file(data_dir / "seed.json"), "seed");
    EXPECT_EQ(read_file(data_dir / "user.txt"), "kept");
    EXPECT_FALSE(fs::exists(base / "plugins" / core::sha256_hex("pkg.other")));

    // Reads the index back from disk, so this checks what was saved and not a state in memory.
    const api::RegistryIndex index = core::load_registry_index_from_base(base.path());
    ASSERT_EQ(index.plugins.size(), 1u);
    const api::RegistryEntry& e = index.plugins.at("pkg.data");
    EXPECT_EQ(e.source, api::PluginSource::Package);
    EXPECT_EQ(e.type, "effect");
    EXPECT_TRUE(e.imported_at);

    // A finished install uses up the session, so a second try with the same id meets an unknown
    // session.
    EXPECT_EQ(install_import_session(session->session_id, {"pkg.data"}, base.path()).error(),
              "Unknown or expired import session: " + session->session_id);
}

// Choosing nothing is a success with an empty list. No index is written, yet the session folder
// goes as after any install.
TEST_F(PackageImport, AnEmptyChoiceInstallsNothingButEndsTheSession) {
    const auto session = create_import_session("p.zip", make_zip({plugin_file("p/", "pkg.p"), entry_script("p/")}));
    ASSERT_TRUE(session);
    const auto installed = install_import_session(session->session_id, {}, base.path());
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->empty());
    EXPECT_FALSE(fs::exists(base / "plugins/registry.json"));
    EXPECT_TRUE(temp_folders().empty());
}

TEST_F(PackageImport, APartialInstallStillRecordsWhatWasInstalled) {
    const auto session = create_import_session(
        "two.zip", make_zip({plugin_file("a/", "first"), entry_script("a/"), plugin_file("b/", "second"), entry_script("b/")}));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->candidates.size(), 2u);
    // The files of the candidate installed last vanish before the install.
    const std::string first = session->candidates.front().id;
    // Both ids are read from the session, so the test holds whichever of the two plugins comes
    // first.
    const std::string last = session->candidates.back().id;
    fs::remove_all(session->candidates.back().dir);

    // The first plugin is copied before the missing folder of the second makes the install fail.
    // The call returns only the error, so the index is the place to learn what was installed.
    const auto installed = install_import_session(session->session_id, {"first", "second"}, base.path());
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Failed to copy plugin files: ")) << installed.error();
    const api::RegistryIndex index = core::load_registry_index_from_base(base.path());
    EXPECT_TRUE(index.plugins.contains(first)) << "the plugin installed before the failure is recorded";
    EXPECT_TRUE(fs::exists(base / "plugins" / core::sha256_hex(first) / "manifest.json"));
    EXPECT_FALSE(index.plugins.contains(last));
    EXPECT_TRUE(temp_folders().empty());
}

TEST_F(PackageImport, AnIndexThatCannotBeKeptAsideStopsTheInstallBeforeAnythingIsReplaced) {
    // The index does not read, and the place of its copy is taken by a folder: the index cannot
    // be saved after the install, so the install must not begin.
    const fs::path plugins = base / "plugins";
    test::write_file(plugins / "registry.json", "not an index");
    // The folder is not empty, so a file cannot take its place and a plain fs::remove cannot clear
    // it.
    fs::create_directories(plugins / "registry.json.bak" / "taken");
    const fs::path installed_dir = plugins / core::sha256_hex("pkg.p");
    // This text differs from any manifest in the package, so it shows whether the installed folder
    // was touched.
    test::write_file(installed_dir / "manifest.json", "the installed version");

    const auto session = create_import_session("p.zip", make_zip({plugin_file("p/", "pkg.p"), entry_script("p/")}));
    ASSERT_TRUE(session) << session.error();
    const auto installed = install_import_session(session->session_id, {"pkg.p"}, base.path());
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Failed to back up invalid registry index: ")) << installed.error();
    EXPECT_EQ(read_file(installed_dir / "manifest.json"), "the installed version") << "nothing replaced";
    EXPECT_EQ(read_file(plugins / "registry.json"), "not an index");
    // The refused install has ended its session too, which is why the second attempt has to upload
    // the package again.
    EXPECT_TRUE(temp_folders().empty());

    // Once the copy can be made, the same install completes and saves the index.
    fs::remove_all(plugins / "registry.json.bak");
    const auto again = create_import_session("p.zip", make_zip({plugin_file("p/", "pkg.p"), entry_script("p/")}));
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(install_import_session(again->session_id, {"pkg.p"}, base.path()));
    // The unreadable index is kept word for word in the copy, while a new index with pkg.p takes
    // its place.
    EXPECT_EQ(read_file(plugins / "registry.json.bak"), "not an index");
    EXPECT_TRUE(core::load_registry_index(plugins).plugins.contains("pkg.p"));
    EXPECT_NE(read_file(installed_dir / "manifest.json"), "the installed version");
}

}  // namespace
}  // namespace velkora::plugin
