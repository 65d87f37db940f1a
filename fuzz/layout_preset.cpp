// Layout preset files under layouts/ of the shell settings folder, and the page's request that
// saves a new one (whose names become the file's folder and name).
#include "api/layout_presets.hpp"
#include "api/strict_json.hpp"
#include "support.hpp"

using namespace velkora;
namespace fs = std::filesystem;

namespace {

// Saving writes a file as large as the matrix (up to 2048 by 2048 cells, which the reader allows):
// the target saves only small ones, so that every input stays quick.
constexpr std::uint64_t kMaxSavedCells = 64 * 64;

bool lies_below(const fs::path& inner, const fs::path& outer) {
    const auto relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);

    if (const auto file = shell::parse_layout_preset_file(text)) {
        const std::string written = shell::write_layout_preset_file(*file);
        const auto again = shell::parse_layout_preset_file(written);
        if (!again) fuzz::finding("a written preset does not read back", again.error() + "\n" + written);
        fuzz::require(*again == *file, "a written preset reads back as another preset", written);
    }

    const auto value = shell::parse_strict_json(text);
    if (!value) return 0;
    const auto request = shell::parse_save_layout_preset_request(*value);
    if (!request || std::uint64_t{request->width} * request->height > kMaxSavedCells) return 0;

    const fs::path config = fuzz::scratch_dir() / "config";
    const fs::path layouts = shell::layouts_dir(config);
    fuzz::clear_dir(fuzz::scratch_dir() / "config");
    fs::create_directories(layouts);
    const auto saved = shell::save_layout_preset(config, *request);
    if (!saved) return 0;
    // The names of the request never lead out of the layouts folder, and the saved preset is the
    // one that a scan then lists.
    const fs::path file = layouts / saved->file_path;
    fuzz::require(lies_below(file, layouts) && fs::is_regular_file(file), "a preset was saved outside the layouts folder",
                  saved->file_path);
    const auto listed = shell::scan_layout_presets(config);
    fuzz::require(listed.size() == 1 && listed[0].file_path == saved->file_path && listed[0].file == saved->file,
                  "the saved preset is not what the scan lists", saved->file_path);
    return 0;
}
