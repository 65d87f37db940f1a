/*
 * Checks how a filter text such as "warn,core_lib::server=debug" decides which records are logged.
 * A text is a comma-separated list of bare levels and target=level directives; parsing keeps the
 * valid ones and hands a warning to a callback for each bad one. The tests parse a text through
 * one helper, then ask the filter about a level and target, compare the collected warnings, or
 * read its maximum level.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velkora::logging::Level;
using velkora::logging::LogFilter;

namespace {

// Keeps a filter together with the warnings its parsing gave, in the order they were reported.
struct Parsed {
    LogFilter filter;
    std::vector<std::string> warnings;
};

Parsed parse(std::string_view text) {
    std::vector<std::string> warnings;
    // The view passed to the callback does not own its text, so each warning is copied into a
    // string.
    LogFilter f = LogFilter::parse(text, [&](std::string_view w) { warnings.emplace_back(w); });
    return {std::move(f), std::move(warnings)};
}

}  // namespace

TEST(LogFilter, LevelsAndTargets) {
    struct Case {
        std::string_view filter;
        Level level;
        std::string_view target;
        bool enabled;
    };
    // Level names ignore case, and a directive also covers the targets below its own:
    // core_lib::server=debug lets core_lib::server::ws through at debug, while core_lib::manager
    // falls back to the bare warn.
    const Case cases[] = {
        {"info", Level::info, "core_lib::server", true},
        {"info", Level::debug, "core_lib::server", false},
        {"INFO", Level::warn, "x", true},
        {"off", Level::error, "x", false},
        {"trace", Level::trace, "VelkoraCore", true},
        {"warn,core_lib::server=debug", Level::debug, "core_lib::server", true},
        {"warn,core_lib::server=debug", Level::debug, "core_lib::server::ws", true},
        {"warn,core_lib::server=debug", Level::info, "core_lib::manager", false},
        {"warn,core_lib::server=debug", Level::warn, "core_lib::manager", true},
        // The most specific target wins, whatever the order.
        {"core_lib::server=error,core_lib=trace", Level::debug, "core_lib::server", false},
        {"core_lib=trace,core_lib::server=error", Level::debug, "core_lib::runtime", true},
        // Without a bare level, targets that no directive names are dropped.
        {"core_lib::server=debug", Level::error, "VelkoraCore", false},
        // A later directive for the same target replaces the earlier one.
        {"debug,info", Level::debug, "x", false},
        {"x=debug,x=warn", Level::info, "x", false},
        {" info , core_lib = trace ", Level::trace, "core_lib::a", true},
        // No valid directive at all: errors only.
        {"", Level::error, "x", true},
        {",,", Level::warn, "x", false},
        {"loud", Level::warn, "x", false},
    };
    for (const auto& c : cases) {
        auto p = parse(c.filter);
        EXPECT_EQ(p.filter.enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, InvalidItemsAreReportedAndSkipped) {
    // Four of the six items are bad. The valid first and last ones must still take effect, so one
    // mistake does not discard the rest of the filter.
    auto p = parse("info,loud,core_lib=,=debug,bad target=info,core_lib::server=debug");
    EXPECT_TRUE(p.filter.enabled(Level::debug, "core_lib::server"));
    EXPECT_TRUE(p.filter.enabled(Level::info, "other"));
    // Comparing the whole vector fixes the order and also fails on an extra warning. An item
    // without a level or without a target is reported with an empty name between the backquotes.
    const std::vector<std::string> expected = {
        "ignoring `loud`: invalid level `loud`, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"",
        "ignoring `core_lib=`: invalid level ``, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"",
        "ignoring `=debug`: invalid target ``",
        "ignoring `bad target=info`: invalid target `bad target`",
    };
    EXPECT_EQ(p.warnings, expected);
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    // Levels count from 0 for off to 5 for trace. In the second text the directive for a single
    // target raises the maximum above the bare warn.
    EXPECT_EQ(parse("info").filter.max_level(), 3);
    EXPECT_EQ(parse("warn,core_lib=trace").filter.max_level(), 5);
    EXPECT_EQ(parse("off").filter.max_level(), 0);
}
