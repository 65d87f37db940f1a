/*
 * Tests how settings are kept on disk: core.json, one JSON file per device under devices, and
 * plugins.json. Storing a device configuration writes its file and then updates an in-memory
 * index; a rebind searches that index for the entry that belongs to a newly seen device, merges
 * the matches into one and archives the rest. The cases concentrate on what must survive:
 * unreadable files are kept aside, failed writes change nothing, and concurrent savers do not undo
 * each other. A fixed time is passed in wherever it becomes part of a file name.
 */
#include "manager/config_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "manager/device_config_rules.hpp"
#include "support/log_capture.hpp"
#include "temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velkora::manager {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Its seconds appear in the names of archived and set-aside files, such as 1700000000-bad.json, so
// those names can be compared exactly.
const SystemTime kNow = SystemTime{} + std::chrono::seconds(1700000000);

// Lists a single level, subfolders included, in sorted order. A folder that does not exist gives
// an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The alias has an empty serial number, which differs from the S1 used by the rebind snapshots
// although the device id can be the same.
api::PersistedDeviceConfig record(std::string alias, std::vector<std::string> paths = {}) {
    api::PersistedDeviceConfig c;
    c.device.identity_aliases.push_back({std::move(alias), "Acme", "Strip", ""});
    c.device.device_path_history = std::move(paths);
    return c;
}

TEST(CoreConfigFile, EmptyDirAndInvalidFile) {
    TempDir tmp;
    const auto dir = tmp / "config/nested";
    // Loading from a folder that does not exist creates it and returns the defaults, but does not
    // write a core.json.
    auto loaded = load_core_config(dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->schema_version, 2u);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(dir / "core.json"));

    // Column 21 is the closing brace right after the trailing comma. The unreadable file must stay
    // as it is, since the user may want to repair it.
    write_file(dir / "core.json", "{\"schemaVersion\": 2,}");
    auto bad = load_core_config(dir);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to parse core config '" + (dir / "core.json").string() +
                               "': trailing comma at line 1 column 21");
    EXPECT_EQ(read_file(dir / "core.json"), "{\"schemaVersion\": 2,}");

    // Bytes that are not UTF-8 fail before parsing, so the message speaks of reading, not of
    // parsing.
    write_file(dir / "core.json", "\xFF\xFE");
    EXPECT_EQ(load_core_config(dir).error(), "Failed to read core config '" + (dir / "core.json").string() +
                                                 "': stream did not contain valid UTF-8");

    auto config = api::default_core_config();
    config.linked_control = true;
    ASSERT_TRUE(write_core_config_file(dir, config));
    EXPECT_EQ(read_file(dir / "core.json"), api::write_core_config_json(config));
    EXPECT_TRUE(load_core_config(dir)->linked_control);
    // No temporary file may be left beside the finished one.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"core.json"}));
}

TEST(CoreConfigFile, TheLastSnapshotIsTheOneOnDisk) {
    TempDir tmp;
    std::atomic<std::uint32_t> version{0};
    // Each of the three threads saves 25 times, so the last version handed out is 75. The version
    // is drawn inside the callback, and the final file holds 75 only if taking the snapshot and
    // writing it are one serialised step. A snapshot taken earlier could otherwise be written
    // last.
    auto save = [&] {
        for (int i = 0; i < 25; ++i) {
            ASSERT_TRUE(write_core_config_snapshot(tmp.path(), [&] {
                auto config = api::default_core_config();
                config.schema_version = ++version;
                return config;
            }));
        }
    };
    std::thread a(save), b(save), c(save);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(load_core_config(tmp.path())->schema_version, 75u);
}

TEST(CoreConfigFile, UncreatableDirectoryIsReported) {
    TempDir tmp;
    // A regular file in place of the parent folder makes creating the directory fail.
    write_file(tmp / "file", "x");
    auto result = load_core_config(tmp / "file/config");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create config dir '" + (tmp / "file/config").string() + "': "))
        << result.error();
}

TEST(DeviceFiles, StemsAndByteForByteRoundTrip) {
    // Letters, digits, hyphen and underscore stay; other characters become one underscore each. In
    // the last case the accented letter takes two bytes but is one character, so it and the slash
    // give two underscores. Different keys can therefore share a stem.
    EXPECT_EQ(device_file_stem("hid:vid=1a86:pid=fe07"), "hid_vid_1a86_pid_fe07");
    EXPECT_EQ(device_file_stem("Acme-K1_x"), "Acme-K1_x");
    EXPECT_EQ(device_file_stem("a\xC3\xA9/b"), "a__b");

    TempDir tmp;
    auto config = record("hid:vid=1a86:pid=fe07", {"COM3"});
    config.effects.params["wave"]["speed"] = 2.5;
    api::PersistedOutputLayout layout;
    layout.segments.push_back({"s1", "First", api::SegmentType::Linear, 10, std::nullopt, std::nullopt, {true, false}});
    config.device.layout["strip"] = layout;
    DeviceConfigIndex index;
    // Storing creates the devices folder, writes the file and records its path in the index under
    // the full key, not under the stem.
    ASSERT_TRUE(store_device_config(tmp.path(), index, "hid:vid=1a86:pid=fe07", config));
    const auto file = tmp / "devices/hid_vid_1a86_pid_fe07.json";
    EXPECT_EQ(names_in(tmp / "devices"), (std::vector<std::string>{"hid_vid_1a86_pid_fe07.json"}));
    EXPECT_EQ(index.entries.at("hid:vid=1a86:pid=fe07").path, file);

    const auto bytes = read_file(file);
    EXPECT_EQ(bytes, api::write_persisted_device_config_json(config));
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_NE(bytes.find("\n  \"device\": {\n    \"layout\": {"), std::string::npos) << bytes;

    // after a restart the entry is keyed by its stem, and writing it again changes no byte
    auto all = load_all_device_configs(tmp.path());
    // The original key cannot be recovered from the file name, so a configuration loaded from the
    // folder is known by its stem. Writing under the stem reaches the same file.
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].key, "hid_vid_1a86_pid_fe07");
    ASSERT_TRUE(write_device_config_file(tmp.path(), "hid_vid_1a86_pid_fe07", (*all)[0].config));
    EXPECT_EQ(read_file(file), bytes);

    auto single = load_device_config(tmp.path(), "hid:vid=1a86:pid=fe07");
    // The result has two layers: an error if the file cannot be read, and an empty optional if
    // there is no such file.
    ASSERT_TRUE(single && *single);
    EXPECT_EQ(**single, config);
    EXPECT_EQ(load_device_config(tmp.path(), "absent").value(), std::nullopt);
}

TEST(DeviceFiles, AStoredFileReadsBackByteForByte) {
    TempDir tmp;
    // The stored sample is copied first, so the save below overwrites the copy and not the
    // fixture.
    const auto fixture = fs::path(velkora::test::fixtures_dir()) / "manager/devices/Acme-Strip-S1.json";
    const auto original = read_file(fixture);
    fs::create_directories(tmp / "devices");
    fs::copy_file(fixture, tmp / "devices/Acme-Strip-S1.json");
    auto all = load_all_device_configs(tmp.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    const auto& entry = (*all)[0];
    EXPECT_EQ(entry.config.effects.params.at("wave").at("speed"), 2.5);
    EXPECT_EQ(entry.config.effects.screen_region, api::ScreenRegion::custom(10, 20, 300, 40));
    DeviceConfigIndex index;
    // Loading and storing again must give the same bytes, which would fail if a field were lost,
    // reordered or formatted differently.
    ASSERT_TRUE(store_device_config(tmp.path(), index, entry.key, entry.config));
    EXPECT_EQ(read_file(tmp / "devices/Acme-Strip-S1.json"), original);
}

TEST(DeviceFiles, LoadingTakesOnlyRegularJsonFiles) {
    TempDir tmp;
    const auto devices = tmp / "devices";
    const auto text = api::write_persisted_device_config_json(record("x"));
    // Just the first of these qualifies: the extension is compared with its case, a leftover
    // temporary file does not end in .json, the archive is not searched, and a folder does not
    // count even with the right name.
    write_file(devices / "a.json", text);
    write_file(devices / "b.JSON", text);
    write_file(devices / "c.json.tmp", text);
    write_file(devices / "archive/d.json", text);
    fs::create_directories(devices / "e.json");
    auto all = load_all_device_configs(tmp.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].key, "a");
    EXPECT_EQ((*all)[0].path, devices / "a.json");
}

TEST(DeviceFiles, ABadFileIsSkippedAndArchivedBeforeItIsOverwritten) {
    // The capture has to exist before the load, because it looks for the warning logged there.
    velkora::test::LogCapture logs;
    TempDir tmp;
    const auto devices = tmp / "devices";
    write_file(devices / "good.json", api::write_persisted_device_config_json(record("good")));
    // The text ends after 11 characters where a value should follow, hence column 11 in the error.
    write_file(devices / "bad.json", "{\"device\": ");
    auto all = load_all_device_configs(tmp.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].key, "good");
    const auto skipped = logs.with_message("skipping unreadable device config");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["err"], "Failed to parse device config '" + (devices / "bad.json").string() +
                                     "': EOF while parsing a value at line 1 column 11");
    // Loading the folder skips the bad file and logs the reason, while loading that device
    // directly returns the same text as an error.
    EXPECT_EQ(load_device_config(tmp.path(), "bad").error(), skipped[0]["err"]);

    // the device's next save keeps the unreadable file in the archive
    ASSERT_TRUE(write_device_config_file(tmp.path(), "bad", record("bad"), kNow));
    EXPECT_EQ(read_file(devices / "archive/1700000000-bad.json"), "{\"device\": ");
    EXPECT_TRUE(load_device_config(tmp.path(), "bad").value().has_value());
    // a good file is simply replaced
    ASSERT_TRUE(write_device_config_file(tmp.path(), "bad", record("bad2"), kNow));
    // The second save used the same time and would have added a second archive entry if readable
    // files were archived as well.
    EXPECT_EQ(names_in(devices / "archive"), (std::vector<std::string>{"1700000000-bad.json"}));
}

TEST(DeviceFiles, FailedWritesLeaveIndexAndFilesAlone) {
    TempDir tmp;
    // A regular file named devices blocks the creation of the folder.
    write_file(tmp / "devices", "not a folder");
    DeviceConfigIndex index;
    auto result = store_device_config(tmp.path(), index, "k", record("k"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create devices dir '" + (tmp / "devices").string() + "': "));
    // The index is changed after a successful write only, so it does not name a file that was not
    // written.
    EXPECT_TRUE(index.entries.empty());

    TempDir other;
    // New content goes to a .tmp file before it replaces the old one. A non-empty folder under
    // that name blocks the write at its first step, with the old file untouched.
    fs::create_directories(other / "devices/k.json.tmp/blocker");  // the temporary file cannot be created
    write_file(other / "devices/k.json", api::write_persisted_device_config_json(record("old")));
    auto blocked = store_device_config(other.path(), index, "k", record("new"));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create device config '" +
                                            (other / "devices/k.json.tmp").string() + "': "))
        << blocked.error();
    EXPECT_EQ(read_file(other / "devices/k.json"), api::write_persisted_device_config_json(record("old")));
    EXPECT_TRUE(index.entries.empty());
}

// Holds a temporary folder and the index that belongs to it. Tests fill both through stored, then
// run a rebind with a snapshot of the device as it is seen now.
class RebindTest : public ::testing::Test {
protected:
    // Cleans and stores a configuration as normal use would, then backdates its index entry. A
    // larger age means an older entry, and that decides which of several matches wins.
    void stored(const std::string& key, api::PersistedDeviceConfig config, int age_secs) {
        sanitize_device_config(config, key);
        ASSERT_TRUE(store_device_config(tmp.path(), index, key, config));
        index.entries.at(key).modified = kNow - std::chrono::seconds(age_secs);
    }
    // Describes a device with identity Acme, Strip, S1 at the given path. Tests adjust the
    // returned copy to drop the identity or to change the preferred controller.
    RebindSnapshot snapshot(std::string path = "COM9") const {
        return {{DeviceIdentity{"Acme", "Strip", "S1"}}, std::move(path), "controller.acme", {}};
    }

    TempDir tmp;
    DeviceConfigIndex index;
};

TEST_F(RebindTest, NoMatchStoresTheCurrentConfigurationUnderTheNewKey) {
    auto current = record("Acme-Strip-S1");
    current.device.nickname = "Desk";
    // The index is empty, so the current configuration becomes the base under the requested key.
    // The path and controller of the snapshot are filled in as last seen, and the path also joins
    // the history.
    auto result = persist_rebind(tmp.path(), index, snapshot(), "Acme-Strip-S1", current, kNow);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->key, "Acme-Strip-S1");
    EXPECT_EQ(result->config.device.nickname, "Desk");
    EXPECT_EQ(result->config.device.last_seen_device_path, "COM9");
    EXPECT_EQ(result->config.device.last_seen_controller_id, "controller.acme");
    EXPECT_EQ(result->config.device.device_path_history, (std::vector<std::string>{"COM9"}));
    EXPECT_EQ(names_in(tmp / "devices"), (std::vector<std::string>{"Acme-Strip-S1.json"}));
    EXPECT_EQ(read_file(tmp / "devices/Acme-Strip-S1.json"), api::write_persisted_device_config_json(result->config));
}

TEST_F(RebindTest, IdentityBeatsPathAndTheNewestIdentityMatchWins) {
    auto older = record("Acme-Strip-S1", {"COM1"});
    older.device.identity_aliases.push_back({"Old-Alias-x", "", "", ""});
    stored("older", older, 100);
    auto newer = record("Acme-Strip-S1", {"COM2"});
    newer.device.nickname = "Newest";
    stored("newer", newer, 10);
    // This entry is the newest of the three and has the snapshot's path, but a path match counts
    // only when no identity matches.
    stored("by-path", record("Someone-Else-x", {"COM9"}), 1);

    auto result = persist_rebind(tmp.path(), index, snapshot(), "Acme-Strip-S1", record("ignored"), kNow);
    ASSERT_TRUE(result);
    // The key of the winning entry is kept, not the one passed in, and the current configuration
    // is not used once a match exists.
    EXPECT_EQ(result->key, "newer");
    EXPECT_EQ(result->config.device.nickname, "Newest");
    std::vector<std::string> ids;
    for (const auto& a : result->config.device.identity_aliases) ids.push_back(a.device_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Acme-Strip-S1", "Acme-Strip-S1", "Old-Alias-x"}));  // one id, two serial texts
    // The path histories of both identity matches and the snapshot's path are merged: COM1 from
    // the older, COM2 from the newer, COM9 from the snapshot.
    EXPECT_EQ(result->config.device.device_path_history, (std::vector<std::string>{"COM1", "COM2", "COM9"}));

    // the older identity match is archived and leaves the index; the path-only match stays
    EXPECT_FALSE(index.entries.contains("older"));
    EXPECT_TRUE(index.entries.contains("by-path"));
    EXPECT_EQ(names_in(tmp / "devices/archive"), (std::vector<std::string>{"1700000000-older.json"}));
    EXPECT_EQ(names_in(tmp / "devices"), (std::vector<std::string>{"archive", "by-path.json", "newer.json"}));
    EXPECT_EQ(read_file(tmp / "devices/newer.json"), api::write_persisted_device_config_json(result->config));
}

TEST_F(RebindTest, ArchiveNamesCountUpWhenTaken) {
    stored("keep", record("Acme-Strip-S1"), 1);
    stored("dup", record("Acme-Strip-S1"), 50);
    // The plain name and the one with suffix 1 are taken, so the archive moves on to 2 and
    // overwrites neither.
    write_file(tmp / "devices/archive/1700000000-dup.json", "first");
    write_file(tmp / "devices/archive/1700000000-dup-1.json", "second");
    ASSERT_TRUE(persist_rebind(tmp.path(), index, snapshot(), "k", record("k"), kNow));
    EXPECT_EQ(names_in(tmp / "devices/archive"),
              (std::vector<std::string>{"1700000000-dup-1.json", "1700000000-dup-2.json", "1700000000-dup.json"}));
    EXPECT_EQ(read_file(tmp / "devices/archive/1700000000-dup.json"), "first");
}

TEST_F(RebindTest, PathMatchesByHistoryOrLastSeenPath) {
    auto by_last_seen = record("Other-Device-x");
    by_last_seen.device.last_seen_device_path = "HID#VID_0001&PID_0002&MI_00#inst";
    stored("last-seen", by_last_seen, 5);
    // This path differs from the stored one in letter case and in the interface part, mi_03
    // against MI_00, and must still match. Clearing the identities leaves the path as the sole way
    // to find the entry.
    auto snap = snapshot("hid#vid_0001&pid_0002&mi_03#INST");
    snap.identities.clear();
    auto result = persist_rebind(tmp.path(), index, snap, "new-key", record("new-key"), kNow);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->key, "last-seen");
}

TEST_F(RebindTest, PreferenceIsKeptSetOrCleared) {
    auto with_preference = record("Acme-Strip-S1");
    with_preference.device.preferred_controller_id = "controller.old";
    stored("dev", with_preference, 5);
    const std::pair<PreferredControllerChange, std::optional<std::string>> cases[] = {
        {PreferredControllerChange::keep(), "controller.old"},
        {PreferredControllerChange::set("controller.new"), "controller.new"},
        {PreferredControllerChange::clear(), std::nullopt},
        {PreferredControllerChange::keep(), std::nullopt},  // a cleared preference stays cleared
    };
    // The cases build on each other, because each rebind stores its result in the same index. The
    // last keep therefore starts from a cleared preference, not from controller.old.
    for (const auto& [change, expected] : cases) {
        auto snap = snapshot();
        snap.preferred = change;
        auto result = persist_rebind(tmp.path(), index, snap, "x", record("x"), kNow);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->config.device.preferred_controller_id, expected);
        EXPECT_EQ(index.entries.at("dev").config.device.preferred_controller_id, expected);
    }
    // The file has to agree with the index, or the old preference would return after a restart.
    EXPECT_EQ(load_device_config(tmp.path(), "dev").value()->device.preferred_controller_id, std::nullopt);
}

TEST_F(RebindTest, KeysSharingAFileDoNotArchiveTheFreshBase) {
    stored("a:b", record("Acme-Strip-S1"), 1);   // stored as a_b.json
    stored("a_b", record("Acme-Strip-S1"), 50);  // the same file
    // Both entries now point at the same file. The second is older and loses; archiving its file
    // would take away the one just written for the winner, so it merely leaves the index.
    index.entries.at("a_b").path = index.entries.at("a:b").path;
    auto result = persist_rebind(tmp.path(), index, snapshot(), "k", record("k"), kNow);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->key, "a:b");
    EXPECT_TRUE(fs::exists(tmp / "devices/a_b.json"));
    EXPECT_FALSE(index.entries.contains("a_b"));
}

TEST(PluginsState, MapsAreSortedAndOthersKept) {
    TempDir tmp;
    // A missing plugins.json is not an error and reads as empty maps.
    EXPECT_TRUE(load_effect_enabled_map(tmp.path()).value().empty());
    ASSERT_TRUE(save_controller_enabled_map(tmp.path(), {{"z.plugin", true}, {"a.plugin", false}}));
    // Each save replaces one of the three maps and carries the others over from the file, so the
    // controller map must still be there afterwards.
    ASSERT_TRUE(save_effect_enabled_map(tmp.path(), {{"wave", false}}));
    EXPECT_EQ(load_controller_enabled_map(tmp.path()).value(),
              (PluginEnabledMap{{"a.plugin", false}, {"z.plugin", true}}));
    EXPECT_EQ(load_effect_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"wave", false}}));
    EXPECT_TRUE(load_extension_enabled_map(tmp.path()).value().empty());
    const auto text = read_file(tmp / "plugins.json");
    EXPECT_LT(text.find("a.plugin"), text.find("z.plugin"));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"plugins.json"}));

    write_file(tmp / "plugins.json", "{\"effectPlugins\": {\"x\": true}}");
    EXPECT_TRUE(load_controller_enabled_map(tmp.path()).value().empty());  // a missing map reads empty
}

TEST(PluginsState, ACorruptFileIsKeptAsideAndRebuiltFromMemory) {
    velkora::test::LogCapture logs;
    TempDir tmp;
    write_file(tmp / "plugins.json", "{not json");
    const auto path = (tmp / "plugins.json").string();
    // Loading reports the corrupt file but leaves it in place; moving it aside is left to the next
    // save.
    EXPECT_EQ(load_extension_enabled_map(tmp.path()).error(),
              "Failed to parse plugins state '" + path + "': key must be a string at line 1 column 2");

    auto in_memory = [] {
        api::PluginsStateDto state;
        state.controller_plugins = {{"ctl", false}};
        state.extension_plugins = {{"ext", true}};
        // This entry must not come back: the map being saved replaces the snapshot's own version
        // of it.
        state.effect_plugins = {{"stale", true}};
        return state;
    };
    // The corrupt file is renamed with the time in its name. The controller and extension maps
    // then come from the snapshot and the effect map from the argument.
    ASSERT_TRUE(save_effect_enabled_map(tmp.path(), {{"wave", true}}, in_memory, kNow));
    EXPECT_EQ(read_file(tmp / "plugins.json.corrupt-1700000000"), "{not json");
    EXPECT_EQ(load_controller_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"ctl", false}}));
    EXPECT_EQ(load_extension_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"ext", true}}));
    EXPECT_EQ(load_effect_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"wave", true}}));
    EXPECT_EQ(logs.with_message("plugins state file is corrupt; kept it aside and rebuilt it from memory").size(), 1u);

    // without a snapshot the other maps start empty, and the earlier copy is not overwritten
    write_file(tmp / "plugins.json", "[1");
    // The empty function means there is no snapshot to rebuild from. The time is the same as
    // before, so the set-aside name is taken and gets the suffix 1.
    ASSERT_TRUE(save_effect_enabled_map(tmp.path(), {{"wave", false}}, {}, kNow));
    EXPECT_EQ(read_file(tmp / "plugins.json.corrupt-1700000000-1"), "[1");
    EXPECT_TRUE(load_controller_enabled_map(tmp.path()).value().empty());
}

TEST(PluginsState, ConcurrentSaversLoseNoUpdate) {
    TempDir tmp;
    constexpr int kRounds = 40;
    // Adds one entry per round and saves the whole map, so the last save of each thread carries 40
    // entries.
    auto saver = [&](auto save, std::string prefix) {
        PluginEnabledMap map;
        for (int i = 0; i < kRounds; ++i) {
            map[prefix + std::to_string(i)] = true;
            ASSERT_TRUE(save(tmp.path(), map, PluginStateSnapshot{}, kNow));
        }
    };
    // The threads save different maps into the same file. A save that read the file, waited while
    // another finished and then wrote its old copy would take that map back to an earlier round.
    // The counts of 40 hold only if reading, changing and writing are one locked step.
    std::thread a([&] { saver(save_controller_enabled_map, "c"); });
    std::thread b([&] { saver(save_extension_enabled_map, "x"); });
    std::thread c([&] { saver(save_effect_enabled_map, "e"); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(load_controller_enabled_map(tmp.path()).value().size(), kRounds);
    EXPECT_EQ(load_extension_enabled_map(tmp.path()).value().size(), kRounds);
    EXPECT_EQ(load_effect_enabled_map(tmp.path()).value().size(), kRounds);
}

}  // namespace
}  // namespace velkora::manager
