/*
 * Checks the SHA-256 helper against known digests and follows the progress events that a staged
 * plugin import sends to a sink. The import is given pairs of an id and a callable, so success and
 * failure can be scripted without touching the disk.
 */
#include "plugin/services.hpp"

#include <gtest/gtest.h>

#include "api/shared_startup_status.hpp"
#include "support/recording_sink.hpp"

namespace velkora::plugin {
namespace {

TEST(Sha256Hex, GivesTheDigestAsLowercaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the embedded zero byte in the string. A digest is 32 bytes, hence
    // 64 hex digits for input of whatever length.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
}

TEST(ImportStagedPlugins, ReportsTotalThenEachPluginThenTheEnd) {
    api::SharedStartupStatus status;
    velkora::test::RecordingSink sink;
    import_staged_plugins({{"good", [] { return std::expected<void, std::string>{}; }},
                           {"bad", [] { return std::expected<void, std::string>(std::unexpected("broken")); }}},
                          status, sink);
    std::vector<nlohmann::json> progress;
    for (const auto& e : sink.events()) progress.push_back(e.data["plugins"]["progress"]);
    // One event for the total, two for each of the two plugins (before and after its import), and
    // one at the end: 1 + 2 * 2 + 1 = 6.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress[0], nlohmann::json::parse(
                               R"({"total":2,"completed":0,"succeeded":0,"failed":0,"supportsRetry":false})"));
    EXPECT_EQ(progress[1]["currentPluginId"], "good");
    EXPECT_EQ(progress[2]["succeeded"], 1);
    EXPECT_EQ(progress[4], nlohmann::json::parse(R"({"total":2,"completed":2,"succeeded":1,"failed":1,
        "supportsRetry":false,"currentPluginId":"bad","lastError":"broken"})"));
    // The closing event repeats the last state, including the id and error of the plugin that
    // failed.
    EXPECT_EQ(progress[5], progress[4]);
    // Progress never changes the phase's state.
    EXPECT_EQ(sink.events().back().data["plugins"]["state"], "pending");

    velkora::test::RecordingSink quiet;
    import_staged_plugins({}, status, quiet);
    // With nothing to import not even the total is announced.
    EXPECT_TRUE(quiet.events().empty());
}

}  // namespace
}  // namespace velkora::plugin
