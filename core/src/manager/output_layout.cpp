/*
 * Checks a new segment list for an output and swaps it in, and tidies nicknames.
 * validate_output_layout finishes its checks before it touches the output: first the segments one
 * by one through check_segment, then the saturating total against the output's LED count and its
 * capability limits. Only then are the old nodes moved out, matched to the new definitions by id
 * and replaced. A list of one segment is a special case: the effect settings then belong on the
 * output, and the segment's own are reset.
 */
#include "manager/output_layout.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "manager/node_effects.hpp"
#include "util/text.hpp"

namespace velkora::manager {
namespace {

std::string_view type_name(api::SegmentType type) {
    switch (type) {
        case api::SegmentType::Single: return "Single";
        case api::SegmentType::Linear: return "Linear";
        case api::SegmentType::Matrix: return "Matrix";
        case api::SegmentType::Preset: return "Preset";
    }
    return "Single";
}

// Matrix and Preset share one rule, a map whose LED cells match leds_count in number. Linear puts
// no limit on its LED count, zero included, and only refuses a map.
std::expected<void, std::string> check_segment(const api::SegmentDefinition& segment) {
    switch (segment.segment_type) {
        case api::SegmentType::Matrix:
        case api::SegmentType::Preset: {
            if (!segment.matrix)
                return std::unexpected(fmt::format("{} segment requires matrix map", type_name(segment.segment_type)));
            // A negative cell is a gap without an LED. The map {0, 1, -1, 2} counts 3, so
            // leds_count 3 passes and 4 is refused. Cells are counted, not distinct values, so an
            // index that appears twice counts twice.
            const auto leds = std::count_if(segment.matrix->map.begin(), segment.matrix->map.end(),
                                            [](std::int64_t cell) { return cell >= 0; });
            if (static_cast<std::uint64_t>(leds) != segment.leds_count)
                return std::unexpected(fmt::format("Matrix leds_count mismatch: leds_count={}, map_has_leds={}",
                                                   segment.leds_count, leds));
            return {};
        }
        case api::SegmentType::Single:
            if (segment.leds_count != 1) return std::unexpected(std::string("Single segment must have leds_count = 1"));
            if (segment.matrix) return std::unexpected(std::string("Single segment cannot include matrix map"));
            return {};
        case api::SegmentType::Linear:
            if (segment.matrix) return std::unexpected(std::string("Linear segment cannot include matrix map"));
            return {};
    }
    return {};
}

// Leaves power and brightness alone; validate_output_layout resets those itself after the call.
void empty_effect_part(EffectNode& node) {
    node.selection = EffectSelection{};
    node.screen_index.reset();
    node.screen_region = api::ScreenRegion{};
    node.audio_device_index.reset();
}

}  // namespace

std::uint64_t segment_definitions_total(const std::vector<api::SegmentDefinition>& segments) {
    std::uint64_t total = 0;
    // The sum must saturate: a wrapped total could happen to equal the output's LED count and pass
    // the check.
    for (const auto& segment : segments) total = add_led_counts(total, segment.leds_count);
    return total;
}

std::expected<void, std::string> validate_output_layout(OutputNode& output,
                                                        std::vector<api::SegmentDefinition> segments) {
    for (const auto& segment : segments)
        if (auto checked = check_segment(segment); !checked) return checked;
    const std::uint64_t total = segment_definitions_total(segments);
    if (total != output.leds_count)
        return std::unexpected(
            fmt::format("Segment total LED count {} must equal output leds_count {}", total, output.leds_count));
    const auto& caps = output.capabilities;
    if (total < caps.min_total_leds || total > caps.max_total_leds)
        return std::unexpected(fmt::format("Total LED count {} is outside allowed range {}..={}", total,
                                           caps.min_total_leds, caps.max_total_leds));
    // A missing or empty list sets no limit. Otherwise the total must be one of the entries even
    // when it is in range: with range 1..=100 and allowed [30, 60], a total of 45 fails here.
    if (caps.allowed_total_leds && !caps.allowed_total_leds->empty() &&
        std::find(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end(), total) ==
            caps.allowed_total_leds->end())
        return std::unexpected(fmt::format("Total LED count {} is not allowed (allowed: [{}])", total,
                                           fmt::join(*caps.allowed_total_leds, ", ")));

    std::unordered_map<std::string, EffectNode> kept;
    // The moves spend the old segments, so a check that can fail has to stay above this point. If
    // two old segments share an id, the first one's settings are kept.
    for (auto& node : output.segments) kept.emplace(node.id, std::move(node.node));
    std::vector<SegmentNode> next;
    next.reserve(segments.size());
    for (auto& definition : segments) {
        SegmentNode node;
        if (auto it = kept.find(definition.id); it != kept.end()) {
            node.node = std::move(it->second);
            // Each stored node is handed out once; a second definition with the same id starts
            // from a default node.
            kept.erase(it);
        }
        node.id = std::move(definition.id);
        node.name = std::move(definition.name);
        node.segment_type = definition.segment_type;
        node.leds_count = definition.leds_count;
        node.matrix = std::move(definition.matrix);
        node.image_url = std::move(definition.image_url);
        node.flip_horizontal = definition.transform.flip_horizontal;
        node.flip_vertical = definition.transform.flip_vertical;
        normalize_flips(node.segment_type, node.flip_horizontal, node.flip_vertical);
        next.push_back(std::move(node));
    }
    output.segments = std::move(next);

    if (output.segments.size() == 1) {
        auto& only = output.segments.front().node;
        // The output's own settings are overwritten only when the segment selects an effect the
        // catalogue knows; otherwise the output keeps what it had.
        if (has_known_selection(only.selection)) {
            output.node.selection = std::move(only.selection);
            output.node.power = only.power;
            output.node.brightness = only.brightness;
            output.node.screen_index = only.screen_index;
            output.node.screen_region = only.screen_region;
            output.node.audio_device_index = only.audio_device_index;
            empty_effect_part(only);
        } else if (only.selection.selected) {
            only.selection.selected.reset();
            ++only.selection.revision;
        }
        // Runs for a single segment whichever branch was taken: one without a selection but with
        // brightness 40 still ends at 100 with default power.
        only.selection.selected.reset();
        only.selection.paused = false;
        only.brightness = 100;
        only.power = PowerState{};
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> normalize_nickname(const std::optional<std::string>& nickname) {
    if (!nickname) return std::optional<std::string>{};
    const auto trimmed = util::trim_unicode_whitespace(*nickname);
    if (trimmed.empty()) return std::optional<std::string>{};
    // The limit counts characters, not bytes, and applies after trimming, so 64 characters
    // surrounded by spaces pass.
    if (util::count_characters(trimmed) > kMaxNicknameCharacters)
        return std::unexpected(fmt::format("Nickname must be at most {} characters", kMaxNicknameCharacters));
    return std::optional<std::string>(std::string(trimmed));
}

}  // namespace velkora::manager
