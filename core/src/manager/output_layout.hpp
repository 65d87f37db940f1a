#pragma once
// The layout check of an output's segment list and the nickname rule of devices and outputs.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/layout.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager {

inline constexpr std::size_t kMaxNicknameCharacters = 64;

// Checks the segments against the output (types, matrix maps, total against the output's LED
// count, range and allowed totals) and installs them: segments that keep their id keep their
// settings; a single segment hands a known effect of its own up to the output. On an error the
// output is unchanged. The caller holds the tree's lock; the editable flag is its business.
std::expected<void, std::string> validate_output_layout(OutputNode& output,
                                                        std::vector<api::SegmentDefinition> segments);

// The sum of the segments' LED counts (saturating).
std::uint64_t segment_definitions_total(const std::vector<api::SegmentDefinition>& segments);

// Trimmed; blank gives none; more than 64 characters gives "Nickname must be at most 64 characters".
std::expected<std::optional<std::string>, std::string> normalize_nickname(const std::optional<std::string>& nickname);

}  // namespace velkora::manager
