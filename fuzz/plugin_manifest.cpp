// A plugin's manifest.json, read as the plugin catalogue reads it: the common record, the device
// match rules of a controller plugin and the parameter declarations of an effect plugin.
#include "api/effect_manifest.hpp"
#include "api/plugin_manifest.hpp"
#include "support.hpp"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    fuzz::check_record_text<api::PluginManifest>(text);
    fuzz::check_record_text<api::ControllerManifest>(text);
    fuzz::check_record_text<api::EffectManifest>(text);
    return 0;
}
