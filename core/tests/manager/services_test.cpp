/*
 * Checks how the core configuration is loaded from a folder and what device discovery announces.
 * The configuration tests work on real temporary folders and compare whole error texts, so a
 * change of wording, path or parse position fails them. The discovery test runs against a manager
 * preloaded from an empty folder and reads the events back from a recording sink.
 */
#include "manager/services.hpp"

#include <gtest/gtest.h>

#include "support/core_process.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager {
namespace {

namespace fs = std::filesystem;

TEST(LoadCoreConfig, CreatesTheFolderAndDefaultsAMissingFile) {
    test::TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";
    auto config = load_core_config(dir);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(config->schema_version, 2u);
    EXPECT_EQ(config->shortcuts.bindings.size(), 5u);
    EXPECT_FALSE(fs::exists(dir / "core.json"));  // reading writes nothing
}

TEST(LoadCoreConfig, NamesTheFileInItsErrors) {
    test::TempDir tmp;
    const auto file = (tmp.path() / "core.json").string();
    // 256 is one more than a u8 can hold, and its last digit is the 59th character of the text,
    // hence the column in the message.
    test::write_file(tmp.path() / "core.json", R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":256,"method":"x"}})");
    EXPECT_EQ(load_core_config(tmp.path()).error(),
              "Failed to parse core config '" + file + "': invalid value: integer `256`, expected u8 at line 1 column 59");

    fs::remove(tmp.path() / "core.json");
    // A folder under the file's name exists but cannot be read as a file.
    fs::create_directory(tmp.path() / "core.json");
    EXPECT_EQ(load_core_config(tmp.path()).error(), "Failed to read core config '" + file + "': Is a directory");

    test::write_file(tmp.path() / "blocker", "");
    EXPECT_EQ(load_core_config(tmp.path() / "blocker" / "sub").error(),
              "Failed to create config dir '" + (tmp.path() / "blocker" / "sub").string() + "': Not a directory");
}

TEST(StartDeviceDiscovery, EmitsTheDeviceListOnEveryRun) {
    test::TempDir tmp;
    auto manager = preload_device_configs(tmp.path());
    test::RecordingSink sink;
    start_device_discovery(*manager, sink);
    // The second run must announce the list again even though it is still empty.
    start_device_discovery(*manager, sink);
    EXPECT_EQ(sink.names(), (std::vector<std::string>{"devices-changed", "devices-changed"}));
    EXPECT_EQ(sink.events()[0].data, nlohmann::json::array());
}

}  // namespace
}  // namespace velkora::manager
