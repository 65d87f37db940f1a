// A device file of devices/ (nickname, layout, identity aliases, path history, effect settings)
// as its record reads and as the store loads and replaces it, and the layout values that the
// UI API methods read from their params.
#include "api/device_config.hpp"
#include "api/layout.hpp"
#include "manager/config_store.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace velkora;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto config = fuzz::check_record_text<api::PersistedDeviceConfig>(text);
    fuzz::check_record_text<std::vector<api::SegmentDefinition>>(text);
    if (const auto value = json::parse(text)) {
        (void)api::screen_region_from_value(*value);
        (void)api::segment_definitions_from_value(*value);
        (void)api::colors_from_value(*value);
    }

    // The file on disk: loaded when it reads; replaced only after a file that does not read was
    // moved to the archive whole.
    const fs::path dir = fuzz::scratch_dir() / "config";
    fuzz::clear_dir(dir);
    const auto path = manager::device_config_path(dir, "hid:0001:0002:00");
    if (!path) fuzz::finding("no device file path", path.error());
    fuzz::write_file(*path, text);
    const auto loaded = manager::load_device_config(dir, "hid:0001:0002:00");
    const bool reads = config && util::is_valid_utf8(text);
    fuzz::require(reads == (loaded && loaded->has_value()), "a device file loads differently from how it reads",
                  loaded ? std::string("loaded") : loaded.error());
    if (!loaded)
        fuzz::require(loaded.error().starts_with("Failed to read device config '") ||
                          loaded.error().starts_with("Failed to parse device config '"),
                      "a device file fails without the store's text", loaded.error());
    if (auto written = manager::write_device_config_file(dir, "hid:0001:0002:00", api::PersistedDeviceConfig{});
        !written)
        fuzz::finding("a device file cannot be replaced", written.error());
    if (!reads) {
        bool kept = false;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "devices" / "archive"))
            kept = kept || (entry.is_regular_file() && fuzz::read_file(entry.path()) == text);
        fuzz::require(kept, "a device file that does not read was lost when it was replaced");
    }
    return 0;
}
