/*
 * Checks that a manual clock, its copies and the clocks taken from it read one shared time, which
 * outlives any single copy.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace util = velkora::util;

TEST(ManualClock, MovesOnlyWhenToldAndSharesTimeWithItsClocks) {
    util::ManualClock manual(util::SteadyTime{} + 10s);
    util::Clock clock = manual.clock();
    EXPECT_EQ(clock(), util::SteadyTime{} + 10s);
    manual.advance(1500ms);
    EXPECT_EQ(clock(), util::SteadyTime{} + 11500ms);
    util::ManualClock copy = manual;
    // Setting the copy takes the original back from 11.5 s to 1 s.
    copy.set(util::SteadyTime{} + 1s);
    EXPECT_EQ(manual.now(), util::SteadyTime{} + 1s);
    { util::ManualClock gone = manual; }
    EXPECT_EQ(clock(), util::SteadyTime{} + 1s);
}
