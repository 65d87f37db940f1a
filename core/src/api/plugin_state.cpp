/*
 * Converts the two state files to records and back through the generic JSON record code, and maps
 * a registry source to the wider set of install sources, which adds the built-in case.
 */
#include "api/plugin_state.hpp"

namespace velkora::api {

std::expected<PluginsStateDto, std::string> parse_plugins_state(std::string_view text) {
    return json::read<PluginsStateDto>(text);
}

std::string write_plugins_state_json(const PluginsStateDto& state) { return json::to_pretty(state); }

std::expected<RegistryIndex, std::string> parse_registry_index(std::string_view text) {
    return json::read<RegistryIndex>(text);
}

std::string write_registry_index_json(const RegistryIndex& index) { return json::to_pretty(index); }

PluginInstallSource install_source_of(bool built_in, std::optional<PluginSource> registry_source) {
    // Comes before the registry lookup: built-in with a registry source of Import still gives
    // BuiltIn.
    if (built_in) return PluginInstallSource::BuiltIn;
    if (!registry_source) return PluginInstallSource::Manual;
    switch (*registry_source) {
        case PluginSource::Import: return PluginInstallSource::Import;
        case PluginSource::ImportDev: return PluginInstallSource::ImportDev;
        case PluginSource::Package: return PluginInstallSource::Package;
        case PluginSource::Manual: return PluginInstallSource::Manual;
    }
    // Reached only when the source holds a number outside its four enumerators.
    return PluginInstallSource::Manual;
}

json::Value plugin_install_source_to_value(PluginInstallSource source) { return json::to_value(source); }

}  // namespace velkora::api
