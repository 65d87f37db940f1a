// A device file of devices/ (nickname, layout, identity aliases, path history, effect settings),
// and the segment list a layout holds, read on its own.
#include "api/device_config.hpp"
#include "api/layout.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    fuzz::check_record_text<api::PersistedDeviceConfig>(text);
    fuzz::check_record_text<std::vector<api::SegmentDefinition>>(text);
    if (const auto value = json::parse(text)) {
        (void)api::screen_region_from_value(*value);
        (void)api::segment_definitions_from_value(*value);
        (void)api::colors_from_value(*value);
    }
    return 0;
}
