#pragma once
// The plugin catalogue's state between runs: which plugins the user switched on or off
// (`plugins.json`, a `PluginsStateDto`) and what the catalogue installed into its plugin storage
// (`registry.json`, a `RegistryIndex`), plus how a plugin came to be installed as the plugin
// records of the user interface report it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace velkora::api {

// Enabled (true) or disabled (false) per plugin id; an id that is absent has no stored state.
struct PluginsStateDto {
    std::map<std::string, bool> controller_plugins;
    std::map<std::string, bool> extension_plugins;
    std::map<std::string, bool> effect_plugins;
};

// How a plugin came into the plugin storage, as the registry index records it.
enum class PluginSource : std::uint8_t {
    Import,     // "import": the drop folder whose copy is deleted after the import
    ImportDev,  // "import-dev": the development drop folder, whose copy stays in place
    Package,    // "package": a plugin package
    Manual,     // "manual": kept as read; the core's own imports never record it
};

struct RegistryEntry {
    std::string hashed_dir;  // the plugin's folder name in the plugin storage
    std::string type;
    std::string version;
    std::string publisher;
    PluginSource source = PluginSource::Manual;
    std::optional<std::string> imported_at;  // UTC, 2025-03-01T08:05:09Z
};

struct RegistryIndex {
    std::uint32_t schema_version = 1;
    std::map<std::string, RegistryEntry> plugins;  // by plugin id
};

// How a plugin came to be installed, as the plugin records report it.
enum class PluginInstallSource : std::uint8_t { BuiltIn, Import, ImportDev, Package, Manual };

// Reading takes the whole text of the file (errors are the reader's texts with their position);
// writing gives the pretty text of the file.
std::expected<PluginsStateDto, std::string> parse_plugins_state(std::string_view text);
std::string write_plugins_state_json(const PluginsStateDto& state);
std::expected<RegistryIndex, std::string> parse_registry_index(std::string_view text);
std::string write_registry_index_json(const RegistryIndex& index);

// A plugin of the built-in plugin folder is "built-in" whatever the registry says; any other
// takes the source of its registry entry, or "manual" when it has none.
PluginInstallSource install_source_of(bool built_in, std::optional<PluginSource> registry_source);
json::Value plugin_install_source_to_value(PluginInstallSource source);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto variants<api::PluginSource> = enumeration<api::PluginSource>({
    {"import", api::PluginSource::Import},
    {"import-dev", api::PluginSource::ImportDev},
    {"package", api::PluginSource::Package},
    {"manual", api::PluginSource::Manual},
});

template <>
inline constexpr auto variants<api::PluginInstallSource> = enumeration<api::PluginInstallSource>({
    {"built-in", api::PluginInstallSource::BuiltIn},
    {"import", api::PluginInstallSource::Import},
    {"import-dev", api::PluginInstallSource::ImportDev},
    {"package", api::PluginInstallSource::Package},
    {"manual", api::PluginInstallSource::Manual},
});

template <>
inline constexpr auto schema<api::PluginsStateDto> = record(
    "PluginsStateDto",
    defaulted("controllerPlugins", &api::PluginsStateDto::controller_plugins),
    defaulted("extensionPlugins", &api::PluginsStateDto::extension_plugins),
    defaulted("effectPlugins", &api::PluginsStateDto::effect_plugins));

template <>
inline constexpr auto schema<api::RegistryEntry> = record(
    "RegistryEntry",
    required("hashedDir", &api::RegistryEntry::hashed_dir),
    required("type", &api::RegistryEntry::type),
    required("version", &api::RegistryEntry::version),
    required("publisher", &api::RegistryEntry::publisher),
    required("source", &api::RegistryEntry::source),
    optional("importedAt", &api::RegistryEntry::imported_at).default_in_array());

template <>
inline constexpr auto schema<api::RegistryIndex> = record(
    "RegistryIndex",
    required("schemaVersion", &api::RegistryIndex::schema_version),
    required("plugins", &api::RegistryIndex::plugins));

}  // namespace velkora::json
