// A plugin's manifest.json, read as the plugin catalogue reads it: the common record, the device
// match rules of a controller plugin and the parameter declarations of an effect plugin (checked
// and turned into the records the UI API lists); every path the manifest names is resolved inside
// the plugin folder.
#include "api/effect_manifest.hpp"
#include "api/plugin_manifest.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/effect/catalogue.hpp"
#include "plugin/effect/params.hpp"
#include "support.hpp"

using namespace velkora;
namespace fs = std::filesystem;

namespace {

// A path that the plugin names stays in its folder, or is refused with a reason.
void require_confined(std::string_view relative) {
    const fs::path plugin = "/plugins/0011223344556677";
    const auto resolved = plugin::core::resolve_plugin_path(plugin, relative, "Entry script");
    if (!resolved) {
        fuzz::require(resolved.error().starts_with("Entry script path "), "a plugin path refused without its text",
                      resolved.error());
        return;
    }
    const fs::path inside = resolved->lexically_normal().lexically_relative(plugin);
    fuzz::require(!inside.empty() && *inside.begin() != ".." && resolved->native().find('\0') == std::string::npos,
                  "a plugin path leads out of the plugin folder", resolved->string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (const auto manifest = fuzz::check_record_text<api::PluginManifest>(text)) {
        require_confined(manifest->entry);
        if (manifest->page) require_confined(*manifest->page);
        for (const auto* list : {&manifest->native.module_dirs, &manifest->native.dll_dirs, &manifest->native.preload_dlls})
            for (const std::string& path : *list) require_confined(path);
        (void)plugin::effect::lookup_plugin_text(manifest->name, nullptr);
    }
    fuzz::check_record_text<api::ControllerManifest>(text);
    if (const auto effect = fuzz::check_record_text<api::EffectManifest>(text)) {
        if (const auto params = plugin::effect::validate_manifest_params(effect->params)) {
            for (const auto& param : *params) (void)json::to_value(plugin::effect::effect_param_dto(param, nullptr));
        } else {
            fuzz::require(!params.error().empty(), "parameter declarations refused without a reason");
        }
    }
    require_confined(text);
    return 0;
}
