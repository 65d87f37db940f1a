#pragma once
// Plugin package imports in two steps. `create_import_session` unpacks an uploaded package (a ZIP
// archive, normally named `.velplugin`) into a fresh private temporary folder, scans it for
// plugins (the candidates) and keeps a session; `install_import_session` then copies the chosen
// candidates into their install folders and records them in the registry index with the source
// "package", or `cancel_import_session` gives up. Ending a session always deletes its folder.
// Rebuilding the registries after an install is the caller's work.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/localized_text.hpp"
#include "plugin/core/package_archive.hpp"
#include "plugin/core/scan.hpp"

namespace velkora::plugin {

struct PackageImportCandidate {
    std::string id;
    api::LocalizedText name;
    std::optional<api::LocalizedText> description;
    std::string plugin_type;  // the manifest's type as written
    std::string version;
    std::string publisher;
    std::filesystem::path dir;  // inside the session's folder; never sent to the interface
};

// {"id", "name", "description" (when present), "pluginType", "version", "publisher"}
nlohmann::json package_candidate_json(const PackageImportCandidate& candidate);

struct CreatedImportSession {
    std::string session_id;
    std::string source_name;
    std::vector<PackageImportCandidate> candidates;
};

// The package name shown to the user: the last path component of the file name without its
// ".velplugin" (or ".zip") ending, trimmed; "plugin-package" when nothing is left.
std::string package_source_name(std::string_view file_name);

std::expected<CreatedImportSession, std::string> create_import_session(std::string_view file_name,
                                                                       std::span<const std::byte> bytes,
                                                                       const core::ArchiveLimits& limits = {});

// The session's candidates whose id is in the list, in session order; the session stays.
std::expected<std::vector<PackageImportCandidate>, std::string> select_import_session_plugins(
    std::string_view session_id, const std::vector<std::string>& plugin_ids);

// Installs the listed candidates and ends the session whatever happens. The result is the ids
// installed, in session order. When a plugin fails, the ones installed before it are recorded in
// the index all the same and the error is returned.
std::expected<std::vector<std::string>, std::string> install_import_session(std::string_view session_id,
                                                                            const std::vector<std::string>& plugin_ids,
                                                                            const std::filesystem::path& base);

void cancel_import_session(std::string_view session_id);
void cleanup_import_temp_dir(const std::filesystem::path& dir);

PackageImportCandidate package_candidate_from_scan(const core::ScannedPlugin& plugin);
std::vector<PackageImportCandidate> scan_package_candidates(const std::vector<std::filesystem::path>& dirs);

}  // namespace velkora::plugin
