#pragma once
// `registry.json` in the user plugin root: which plugins were installed into hashed folders,
// from which kind of source and when. Loading never fails (a missing or bad file gives the fresh
// index); saving replaces the file atomically (temporary file, sync, rename). A file that does not
// parse is kept as `registry.json.bak` before the first save writes over it.
//
// Callers that load, change and save the index hold `lock_registry_index()` from the load to the
// save, so two writers (an import, a package install, a delete) cannot lose each other's entries.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "api/plugin_state.hpp"

namespace velkora::plugin::core {

// The process-wide lock of the index, held from load to save.
[[nodiscard]] std::unique_lock<std::mutex> lock_registry_index();

api::RegistryIndex load_registry_index(const std::filesystem::path& plugins_dir);
std::expected<void, std::string> save_registry_index(const std::filesystem::path& plugins_dir,
                                                     const api::RegistryIndex& index);
// The first step of a save on its own: an index file that does not read is copied to
// `registry.json.bak` (unless that already holds the same bytes). A change that replaces files
// before it saves the index runs this first, so that a failure leaves nothing replaced.
std::expected<void, std::string> keep_invalid_registry_index(const std::filesystem::path& plugins_dir);
api::RegistryIndex load_registry_index_from_base(const std::filesystem::path& base);
std::expected<void, std::string> save_registry_index_to_base(const std::filesystem::path& base,
                                                             const api::RegistryIndex& index);

void insert_registry_entry(api::RegistryIndex& index, std::string_view id, api::RegistryEntry entry);
void remove_registry_entry(api::RegistryIndex& index, std::string_view id);

// The `importedAt` text of an instant ("2024-03-09T07:05:00Z", whole seconds, UTC); instants
// before 1970 give the first second of 1970.
std::string imported_at(std::chrono::system_clock::time_point when);
std::string imported_at_now();

}  // namespace velkora::plugin::core
