#include "runtime/core_options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velkora::runtime {
namespace {

std::expected<CoreOptions, std::string> parse(std::vector<std::string_view> args) { return parse_core_options(args); }

TEST(CoreOptions, NoArgumentsGiveTheDefaults) {
    auto options = parse({});
    ASSERT_TRUE(options);
    EXPECT_FALSE(options->log_dir);
    EXPECT_FALSE(options->config_dir);
    EXPECT_FALSE(options->crash_test);
    EXPECT_FALSE(options->disable_pause_mode);
    EXPECT_FALSE(options->bundled_plugins_only);
}

TEST(CoreOptions, ReadsValuesAndFlags) {
    struct Case {
        std::vector<std::string_view> args;
        std::optional<std::string> log_dir, config_dir;
        bool crash_test, disable_pause, bundled;
    };
    const Case cases[] = {
        // The value is taken verbatim, even when it looks like an option.
        {{"--log-dir", "--crash-test"}, "--crash-test", std::nullopt, false, false, false},
        // The later occurrence wins.
        {{"--config-dir", "/a", "--config-dir", "/b"}, std::nullopt, "/b", false, false, false},
        // Unknown options are skipped one argument at a time, so both "--ui-exe" and its path go.
        {{"--ui-exe", "/opt/simple", "--bundled-plugins-only"}, std::nullopt, std::nullopt, false, false, true},
        // "=" forms are not recognised.
        {{"--config-dir=/x", "--crash-test"}, std::nullopt, std::nullopt, true, false, false},
        // Names are compared whole and case-sensitively.
        {{"--Crash-Test", "--disable-pause-mode", "--crash-tests"}, std::nullopt, std::nullopt, false, true, false},
        {{"--log-dir", "", "--config-dir", "rel dir"}, "", "rel dir", false, false, false},
    };
    for (const auto& c : cases) {
        auto options = parse(c.args);
        ASSERT_TRUE(options) << c.args.front();
        EXPECT_EQ(options->log_dir, c.log_dir) << c.args.front();
        EXPECT_EQ(options->config_dir, c.config_dir) << c.args.front();
        EXPECT_EQ(options->crash_test, c.crash_test) << c.args.front();
        EXPECT_EQ(options->disable_pause_mode, c.disable_pause) << c.args.front();
        EXPECT_EQ(options->bundled_plugins_only, c.bundled) << c.args.front();
    }
}

TEST(CoreOptions, AValueOptionAtTheEndIsAnError) {
    EXPECT_EQ(parse({"--config-dir"}).error(), "--config-dir requires a value");
    EXPECT_EQ(parse({"--crash-test", "--log-dir"}).error(), "--log-dir requires a value");
    // The value of --log-dir is "--config-dir", so nothing is missing.
    EXPECT_TRUE(parse({"--log-dir", "--config-dir"}));
}

}  // namespace
}  // namespace velkora::runtime
