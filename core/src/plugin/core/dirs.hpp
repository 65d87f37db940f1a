#pragma once
// Where plugins live. Every plugin file is kept under the core configuration directory (the base
// directory): installed plugins in `plugins/<hashed dir>`, their data in `data/<hashed dir>`, and
// the two drop folders `import/plugin` and `import/plugin-dev`. Built-in plugins are read from the
// `plugins` folder beside the program. Nothing here touches the disk except `plugin_roots` and
// `builtin_plugins_dir`, which only ask whether folders exist.
//
// Paths written inside plugin files, packages and the registry index use `/` or `\` as
// separators and may carry drive or share prefixes; `split_plugin_path` is the one splitter that
// understands them, so a `\` never reaches a file name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::plugin::core {

namespace fs = std::filesystem;

struct PluginDirs {
    fs::path plugins;
    fs::path data;
    fs::path import_plugin;
    fs::path import_plugin_dev;
};

enum class PluginSourceMode : std::uint8_t { All, BundledOnly };

// "All" or "BundledOnly", as logs write the mode.
std::string_view plugin_source_mode_name(PluginSourceMode mode);

struct PluginRoot {
    fs::path dir;
    std::uint32_t max_depth = 1;
    bool built_in = false;
};

PluginDirs plugin_base_dirs(const fs::path& base);
std::pair<fs::path, fs::path> plugin_import_dirs(const fs::path& base);

// The hashed folder name of a plugin id: the first 8 bytes of the SHA-256 digest of the id's
// bytes as 16 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

// True for a name of exactly 16 characters from 0-9 and a-f.
bool is_hashed_dir_name(std::string_view name);

fs::path plugin_install_dir(const fs::path& base, std::string_view plugin_id);
fs::path plugin_data_dir(const fs::path& base, std::string_view plugin_id);

// The `plugins` folder beside the running program, whether it exists or not; none when the
// program's path is unknown.
std::optional<fs::path> builtin_plugins_dir();

// The scan roots of a mode, user root first. The second form takes the built-in folder from the
// caller (tests); the first asks `builtin_plugins_dir`.
std::vector<PluginRoot> plugin_roots(const fs::path& base, PluginSourceMode mode);
std::vector<PluginRoot> plugin_roots(const fs::path& base, PluginSourceMode mode,
                                     const std::optional<fs::path>& builtin_dir);

// A relative path text split into its parts. `has_prefix` is set for a drive ("C:"), a share
// ("\\server\share"), a device ("\\.\name") or a verbatim ("\\?\...") prefix, `has_root` for a
// separator at the start (after any prefix). Empty components are dropped; "." and ".." stay.
struct SplitPath {
    bool has_prefix = false;
    bool has_root = false;
    std::vector<std::string_view> components;
};
SplitPath split_plugin_path(std::string_view text);

// Joins components with `/`.
fs::path join_components(const std::vector<std::string_view>& components);

// The one rule by which a path named inside a plugin becomes a file path that cannot leave the
// plugin folder. `label` names the path in messages ("Entry script", "Extension page", ...).
std::expected<fs::path, std::string> resolve_plugin_path(const fs::path& plugin_dir,
                                                         std::string_view relative,
                                                         std::string_view label);

// `resolve_plugin_path`, and then the path with every symbolic link of its existing part
// resolved must still lie inside the plugin folder (itself resolved likewise), so a link inside
// the plugin cannot reach a file outside it: "... cannot escape the plugin directory". For the
// paths of native code, which the core loads into its own process.
std::expected<fs::path, std::string> resolve_confined_plugin_path(const fs::path& plugin_dir,
                                                                  std::string_view relative,
                                                                  std::string_view label);

}  // namespace velkora::plugin::core
