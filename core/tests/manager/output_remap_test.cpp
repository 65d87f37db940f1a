/*
 * Checks how stored settings follow a device's outputs when their ids change. The old outputs are
 * paired with the new ones in passes that go from strict to loose, and an output paired in one
 * pass is out of the later ones. Each pair with differing ids is returned as a rename and applied
 * to both the stored layouts and the stored effects. The first test looks at the pairing alone,
 * the others at what happens to the stored entries.
 */
#include "manager/output_remap.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {
using T = api::SegmentType;
using Renames = std::map<std::string, std::string>;

OutputNode out(std::string id, std::string name, T type, std::uint64_t leds, std::optional<api::MatrixMap> m = {}) {
    OutputNode o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.output_type = type;
    o.leds_count = leds;
    o.matrix = std::move(m);
    return o;
}

// Gives each id an entry in both stores. The nickname contains the original id, so after a rename
// it still tells where an entry came from.
api::PersistedDeviceConfig stored_for(std::initializer_list<std::string> ids) {
    api::PersistedDeviceConfig c;
    for (const auto& id : ids) {
        c.device.layout[id].nickname = "nick " + id;
        api::PersistedOutputEffectsConfig e;
        e.id = id;
        e.brightness = 50;
        c.effects.outputs.push_back(e);
    }
    return c;
}

TEST(OutputRemap, MatchingPasses) {
    const api::MatrixMap m8{8, 8, {}};
    struct Case {
        const char* what;
        std::vector<OutputNode> olds, news;
        Renames renames;
    };
    // In the pass 4 row, x and p share type, count and shape; y and q share nothing, but they are
    // the last one on each side and are paired for that. The duplicates leave two on each side,
    // too many for that last step, so they stay unmatched. In the "a, b to b, c" row, b is settled
    // by its id, which leaves a for c.
    const Case cases[] = {
        {"same ids", {out("a", "A", T::Linear, 1)}, {out("a", "Z", T::Matrix, 9)}, {}},
        {"pass 2: name, type, count",
         {out("strip_1", "Strip 1", T::Linear, 30), out("strip_2", "Strip 2", T::Linear, 60)},
         {out("zone0", "Strip 1", T::Linear, 30), out("zone1", "Strip 2", T::Linear, 60)},
         {{"strip_1", "zone0"}, {"strip_2", "zone1"}}},
        {"pass 3: name and type",
         {out("x", "Fan", T::Linear, 12), out("y", "Ring", T::Linear, 12)},
         {out("p", "Ring", T::Linear, 16), out("q", "Fan", T::Linear, 18)},
         {{"x", "q"}, {"y", "p"}}},
        {"pass 4: type, count and shape",
         {out("x", "Old", T::Matrix, 64, m8), out("y", "Other", T::Linear, 5)},
         {out("p", "New", T::Matrix, 64, m8), out("q", "Else", T::Single, 1)},
         {{"x", "p"}, {"y", "q"}}},
        {"only pass 5", {out("main", "Main", T::Linear, 120)}, {out("out1", "Out", T::Matrix, 64, m8)},
         {{"main", "out1"}}},
        {"duplicates match nothing",
         {out("a", "S", T::Linear, 10), out("b", "S", T::Linear, 10)},
         {out("c", "S", T::Linear, 10), out("d", "S", T::Linear, 10)},
         {}},
        {"a, b to b, c", {out("a", "A", T::Linear, 3), out("b", "B", T::Linear, 4)},
         {out("b", "B", T::Linear, 4), out("c", "C", T::Single, 1)}, {{"a", "c"}}},
        {"empty new list", {out("a", "A", T::Linear, 3)}, {}, {}},
        {"empty old list", {}, {out("a", "A", T::Linear, 3)}, {}},
    };
    for (const auto& c : cases) {
        // Nothing is stored here: renames are reported even when there is no entry to move.
        api::PersistedDeviceConfig config;
        EXPECT_EQ(remap_output_ids(config, c.olds, c.news), c.renames) << c.what;
    }
}

TEST(OutputRemap, MovesLayoutsAndEffectsAndLeavesTheRestAlone) {
    // "unrelated" is in neither list of outputs, so its entries have to survive.
    auto config = stored_for({"strip_1", "unrelated"});
    config.effects.outputs[0].segments.push_back({});
    config.effects.outputs[0].segments[0].id = "seg";
    const auto before = config;
    // An id found on both sides is no rename, and the config must come back equal in full.
    EXPECT_TRUE(remap_output_ids(config, {out("strip_1", "S", T::Linear, 3)}, {out("strip_1", "S", T::Linear, 3)}).empty());
    EXPECT_EQ(config, before);

    const auto renames =
        remap_output_ids(config, {out("strip_1", "S", T::Linear, 3)}, {out("zone0", "S", T::Linear, 3)});
    EXPECT_EQ(renames, (Renames{{"strip_1", "zone0"}}));
    EXPECT_EQ(config.device.layout.at("zone0").nickname, "nick strip_1");
    EXPECT_TRUE(config.device.layout.contains("unrelated"));
    EXPECT_FALSE(config.device.layout.contains("strip_1"));
    ASSERT_EQ(config.effects.outputs.size(), 2u);
    // Renamed in place: the entry keeps its position in the list.
    EXPECT_EQ(config.effects.outputs[0].id, "zone0");
    EXPECT_EQ(config.effects.outputs[0].segments[0].id, "seg");  // segment ids are not touched
    EXPECT_EQ(config.effects.outputs[1].id, "unrelated");
}

// Both ids have stored entries, but "zone0" is not an old output. The rename makes two entries
// claim that id, and the one of the output that is really there wins.
TEST(OutputRemap, ARenamedEntryDisplacesAStaleOneOfTheSameId) {
    velkora::test::LogCapture logs;
    // "zone0" holds stale settings of an output that is not among the old outputs
    auto config = stored_for({"zone0", "strip_1"});
    const auto renames =
        remap_output_ids(config, {out("strip_1", "S", T::Linear, 3)}, {out("zone0", "S", T::Linear, 3)});
    EXPECT_EQ(renames, (Renames{{"strip_1", "zone0"}}));
    // Two entries became one, and the nickname shows that the survivor is the one from "strip_1".
    ASSERT_EQ(config.device.layout.size(), 1u);
    EXPECT_EQ(config.device.layout.at("zone0").nickname, "nick strip_1");
    ASSERT_EQ(config.effects.outputs.size(), 1u);
    EXPECT_EQ(config.effects.outputs[0].id, "zone0");
    // Layouts and effects are cleaned up separately, so each gives its own warning.
    EXPECT_EQ(logs.with_message("dropping persisted output layout displaced by a remapped output").size(), 1u);
    EXPECT_EQ(logs.with_message("dropping persisted output effects displaced by a remapped output").size(), 1u);
}

}  // namespace
}  // namespace velkora::manager
