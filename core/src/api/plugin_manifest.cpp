/*
 * Both parsers hand the whole text to the generic record reader; the requested type alone decides
 * which schema applies.
 */
#include "api/plugin_manifest.hpp"

namespace velkora::api {

std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text) {
    return json::read<PluginManifest>(text);
}

std::expected<ControllerManifest, std::string> parse_controller_manifest(std::string_view text) {
    return json::read<ControllerManifest>(text);
}

}  // namespace velkora::api
