#pragma once
// The records of a plugin's `manifest.json`: what the plugin is and how it starts
// (`PluginManifest`), and for controller plugins the devices it drives (`ControllerManifest`).
// Both are read from the same text, each taking only its own keys. Read only.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace velkora::api {

// Native modules and libraries of a plugin; paths as written, relative to the plugin folder.
struct PluginNativeManifest {
    std::vector<std::string> module_dirs;
    std::vector<std::string> dll_dirs;
    std::vector<std::string> preload_dlls;
};

struct PluginManifest {
    std::string id;
    std::string version;
    std::string name;
    std::string publisher;
    std::optional<std::string> description;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    std::string type;      // free text; the catalogue decides which kinds it takes
    std::string language;  // free text
    std::string entry;     // entry script, relative to the plugin folder
    std::vector<std::string> permissions;
    std::map<std::string, json::Value> locales;  // inline translations, values as written
    PluginNativeManifest native;
    std::optional<std::string> page;
    std::optional<std::string> page_url;
};

// One device match rule. Values are kept as written (a number, a hexadecimal text, ...);
// turning them into numbers is the matcher's business.
struct ManifestMatchRule {
    std::optional<json::Value> vid;
    std::optional<json::Value> pid;
    std::optional<json::Value> interface_number;
};

struct ManifestMatch {
    std::string protocol;
    std::vector<ManifestMatchRule> rules;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint64_t> timeout_ms;
};

struct ControllerManifest {
    std::optional<ManifestMatch> match;
};

// Read the whole text of a manifest; errors are the reader's texts with their position.
std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text);
std::expected<ControllerManifest, std::string> parse_controller_manifest(std::string_view text);

}  // namespace velkora::api

namespace velkora::json {

template <>
inline constexpr auto schema<api::PluginNativeManifest> = record(
    "PluginNativeManifest",
    defaulted("module_dirs", &api::PluginNativeManifest::module_dirs),
    defaulted("dll_dirs", &api::PluginNativeManifest::dll_dirs),
    defaulted("preload_dlls", &api::PluginNativeManifest::preload_dlls));

template <>
inline constexpr auto schema<api::PluginManifest> = record(
    "PluginManifest",
    required("id", &api::PluginManifest::id),
    required("version", &api::PluginManifest::version),
    required("name", &api::PluginManifest::name),
    required("publisher", &api::PluginManifest::publisher),
    optional("description", &api::PluginManifest::description),
    optional("repository", &api::PluginManifest::repository),
    optional("license", &api::PluginManifest::license),
    required("type", &api::PluginManifest::type),
    required("language", &api::PluginManifest::language),
    required("entry", &api::PluginManifest::entry),
    defaulted("permissions", &api::PluginManifest::permissions),
    defaulted("locales", &api::PluginManifest::locales).alias("i18n").alias("translations"),
    defaulted("native", &api::PluginManifest::native),
    optional("page", &api::PluginManifest::page),
    optional("page_url", &api::PluginManifest::page_url));

template <>
inline constexpr auto schema<api::ManifestMatchRule> = record(
    "ManifestMatchRule",
    optional("vid", &api::ManifestMatchRule::vid),
    optional("pid", &api::ManifestMatchRule::pid),
    optional("interface_number", &api::ManifestMatchRule::interface_number)
        .alias("interfaceNumber")
        .alias("interface"));

template <>
inline constexpr auto schema<api::ManifestMatch> = record(
    "ManifestMatch",
    required("protocol", &api::ManifestMatch::protocol),
    defaulted("rules", &api::ManifestMatch::rules),
    optional("baud_rate", &api::ManifestMatch::baud_rate).alias("baudRate"),
    optional("timeout_ms", &api::ManifestMatch::timeout_ms).alias("timeoutMs"));

template <>
inline constexpr auto schema<api::ControllerManifest> = record(
    "ControllerManifest", optional("match", &api::ControllerManifest::match));

}  // namespace velkora::json
