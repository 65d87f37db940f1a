/*
 * Checks how a list of segment definitions is applied to an output, and how nicknames are
 * normalised. A rejected list gives a message and leaves the output's segment count as it was; an
 * accepted one replaces the segments, and those whose id was there before keep their settings.
 * When one segment remains, its effect settings move up to the output's own node, provided its
 * selected effect is in the catalog. The nickname test is separate and needs no output.
 */
#include "manager/output_layout.hpp"

#include <gtest/gtest.h>

#include "manager/effect_catalog.hpp"

namespace velkora::manager {
namespace {
using T = api::SegmentType;

api::SegmentDefinition seg(std::string id, T type, std::uint64_t leds, std::optional<api::MatrixMap> matrix = {}) {
    return {std::move(id), "name", type, leds, std::move(matrix), std::nullopt, {}};
}

// The default range of 0 to 1000 is wide enough that a case fails for the reason it is about and
// not for its total.
OutputNode output(std::uint64_t leds, std::uint64_t min = 0, std::uint64_t max = 1000) {
    OutputNode o;
    o.id = "o";
    o.leds_count = leds;
    o.capabilities = {true, min, max, std::nullopt};
    return o;
}

TEST(OutputLayout, MessageTable) {
    // Six cells, one of them -1 for a gap, so the map has five LEDs. The cases that use it declare
    // four.
    const api::MatrixMap five{3, 2, {0, 1, -1, 2, 3, 4}};
    struct Case {
        std::vector<api::SegmentDefinition> segments;
        OutputNode output;
        std::string error;
    };
    // 7 lies inside the default range, so the list of allowed totals is what rejects it.
    auto allowed = output(7);
    allowed.capabilities.allowed_total_leds = std::vector<std::uint64_t>{10, 20};
    // The rows also fix the order of the checks. The first breaks two rules for Single and the
    // count is reported; the three-segment row adds up to the right total of 9, and "b" is
    // reported although "c" is wrong too. Segment rules come before the total, the range and the
    // allowed list.
    const Case cases[] = {
        {{seg("a", T::Single, 2, api::MatrixMap{1, 1, {0}})}, output(2), "Single segment must have leds_count = 1"},
        {{seg("a", T::Single, 1, api::MatrixMap{1, 1, {0}})}, output(1), "Single segment cannot include matrix map"},
        {{seg("a", T::Matrix, 4)}, output(4), "Matrix segment requires matrix map"},
        {{seg("a", T::Preset, 4, five)}, output(4), "Matrix leds_count mismatch: leds_count=4, map_has_leds=5"},
        {{seg("a", T::Linear, 4, five)}, output(4), "Linear segment cannot include matrix map"},
        // only the first failing segment is reported
        {{seg("a", T::Linear, 3), seg("b", T::Preset, 1), seg("c", T::Single, 5)}, output(9),
         "Preset segment requires matrix map"},
        {{seg("a", T::Linear, 3)}, output(4), "Segment total LED count 3 must equal output leds_count 4"},
        {{seg("a", T::Linear, 3)}, output(3, 5, 9), "Total LED count 3 is outside allowed range 5..=9"},
        {{seg("a", T::Linear, 7)}, allowed, "Total LED count 7 is not allowed (allowed: [10, 20])"},
    };
    // Copied by value because the call takes an output it may change, while the table is const.
    for (auto c : cases) {
        auto before = c.output.segments.size();
        auto result = validate_output_layout(c.output, c.segments);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(c.output.segments.size(), before);
    }
    // repeated indexes pass; an empty list of an empty output passes; an empty allowed list allows all
    auto o = output(2);
    // Two cells that both point at LED 0 count as two, matching leds_count: cells are counted, not
    // distinct indexes.
    EXPECT_TRUE(validate_output_layout(o, {seg("m", T::Matrix, 2, api::MatrixMap{2, 1, {0, 0}})}));
    auto empty = output(0);
    EXPECT_TRUE(validate_output_layout(empty, {}));
    EXPECT_TRUE(empty.segments.empty());
    auto any = output(3);
    // A list that is present but empty restricts nothing, just like one that is not set.
    any.capabilities.allowed_total_leds = std::vector<std::uint64_t>{};
    EXPECT_TRUE(validate_output_layout(any, {seg("a", T::Linear, 3)}));
}

TEST(OutputLayout, SegmentsKeepTheirSettingsById) {
    auto o = output(6);
    ASSERT_TRUE(validate_output_layout(o, {seg("A", T::Linear, 3), seg("B", T::Linear, 3)}));
    // Values that differ from each other and from the default of 100 show which segment a setting
    // came from.
    o.segments[0].node.brightness = 11;
    o.segments[1].node.brightness = 22;
    // "B" changes type, size and position, so the id is the one thing left to match it by. The new
    // total is 1 + 5 = 6, as the output requires.
    auto b = seg("B", T::Single, 1);
    auto c = seg("C", T::Linear, 5);
    c.transform = {true, true};
    ASSERT_TRUE(validate_output_layout(o, {b, c}));
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[0].id, "B");
    EXPECT_EQ(o.segments[0].node.brightness, 22);
    EXPECT_EQ(o.segments[0].segment_type, T::Single);
    EXPECT_EQ(o.segments[1].node.brightness, 100);
    EXPECT_TRUE(o.segments[1].flip_horizontal);
    EXPECT_FALSE(o.segments[1].flip_vertical);  // a Linear segment keeps only the horizontal flip
}

TEST(OutputLayout, ASingleSegmentHandsItsEffectToTheOutput) {
    // The selection has to be known to the catalog to be moved; the end of the test shows what
    // happens to one that is not.
    ScopedEffectCatalog catalog(std::make_shared<FakeEffectCatalog>(FakeEffectCatalog{}.add("wave")));
    auto o = output(4);
    ASSERT_TRUE(validate_output_layout(o, {seg("A", T::Linear, 2), seg("B", T::Linear, 2)}));
    // A reference into the segment list, which the next successful call replaces, so it must not
    // be used after that. `moved` is therefore fetched anew.
    auto& a = o.segments[0].node;
    a.selection.selected = "wave";
    a.selection.params["wave"] = {{"speed", 4}};
    a.selection.revision = 3;
    a.brightness = 40;
    a.power.off = true;
    a.screen_index = 1;
    // Dropping "B" leaves "A" alone with all four LEDs, which sets off the move to the output.
    ASSERT_TRUE(validate_output_layout(o, {seg("A", T::Linear, 4)}));
    EXPECT_EQ(o.node.selection.selected, "wave");
    EXPECT_EQ(o.node.selection.params.at("wave"), (nlohmann::json{{"speed", 4}}));
    EXPECT_EQ(o.node.brightness, 40);
    EXPECT_TRUE(o.node.power.off);
    EXPECT_EQ(o.node.screen_index, 1u);
    // The settings are moved, not copied: the segment is back at its defaults.
    const auto& moved = o.segments[0].node;
    EXPECT_FALSE(moved.selection.selected);
    EXPECT_TRUE(moved.selection.params.empty());
    EXPECT_EQ(moved.brightness, 100);
    EXPECT_FALSE(moved.power.off);
    EXPECT_FALSE(moved.screen_index);

    // an unknown selection is dropped from the segment and nothing moves
    o.segments[0].node.selection.selected = "gone";
    const auto before = o.segments[0].node.selection.revision;
    // The segment's brightness is 100 again, so a 90 that survives the call proves that nothing
    // was moved up.
    o.node.brightness = 90;
    ASSERT_TRUE(validate_output_layout(o, {seg("A", T::Linear, 4)}));
    EXPECT_FALSE(o.segments[0].node.selection.selected);
    // Dropping the selection counts as a change, so the revision goes up by one.
    EXPECT_EQ(o.segments[0].node.selection.revision, before + 1);
    EXPECT_EQ(o.node.brightness, 90);
}

TEST(Nickname, TrimsAndCountsCharacters) {
    // One character in two bytes of UTF-8: 64 of them are 128 bytes and must pass, so the limit
    // counts characters and not bytes.
    const std::string e_acute = "\xC3\xA9";
    std::string sixty_four_wide;
    for (int i = 0; i < 64; ++i) sixty_four_wide += e_acute;
    // Blank input gives no nickname rather than an empty one. Trimming comes before counting, so
    // 64 letters with spaces around them pass. It also removes the ideographic space U+3000,
    // written here as three bytes.
    const std::pair<std::optional<std::string>, std::expected<std::optional<std::string>, std::string>> cases[] = {
        {std::nullopt, std::optional<std::string>{}},
        {"   ", std::optional<std::string>{}},
        {"  " + std::string(64, 'x') + "\t", std::optional<std::string>(std::string(64, 'x'))},
        {std::string(65, 'x'), std::unexpected(std::string("Nickname must be at most 64 characters"))},
        {"\xE3\x80\x80" + sixty_four_wide, std::optional<std::string>(sixty_four_wide)},
        {sixty_four_wide + e_acute, std::unexpected(std::string("Nickname must be at most 64 characters"))},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_nickname(in), out) << in.value_or("<none>");
}

}  // namespace
}  // namespace velkora::manager
