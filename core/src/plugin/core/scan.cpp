/*
 * Walks plugin roots depth first and turns every accepted manifest into a ScannedPlugin.
 * scan_plugin_sources hands its roots one by one to scan_plugin_roots, which starts
 * scan_plugin_dir at level 0; that function recurses until it meets a manifest and then leaves the
 * folder to read_plugin_manifest. Results gather in a vector passed down by reference, and nothing
 * is remembered between scans. Within one root the order follows directory iteration, which the
 * standard leaves unspecified.
 */
#include "plugin/core/scan.hpp"

#include <system_error>

#include "logging/log.hpp"
#include "platform/text_file.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kScanTarget = "core_lib::plugin::core::scan";

}  // namespace

std::optional<ScannedPlugin> read_plugin_manifest(const fs::path& dir, const fs::path& manifest_path) {
    auto text = platform::read_utf8_file(manifest_path);
    if (!text) {
        VLOG_WARN(kScanTarget, "failed to read plugin manifest", {{"file", manifest_path}, {"err", text.error()}});
        return std::nullopt;
    }
    auto manifest = api::parse_plugin_manifest(*text);
    if (!manifest) {
        VLOG_WARN(kScanTarget, "invalid plugin manifest JSON", {{"file", manifest_path}, {"err", manifest.error()}});
        return std::nullopt;
    }
    auto entry = resolve_plugin_path(dir, manifest->entry, "Entry script");
    if (!entry) {
        VLOG_WARN(kScanTarget, "invalid plugin entry path", {{"dir", dir}, {"err", entry.error()}});
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*entry, ec)) {
        VLOG_WARN(kScanTarget, "plugin entry script not found in plugin dir", {{"dir", dir}, {"entry", manifest->entry}});
        return std::nullopt;
    }
    // The flag is provisional: scan_plugin_sources overwrites it, while direct callers of
    // scan_plugin_roots see false.
    return ScannedPlugin{dir, std::move(*text), std::move(*manifest), std::move(*entry), false};
}

void scan_plugin_dir(const fs::path& dir, std::uint32_t level, std::uint32_t max_level,
                     std::vector<ScannedPlugin>& out) {
    // The limit is inclusive: with max_level 3 a root (level 0) and folders up to three levels
    // below it are examined.
    if (level > max_level) return;
    const fs::path manifest = dir / "manifest.json";
    std::error_code ec;
    if (fs::exists(manifest, ec)) {
        if (auto plugin = read_plugin_manifest(dir, manifest)) out.push_back(std::move(*plugin));
        // Also reached when the manifest was rejected, so a broken plugin's subfolders are not
        // searched either.
        return;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) {
        VLOG_WARN(kScanTarget, "failed to read plugin dir", {{"dir", dir}, {"err", ec.message()}});
        return;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows symbolic links; the level limit is what ends a cycle of links.
        if (fs::is_directory(it->path(), type_ec)) scan_plugin_dir(it->path(), level + 1, max_level, out);
    }
}

std::vector<ScannedPlugin> scan_plugin_roots(const std::vector<fs::path>& dirs, std::uint32_t max_level) {
    std::vector<ScannedPlugin> out;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) VLOG_WARN(kScanTarget, "failed to create plugin dir", {{"dir", dir}, {"err", ec.message()}});
        std::error_code exists_ec;
        if (fs::exists(dir, exists_ec)) scan_plugin_dir(dir, 0, max_level, out);
    }
    return out;
}

std::vector<ScannedPlugin> scan_plugin_sources(const std::vector<PluginRoot>& roots) {
    std::vector<ScannedPlugin> out;
    for (const PluginRoot& root : roots) {
        std::vector<ScannedPlugin> found = scan_plugin_roots({root.dir}, root.max_depth);
        for (ScannedPlugin& plugin : found) {
            plugin.built_in = root.built_in;
            out.push_back(std::move(plugin));
        }
    }
    return out;
}

std::set<std::string> plugin_ids_in_folder(const PluginDirs& dirs) {
    std::set<std::string> ids;
    std::error_code ec;
    // Checked first because scan_plugin_roots would create a missing folder.
    if (!fs::is_directory(dirs.import_plugin_dev, ec)) return ids;
    for (const ScannedPlugin& plugin : scan_plugin_roots({dirs.import_plugin_dev}, 3)) ids.insert(plugin.manifest.id);
    return ids;
}

}  // namespace velkora::plugin::core
