#pragma once
// Finding plugins on disk. A folder that holds `manifest.json` is a plugin folder (and is not
// searched further); other folders are searched down to a maximum level. A bad folder, manifest
// or entry script is logged as a warning and skipped; a scan never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/plugin_manifest.hpp"
#include "plugin/core/dirs.hpp"

namespace velkora::plugin::core {

struct ScannedPlugin {
    fs::path dir;               // the folder holding manifest.json
    std::string manifest_text;  // exactly as read; the registries read their own sections from it
    api::PluginManifest manifest;
    fs::path entry_path;        // `dir` joined with the trimmed entry
    bool built_in = false;
};

// Appends the plugins found at and below `dir` (level 0 for a root).
void scan_plugin_dir(const fs::path& dir, std::uint32_t level, std::uint32_t max_level,
                     std::vector<ScannedPlugin>& out);

std::optional<ScannedPlugin> read_plugin_manifest(const fs::path& dir, const fs::path& manifest_path);

// Creates each folder (with its parents) and scans it from level 0.
std::vector<ScannedPlugin> scan_plugin_roots(const std::vector<fs::path>& dirs, std::uint32_t max_level);

// Scans every root in order, marking what it finds with the root's built-in flag.
std::vector<ScannedPlugin> scan_plugin_sources(const std::vector<PluginRoot>& roots);

// The ids of the plugins waiting in the development drop folder (nothing is created).
std::set<std::string> plugin_ids_in_folder(const PluginDirs& dirs);

}  // namespace velkora::plugin::core
