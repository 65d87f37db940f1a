#pragma once
// One registry of loaded plugins per kind (controller, effect, extension): an immutable, ordered
// snapshot of the plugins of that kind that passed the kind's checks. Readers take a snapshot
// (a shared reference, copied under a read lock) and read it without any lock; a build does its
// slow work unlocked and only swaps the snapshot under the write lock. Within one registry ids
// are unique: the first plugin of an id in scan order wins, so a user-installed plugin shadows a
// built-in one.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/plugin_dto.hpp"
#include "api/plugin_manifest.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/locales.hpp"
#include "plugin/core/scan.hpp"
#include "plugin/effect/params.hpp"

namespace velkora::plugin::core {

struct PluginMeta {
    std::string id;
    std::string version;
    std::string name;  // untranslated: a text or a locale key
    std::string publisher;
    std::vector<std::string> permissions;
    fs::path dir;
    fs::path entry_path;
    std::optional<std::string> description;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    SharedLocales locales;  // never null
    bool built_in = false;

    // Whether the manifest lists exactly this permission.
    bool has_permission(std::string_view permission) const {
        return std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
    }
};

enum class MatchProtocol : std::uint8_t { Serial = 0, Hid = 1, Usb = 2, Mdns = 3 };

struct MatchRule {
    std::optional<std::int32_t> interface_number;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
};

struct ControllerPluginEntry {
    PluginMeta meta;
    MatchProtocol protocol = MatchProtocol::Serial;
    std::vector<MatchRule> rules;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint64_t> timeout_ms;
};

using SharedParams = std::shared_ptr<const std::vector<effect::EffectParamDefinition>>;

struct EffectPluginEntry {
    PluginMeta meta;
    std::optional<std::string> category;
    std::optional<std::string> icon;
    SharedParams params;  // never null
};

struct ExtensionPluginEntry {
    PluginMeta meta;
    std::optional<api::ExtensionPageSource> page;
    std::vector<std::string> module_dirs;
    std::vector<std::string> dll_dirs;
    std::vector<std::string> preload_dlls;
};

template <class Entry>
struct PluginRegistry {
    std::vector<Entry> entries;
};

using ControllerRegistry = PluginRegistry<ControllerPluginEntry>;
using EffectRegistry = PluginRegistry<EffectPluginEntry>;
using ExtensionRegistry = PluginRegistry<ExtensionPluginEntry>;

// The current snapshot of a kind; an empty registry before its first build.
std::shared_ptr<const ControllerRegistry> controller_registry();
std::shared_ptr<const EffectRegistry> effect_registry();
std::shared_ptr<const ExtensionRegistry> extension_registry();

// Builds a kind from the scanned plugins, unless the slot holds a non-empty registry and
// `force` is false. Never fails: bad plugins are warnings and are left out.
std::expected<void, std::string> build_controller_registry(const std::vector<ScannedPlugin>& scanned, bool force);
std::expected<void, std::string> build_effect_registry(const std::vector<ScannedPlugin>& scanned, bool force);
std::expected<void, std::string> build_extension_registry(const std::vector<ScannedPlugin>& scanned, bool force);

// Scans the roots once and builds the effect, controller and extension registries from it.
std::expected<void, std::string> rebuild_plugin_registries(const std::vector<PluginRoot>& roots);
std::expected<void, std::string> rebuild_plugin_registries_forced(const std::vector<PluginRoot>& roots);

// A copy of the effect plugin's entry (params and locales shared).
std::optional<EffectPluginEntry> find_effect_plugin(std::string_view id);

PluginMeta make_plugin_meta(const api::PluginManifest& manifest, fs::path dir, fs::path entry_path,
                            LocaleList locales, bool built_in);
PluginMeta plugin_meta_from_scan(const ScannedPlugin& plugin);

// The kind steps: the entry of one scanned plugin, or why it cannot be loaded.
std::expected<ControllerPluginEntry, std::string> controller_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta);
std::expected<EffectPluginEntry, std::string> effect_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta);
std::expected<ExtensionPluginEntry, std::string> extension_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta);

std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view text);
MatchRule match_rule_from_manifest(const api::ManifestMatchRule& rule);

}  // namespace velkora::plugin::core
