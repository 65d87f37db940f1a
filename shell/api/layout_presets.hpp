#pragma once
// Layout presets: how the LEDs of one product sit on a matrix of cells, kept as JSON files under
// "layouts" in the shell configuration folder, one folder per brand. The page lists them
// (`scan_layout_presets`) and saves new ones from its matrix editor (`save_layout_preset`).
//
// A preset file holds ProductName, DisplayName, Brand, Type, LedCount, Width, Height, LedMapping
// (row by row, the LED number of each cell or -1), LedCoordinates ([column, row] per LED),
// LedNames and ImageUrl, written in that order, pretty-printed, without a line break at the end.
// Matrices are bounded (`max_preset_cells`): a file asking for more cells is not read and a
// request for more is refused. A file is read up to `max_preset_file_bytes`, which holds every
// preset the save writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

inline constexpr std::uint64_t max_preset_cells = 1024 * 1024;
inline constexpr std::uint64_t max_preset_file_bytes = 64u << 20;
inline constexpr std::size_t max_preset_slug_bytes = 100;

struct LayoutPresetFile {
    std::string product_name;
    std::string display_name;
    std::string brand;
    std::string type;
    std::uint32_t led_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::int32_t> led_mapping;
    std::vector<std::pair<std::int32_t, std::int32_t>> led_coordinates;
    std::vector<std::string> led_names;
    std::string image_url;

    friend bool operator==(const LayoutPresetFile&, const LayoutPresetFile&) = default;
};

// Strict: required keys present, no key twice, exact types (no null), whole numbers in range, no
// byte-order mark, nothing but white space after the object.
std::expected<LayoutPresetFile, std::string> parse_layout_preset_file(std::string_view text);
std::string write_layout_preset_file(const LayoutPresetFile& record);

// One preset as the page receives it; `file_path` is relative to the layouts folder with "/".
struct LayoutPreset {
    std::string file_path;
    LayoutPresetFile file;
};
nlohmann::ordered_json layout_preset_json(const LayoutPreset& preset);

struct SaveLayoutPresetRequest {
    std::string product_name;
    std::string display_name;
    std::string brand;
    std::string device_type;
    std::string image_url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> indices;
};
// The page's record; the reader's message on failure.
std::expected<SaveLayoutPresetRequest, std::string> parse_save_layout_preset_request(const nlohmann::json& value);

std::filesystem::path layouts_dir(const std::filesystem::path& config_dir);

// Trimmed; letters and digits (any script) kept, every other run becomes one "-"; "preset" when
// nothing is left; at most `max_preset_slug_bytes` bytes. Never a separator, "..", NUL or control.
std::string preset_slug(std::string_view text);

// The ".json" files below `folder`, depth first in listing order; links are followed, a folder
// reached twice (a link cycle) is walked once.
std::vector<std::filesystem::path> collect_json_files(const std::filesystem::path& folder);
std::optional<LayoutPreset> load_layout_preset_file(const std::filesystem::path& file,
                                                    const std::filesystem::path& layouts);

// Every readable preset, sorted by brand, then display name (bytewise, stable). Never fails.
std::vector<LayoutPreset> scan_layout_presets(const std::filesystem::path& config_dir);
// Writes a new file (never over another: "<name>.json", "<name>-2.json", ... taken by exclusive
// create) and answers it as read back.
std::expected<LayoutPreset, std::string> save_layout_preset(const std::filesystem::path& config_dir,
                                                            const SaveLayoutPresetRequest& request);

}  // namespace velkora::shell
