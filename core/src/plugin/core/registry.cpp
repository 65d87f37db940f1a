/*
 * Turns scanned plugins into three process-wide registries, one for each kind, and hands out
 * shared snapshots of them. A rebuild scans the roots once and passes the result to the three kind
 * builders; each goes through build_kind, which filters by kind, makes the common metadata, runs
 * the kind's step function on each candidate and swaps the finished list into that kind's slot. A
 * plugin whose step fails is logged and left out, so one bad manifest does not stop the rest.
 * Lookups work on whatever snapshot is current when they start.
 */
#include "plugin/core/registry.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "api/effect_manifest.hpp"
#include "logging/log.hpp"
#include "plugin/core/match_numbers.hpp"
#include "util/text.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kRegistryTarget = "core_lib::plugin::core::registry";

// Holds the current snapshot of one kind. The mutex guards just the pointer; the registry behind
// it is const once published, so a reader needs no lock after get() returns.
template <class Registry>
class RegistrySlot {
public:
    std::shared_ptr<const Registry> get() const {
        std::shared_lock lock(mutex_);
        if (registry_) return registry_;
        // Before the first build, callers get one shared empty registry instead of null, so they
        // can iterate without a check.
        static const auto empty = std::make_shared<const Registry>();
        return empty;
    }
    // False both before the first build and after a build that loaded nothing.
    bool holds_entries() const {
        std::shared_lock lock(mutex_);
        return registry_ && !registry_->entries.empty();
    }
    void replace(std::shared_ptr<const Registry> registry) {
        std::unique_lock lock(mutex_);
        registry_.swap(registry);
    }  // the old snapshot is released here, outside the lock

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Registry> registry_;
};

// A function-local static is created on first use, and C++ makes that creation thread-safe, so the
// slot does not depend on the start-up order of other globals.
RegistrySlot<ControllerRegistry>& controller_slot() {
    static RegistrySlot<ControllerRegistry> slot;
    return slot;
}
RegistrySlot<EffectRegistry>& effect_slot() {
    static RegistrySlot<EffectRegistry> slot;
    return slot;
}
RegistrySlot<ExtensionRegistry>& extension_slot() {
    static RegistrySlot<ExtensionRegistry> slot;
    return slot;
}

// Collects the entries of one kind in scan order. Step receives the scanned plugin and its
// metadata and returns an entry or an error text.
template <class Entry, class Step>
std::vector<Entry> build_registry_for_kind(const std::vector<ScannedPlugin>& scanned, std::string_view kind, Step step) {
    std::vector<Entry> entries;
    // Holds the ids that loaded successfully, not those merely seen: if the first plugin of an id
    // fails its step, a later one with the same id still gets its chance.
    std::set<std::string, std::less<>> loaded;
    for (const ScannedPlugin& plugin : scanned) {
        // Plugins of another kind or language are passed over without a log line, since each
        // kind's build walks the same scan list.
        if (plugin.manifest.type != kind || plugin.manifest.language != "lua") continue;
        // Tested before the metadata is made, so a shadowed duplicate costs no locale loading.
        if (loaded.contains(plugin.manifest.id)) {
            VLOG_WARN(kRegistryTarget, fmt::format("duplicate {} plugin id; skipping", kind),
                      {{"id", plugin.manifest.id}, {"dir", plugin.dir}});
            continue;
        }
        auto entry = step(plugin, plugin_meta_from_scan(plugin));
        if (!entry) {
            VLOG_WARN(kRegistryTarget, fmt::format("failed to load {} plugin", kind), {{"dir", plugin.dir}, {"err", entry.error()}});
            continue;
        }
        loaded.insert(plugin.manifest.id);
        VLOG_INFO(kRegistryTarget, fmt::format("loaded {} plugin", kind),
                  {{"id", plugin.manifest.id}, {"name", plugin.manifest.name}, {"dir", plugin.dir}});
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Builds the new registry without holding the slot's lock, then publishes it in one step. If two
// builds of a kind overlap, the one that calls replace last determines the snapshot.
template <class Registry, class Step>
std::expected<void, std::string> build_kind(RegistrySlot<Registry>& slot, const std::vector<ScannedPlugin>& scanned,
                                            bool force, std::string_view kind, Step step) {
    // A slot whose last build came out empty does not count as filled, so even an unforced call
    // builds it again.
    if (!force && slot.holds_entries()) return {};
    using Entry = typename decltype(Registry::entries)::value_type;
    auto registry = std::make_shared<Registry>();
    registry->entries = build_registry_for_kind<Entry>(scanned, kind, step);
    // Runs even when no plugin loaded, so a forced build over an empty scan clears the registry.
    slot.replace(std::move(registry));
    return {};
}

// The scan runs even without force, when filled slots may then ignore its result. All kinds are
// built from the same list and thus see the same state of the disk.
std::expected<void, std::string> rebuild(const std::vector<PluginRoot>& roots, bool force) {
    const std::vector<ScannedPlugin> scanned = scan_plugin_sources(roots);
    if (auto r = build_effect_registry(scanned, force); !r) return r;
    if (auto r = build_controller_registry(scanned, force); !r) return r;
    return build_extension_registry(scanned, force);
}

}  // namespace

std::shared_ptr<const ControllerRegistry> controller_registry() { return controller_slot().get(); }
std::shared_ptr<const EffectRegistry> effect_registry() { return effect_slot().get(); }
std::shared_ptr<const ExtensionRegistry> extension_registry() { return extension_slot().get(); }

PluginMeta make_plugin_meta(const api::PluginManifest& manifest, fs::path dir, fs::path entry_path,
                            LocaleList locales, bool built_in) {
    // The values are matched to the PluginMeta fields by position. Several neighbours are strings,
    // so swapping two of them, or reordering the struct, would still compile and mix up the data.
    return PluginMeta{manifest.id,
                      manifest.version,
                      manifest.name,
                      manifest.publisher,
                      manifest.permissions,
                      std::move(dir),
                      std::move(entry_path),
                      manifest.description,
                      manifest.repository,
                      manifest.license,
                      std::make_shared<const LocaleList>(std::move(locales)),
                      built_in};
}

// Loads the plugin's locales on each call, so it does more than copy fields.
PluginMeta plugin_meta_from_scan(const ScannedPlugin& plugin) {
    return make_plugin_meta(plugin.manifest, plugin.dir, plugin.entry_path,
                            load_plugin_locales(plugin.manifest, plugin.dir), plugin.built_in);
}

// Ignores case and surrounding white space: " USB " becomes "usb" and gives MatchProtocol::Usb. An
// unknown protocol is an error that shows the trimmed, lower-case text.
std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view text) {
    const std::string p = util::ascii_lower(util::trim_unicode_whitespace(text));
    if (p == "serial") return MatchProtocol::Serial;
    if (p == "hid") return MatchProtocol::Hid;
    if (p == "usb") return MatchProtocol::Usb;
    if (p == "mdns") return MatchProtocol::Mdns;
    return std::unexpected(fmt::format("Unsupported controller match protocol '{}'", p));
}

// The order is interface number, vid, pid, as MatchRule declares them. vid and pid share a type,
// so the compiler would not notice them being swapped.
MatchRule match_rule_from_manifest(const api::ManifestMatchRule& rule) {
    return MatchRule{match_interface_number(rule.interface_number), match_number_u16(rule.vid),
                     match_number_u16(rule.pid)};
}

// Parses the manifest text again, because the match section comes from the controller form of the
// manifest and not from the general one in plugin.manifest. A missing section or unknown protocol
// rejects the plugin; an empty rule list does not.
std::expected<ControllerPluginEntry, std::string> controller_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta) {
    auto manifest = api::parse_controller_manifest(plugin.manifest_text);
    if (!manifest) return std::unexpected("Invalid manifest JSON: " + manifest.error());
    if (!manifest->match) return std::unexpected(std::string("Controller plugin manifest missing 'match' section"));
    const api::ManifestMatch& match = *manifest->match;
    auto protocol = parse_match_protocol(match.protocol);
    if (!protocol) return std::unexpected(protocol.error());
    // The rules start empty and are filled below in manifest order; baud rate and timeout stay
    // unset if the manifest leaves them out.
    ControllerPluginEntry entry{std::move(meta), *protocol, {}, match.baud_rate, match.timeout_ms};
    for (const api::ManifestMatchRule& rule : match.rules) entry.rules.push_back(match_rule_from_manifest(rule));
    return entry;
}

// Parses the text as an effect manifest and validates its parameters; a parameter error rejects
// the whole plugin, so no entry carries a partly checked list.
std::expected<EffectPluginEntry, std::string> effect_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta) {
    auto manifest = api::parse_effect_manifest(plugin.manifest_text);
    if (!manifest) return std::unexpected("Invalid manifest JSON: " + manifest.error());
    auto params = effect::validate_manifest_params(manifest->params);
    if (!params) return std::unexpected(params.error());
    // The parameters move into a shared const vector, so copies of the entry, such as those from
    // find_effect_plugin, share one list.
    return EffectPluginEntry{std::move(meta), manifest->category, manifest->icon,
                             std::make_shared<const std::vector<effect::EffectParamDefinition>>(std::move(*params))};
}

// Needs no second parse: the page and native fields are already in plugin.manifest. A page is
// optional, and an extension with neither 'page' nor 'page_url' loads with none.
std::expected<ExtensionPluginEntry, std::string> extension_entry_from_scan(const ScannedPlugin& plugin, PluginMeta meta) {
    const api::PluginManifest& m = plugin.manifest;
    std::optional<api::ExtensionPageSource> page;
    if (m.page && m.page_url)
        return std::unexpected(fmt::format("Extension '{}' must not declare both 'page' and 'page_url'", m.id));
    if (m.page_url) {
        if (!m.page_url->starts_with("http://") && !m.page_url->starts_with("https://"))
            return std::unexpected(
                fmt::format("Extension page_url must use http:// or https:// scheme, got: {}", *m.page_url));
        page = api::ExtensionPageSource{api::PageSourceType::Url, *m.page_url};
    } else if (m.page) {
        auto path = resolve_plugin_path(plugin.dir, *m.page, "Extension page");
        if (!path) return std::unexpected(path.error());
        std::error_code ec;
        // With the error_code overload a failed lookup yields false instead of throwing, so a
        // missing page, a folder and an unreadable path end in the same message.
        if (!fs::is_regular_file(*path, ec))
            return std::unexpected(fmt::format("Declared extension page '{}' does not exist", path->string()));
        page = api::ExtensionPageSource{api::PageSourceType::Path, path->string()};
    }
    return ExtensionPluginEntry{std::move(meta), std::move(page), m.native.module_dirs, m.native.dll_dirs,
                                m.native.preload_dlls};
}

// The kind text must equal the manifest's type exactly, since it serves as the filter as well as
// the word in the log lines.
std::expected<void, std::string> build_controller_registry(const std::vector<ScannedPlugin>& scanned, bool force) {
    return build_kind(controller_slot(), scanned, force, "controller", controller_entry_from_scan);
}

std::expected<void, std::string> build_effect_registry(const std::vector<ScannedPlugin>& scanned, bool force) {
    return build_kind(effect_slot(), scanned, force, "effect", effect_entry_from_scan);
}

std::expected<void, std::string> build_extension_registry(const std::vector<ScannedPlugin>& scanned, bool force) {
    return build_kind(extension_slot(), scanned, force, "extension", extension_entry_from_scan);
}

// Fills empty registries and leaves filled ones alone, so plugins added or removed on disk since
// then do not show up in a filled registry.
std::expected<void, std::string> rebuild_plugin_registries(const std::vector<PluginRoot>& roots) {
    return rebuild(roots, false);
}

// Replaces all three registries; code that still holds an older snapshot keeps reading that one
// until it lets go.
std::expected<void, std::string> rebuild_plugin_registries_forced(const std::vector<PluginRoot>& roots) {
    return rebuild(roots, true);
}

// Searches one snapshot from start to end and returns a copy, which stays valid if a rebuild
// replaces the registry meanwhile.
std::optional<EffectPluginEntry> find_effect_plugin(std::string_view id) {
    const auto registry = effect_registry();
    for (const EffectPluginEntry& entry : registry->entries)
        if (entry.meta.id == id) return entry;
    return std::nullopt;
}

}  // namespace velkora::plugin::core
