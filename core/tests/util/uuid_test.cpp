/*
 * Checks the text form of ids from uuid_v4 and uuid_v7 with a shared helper, then that the random
 * ones are distinct and the time-ordered ones begin with their timestamp.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkora::util {
namespace {

bool well_formed(const std::string& id, char version) {
    // The length test comes first so that the fixed indexes stay in range; position 19 holds the
    // variant, whose top bits 10 allow only 8, 9, a or b.
    if (id.size() != 36 || id[14] != version || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
}

TEST(Uuid, RandomIdsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto v4 = uuid_v4();
        EXPECT_TRUE(well_formed(v4, '4')) << v4;
        seen.insert(v4);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, TimeOrderedIdsStartWithTheMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point at{milliseconds(0x0123456789ab)};
    const auto v7 = uuid_v7(at);
    EXPECT_TRUE(well_formed(v7, '7')) << v7;
    EXPECT_EQ(v7.substr(0, 13), "01234567-89ab");
    // The timestamps differ, so the random digits after them cannot change the order.
    EXPECT_LT(uuid_v7(at), uuid_v7(at + milliseconds(1)));
    // A time before the epoch gives a zero timestamp.
    EXPECT_EQ(uuid_v7(system_clock::time_point{} - hours(1)).substr(0, 13), "00000000-0000");
}

}  // namespace
}  // namespace velkora::util
