/*
 * Keeps unpacked packages in one process-wide table, keyed by session id, from the end of a scan
 * until an install or a cancel takes the entry out. Creation registers a session only after
 * extraction and scan, so a failed extraction adds no entry and removes its own folder. Selecting
 * copies candidates under the table's lock, while installing and cancelling move the session out
 * first and work on it without that lock. An install holds the registry index lock from load to
 * save, and deletes the temporary folder last.
 */
#include "plugin/import_package.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/private_dir.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/file_tree.hpp"
#include "plugin/core/import.hpp"
#include "plugin/core/locales.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/effect/catalogue.hpp"
#include "util/text.hpp"

namespace velkora::plugin {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kImportPackageTarget = "core_lib::plugin::import_package";

// Destroying a session does not delete `dir`: whoever takes one out of the table has to pass the
// folder to `cleanup_import_temp_dir`.
struct ImportSession {
    fs::path dir;
    std::string source_name;
    std::vector<PackageImportCandidate> candidates;
};

// `mutex` must be held for every access to `sessions`. `std::less<>` allows a lookup by
// string_view without building a string.
struct SessionTable {
    std::mutex mutex;
    std::map<std::string, ImportSession, std::less<>> sessions;
};

// The static is built on first use, which C++ guarantees to be thread-safe.
SessionTable& import_sessions() {
    static SessionTable table;
    return table;
}

// The counters keep names apart that fall on the same clock reading: two imports in one
// millisecond still get different prefixes. They restart at zero with the process, so the time
// beside them is needed too.
std::atomic<std::uint64_t> g_folder_counter{0};
std::atomic<std::uint64_t> g_session_counter{0};

template <class Duration>
std::uint64_t unix_time() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Duration>(since).count());
}

// Finding and erasing happen under one lock, so of two callers with the same id only one gets the
// session and the other gets nullopt. This keeps an install and a cancel from working on the same
// folder.
std::optional<ImportSession> take_session(std::string_view session_id) {
    SessionTable& table = import_sessions();
    std::lock_guard lock(table.mutex);
    const auto it = table.sessions.find(session_id);
    if (it == table.sessions.end()) return std::nullopt;
    ImportSession session = std::move(it->second);
    table.sessions.erase(it);
    return session;
}

// The table keeps no trace of an ended session, so an id that was never issued and one already
// used up get the same text.
std::string unknown_session(std::string_view session_id) {
    return fmt::format("Unknown or expired import session: {}", session_id);
}

}  // namespace

nlohmann::json package_candidate_json(const PackageImportCandidate& c) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = c.id;
    out["name"] = api::localized_text_to_value(c.name);
    if (c.description) out["description"] = api::localized_text_to_value(*c.description);
    out["pluginType"] = c.plugin_type;
    out["version"] = c.version;
    out["publisher"] = c.publisher;
    return out;
}

// For ` packs/Glow.velplugin ` the outer spaces go, the last component is `Glow.velplugin`, and
// cutting the ending leaves `Glow`.
std::string package_source_name(std::string_view file_name) {
    const std::string_view trimmed = util::trim_unicode_whitespace(file_name);
    std::vector<std::string_view> parts;
    for (std::string_view c : core::split_plugin_path(trimmed).components)
        if (c != ".") parts.push_back(c);
    // Without a real last component the whole trimmed text serves as the name: `a/..` stays
    // `a/..`.
    std::string_view name = parts.empty() || parts.back() == ".." ? trimmed : parts.back();
    // At most one ending is cut, and case matters: `a.zip.velplugin` becomes `a.zip`, while
    // `A.ZIP` stays. The numbers are the lengths of the endings with their dot.
    if (name.ends_with(".velplugin"))
        name.remove_suffix(10);
    else if (name.ends_with(".zip"))
        name.remove_suffix(4);
    // Cutting the ending can uncover a space, as in `Glow .zip`; a bare `.zip` becomes empty here
    // and takes the fallback.
    name = util::trim_unicode_whitespace(name);
    return name.empty() ? std::string("plugin-package") : std::string(name);
}

// Name and description are looked up in the plugin's own locales now, so showing the candidate
// later needs no further read of its folder.
PackageImportCandidate package_candidate_from_scan(const core::ScannedPlugin& plugin) {
    const core::LocaleList locales = core::load_plugin_locales(plugin.manifest, plugin.dir);
    const api::PluginManifest& m = plugin.manifest;
    PackageImportCandidate c;
    c.id = m.id;
    c.name = effect::lookup_plugin_text(m.name, &locales);
    if (m.description) c.description = effect::lookup_plugin_text(*m.description, &locales);
    c.plugin_type = m.type;
    c.version = m.version;
    c.publisher = m.publisher;
    c.dir = plugin.dir;
    return c;
}

// The scan's order is kept, and an install later goes through the candidates in this same order.
std::vector<PackageImportCandidate> scan_package_candidates(const std::vector<fs::path>& dirs) {
    std::vector<PackageImportCandidate> out;
    for (const core::ScannedPlugin& plugin : core::scan_plugin_roots(dirs, 3))
        out.push_back(package_candidate_from_scan(plugin));
    return out;
}

void cleanup_import_temp_dir(const fs::path& dir) {
    std::error_code ec;
    // `symlink_status` looks at the path itself, so a link whose target is missing still counts as
    // existing and is removed. A folder that is already gone ends the call silently.
    if (!fs::exists(fs::symlink_status(dir, ec))) return;
    fs::remove_all(dir, ec);
    // A failure is only logged, so it does not change the result of the install or cancel that
    // called this.
    if (ec) VLOG_WARN(kImportPackageTarget, "failed to clean up plugin import temp dir", {{"dir", dir}, {"err", ec.message()}});
}

std::expected<CreatedImportSession, std::string> create_import_session(std::string_view file_name,
                                                                       std::span<const std::byte> bytes,
                                                                       const core::ArchiveLimits& limits) {
    const std::string source_name = package_source_name(file_name);
    std::error_code ec;
    const fs::path temp_root = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("Failed to create temp dir: " + ec.message());
    // A fresh folder only this user can enter; nothing that already exists is reused.
    const std::string prefix = fmt::format("velkora-plugin-import-{}-{}-", unix_time<std::chrono::milliseconds>(),
                                           g_folder_counter.fetch_add(1));
    auto dir = platform::make_private_dir(temp_root, prefix);
    if (!dir) return std::unexpected("Failed to create temp dir: " + dir.error());

    VLOG_INFO(kImportPackageTarget, "extracting plugin package",
              {{"source_name", source_name}, {"dir", *dir}, {"size", static_cast<std::uint64_t>(bytes.size())}});
    // No session exists yet through which the folder could be cleaned up, so it is removed here.
    // The removal has its own error code, and the caller gets the extraction error whether or not
    // it succeeds.
    if (auto extracted = core::extract_archive(bytes, *dir, limits); !extracted) {
        std::error_code rm_ec;
        fs::remove_all(*dir, rm_ec);
        return std::unexpected(extracted.error());
    }
    VLOG_INFO(kImportPackageTarget, "plugin package extraction completed", {{"dir", *dir}});

    // A package without plugins still gets a session, with an empty list; it too must be ended for
    // its folder to go.
    std::vector<PackageImportCandidate> candidates = scan_package_candidates({*dir});
    // The counter makes the ids of one process differ even if the clock is set back.
    const std::string session_id =
        fmt::format("pkg-{}-{}", unix_time<std::chrono::nanoseconds>(), g_session_counter.fetch_add(1));
    {
        // The lock covers the insertion alone, so a long extraction or scan does not hold up other
        // sessions.
        SessionTable& table = import_sessions();
        std::lock_guard lock(table.mutex);
        // The table takes a copy of the candidates, because the list itself is moved into the
        // result below.
        table.sessions.insert_or_assign(session_id, ImportSession{*dir, source_name, candidates});
    }
    VLOG_INFO(kImportPackageTarget, "plugin package import session created", {{"session_id", session_id}, {"source_name", source_name}});
    return CreatedImportSession{session_id, source_name, std::move(candidates)};
}

std::expected<std::vector<PackageImportCandidate>, std::string> select_import_session_plugins(
    std::string_view session_id, const std::vector<std::string>& plugin_ids) {
    // As a set, a repeated id has no further effect; an id that matches no candidate is passed
    // over without an error.
    const std::set<std::string, std::less<>> wanted(plugin_ids.begin(), plugin_ids.end());
    SessionTable& table = import_sessions();
    std::lock_guard lock(table.mutex);
    const auto it = table.sessions.find(session_id);
    if (it == table.sessions.end()) return std::unexpected(unknown_session(session_id));
    // Copies are returned, since the session may be taken out and destroyed once the lock is
    // released.
    std::vector<PackageImportCandidate> out;
    for (const PackageImportCandidate& c : it->second.candidates)
        if (wanted.contains(c.id)) out.push_back(c);
    return out;
}

std::expected<std::vector<std::string>, std::string> install_import_session(std::string_view session_id,
                                                                            const std::vector<std::string>& plugin_ids,
                                                                            const fs::path& base) {
    // Taking the session out first means a failed install cannot be retried with the same id; the
    // package has to be imported again.
    std::optional<ImportSession> session = take_session(session_id);
    if (!session) return std::unexpected(unknown_session(session_id));

    const core::PluginDirs dirs = core::plugin_base_dirs(base);
    const std::set<std::string, std::less<>> wanted(plugin_ids.begin(), plugin_ids.end());
    std::vector<std::string> installed;
    std::optional<std::string> failure;
    {
        // Held until after the save: otherwise another holder could change the index between load
        // and save, and this save would overwrite its entries.
        const auto index_lock = core::lock_registry_index();
        api::RegistryIndex index = core::load_registry_index(dirs.plugins);
        // The index is saved once the folders are replaced; an index file that must be kept aside
        // first is kept now, so that a failure there replaces nothing.
        if (auto kept = core::keep_invalid_registry_index(dirs.plugins); !kept) failure = kept.error();
        for (const PackageImportCandidate& c : session->candidates) {
            // A failure from before the loop also stops here, and control still reaches the
            // cleanup below.
            if (failure) break;
            if (!wanted.contains(c.id)) continue;
            // A hex digest has no path separators, so the data folder lies directly under
            // `dirs.data` whatever the id contains.
            const std::string hashed = core::sha256_hex(c.id);
            if (auto files = core::install_plugin_files(dirs, c.dir, c.id, "remove existing plugin directory before install");
                !files) {
                failure = files.error();
                break;
            }
            std::error_code ec;
            // A `data` folder is optional: when it is missing, the check is false and the copy is
            // skipped.
            if (fs::is_directory(c.dir / "data", ec)) {
                if (auto data = core::copy_dir_recursive(c.dir / "data", dirs.data / hashed); !data) {
                    failure = "Failed to copy plugin data: " + data.error();
                    break;
                }
            }
            // Reached only when files and data are in place. This changes the index in memory; the
            // disk is written once, after the loop.
            core::insert_registry_entry(index, c.id,
                                        api::RegistryEntry{hashed, c.plugin_type, c.version, c.publisher,
                                                           api::PluginSource::Package, core::imported_at_now()});
            VLOG_INFO(kImportPackageTarget, "installed plugin from package import", {{"id", c.id}});
            installed.push_back(c.id);
        }
        // Plugins whose folders were installed are recorded even when a later one failed.
        if (!installed.empty()) {
            // If the third of three plugins fails, the first two are saved here and the caller
            // still gets the third's error.
            if (auto saved = core::save_registry_index(dirs.plugins, index); !saved) {
                // The first failure is the one returned; a save error after it goes to the log
                // instead.
                if (!failure) failure = saved.error();
                else VLOG_WARN(kImportPackageTarget, "failed to save registry index after partial install", {{"err", saved.error()}});
            }
        }
    }
    // Runs after the index lock is released, so deleting a large folder does not keep others from
    // the index.
    cleanup_import_temp_dir(session->dir);
    if (failure) return std::unexpected(*failure);
    return installed;
}

// An unknown id is ignored, so cancelling twice or after an install does nothing.
void cancel_import_session(std::string_view session_id) {
    std::optional<ImportSession> session = take_session(session_id);
    if (!session) return;
    cleanup_import_temp_dir(session->dir);
    VLOG_INFO(kImportPackageTarget, "plugin package import session cancelled", {{"session_id", std::string(session_id)}});
}

}  // namespace velkora::plugin
