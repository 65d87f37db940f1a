/*
 * Reads, repairs and writes the plugin index, registry.json, and edits its entries in memory.
 * Loading parses the file and recomputes folder hashes that do not match their ids; saving first
 * backs up a file that does not parse, then replaces it atomically. The functions here do not take
 * the index lock themselves, so the caller holds it across load, change and save. The time helpers
 * produce the text for an entry's import time.
 */
#include "plugin/core/registry_index.hpp"

#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text_file.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/scan.hpp"
#include "util/text.hpp"

namespace velkora::plugin::core {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRegistryIndexTarget = "core_lib::plugin::core::registry_index";

std::mutex& index_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A `hashedDir` decides which folder a delete or reset removes, so only the one name the id
// hashes to is taken from the file.
void check_hashed_dirs(api::RegistryIndex& index, const fs::path& file) {
    // Repairs the loaded copy only; the file keeps the old value until the index is next saved.
    for (auto& [id, entry] : index.plugins) {
        const std::string expected = sha256_hex(id);
        if (entry.hashed_dir == expected) continue;
        VLOG_WARN(kRegistryIndexTarget, "invalid hashedDir in plugin registry index, recomputing",
                  {{"file", file}, {"id", id}, {"hashedDir", entry.hashed_dir}, {"expected", expected}});
        entry.hashed_dir = expected;
    }
}

}  // namespace

// The mutex stays locked as long as the returned object lives. It is not recursive, so a thread
// that already holds the lock must not ask for it again.
std::unique_lock<std::mutex> lock_registry_index() { return std::unique_lock(index_mutex()); }

api::RegistryIndex load_registry_index(const fs::path& plugins_dir) {
    const fs::path file = plugins_dir / "registry.json";
    auto text = platform::read_utf8_file(file);
    // A file that cannot be read gives an empty index without a warning, as on a first start; one
    // that reads but does not parse is logged.
    if (!text) return api::RegistryIndex{};
    auto index = api::parse_registry_index(*text);
    if (!index) {
        VLOG_WARN(kRegistryIndexTarget, "invalid plugin registry index JSON, starting fresh",
                  {{"file", file}, {"err", index.error()}});
        return api::RegistryIndex{};
    }
    check_hashed_dirs(*index, file);
    return std::move(*index);
}

std::expected<void, std::string> keep_invalid_registry_index(const fs::path& plugins_dir) {
    const fs::path file = plugins_dir / "registry.json";
    auto old = platform::read_file_bytes(file);
    // Nothing needs keeping when the file cannot be read or is valid. UTF-8 is checked before
    // parsing, so a file with broken encoding counts as invalid.
    if (!old || (util::is_valid_utf8(*old) && api::parse_registry_index(*old))) return {};
    const fs::path backup = plugins_dir / "registry.json.bak";
    // There is a single backup: a later invalid file with different bytes overwrites it.
    if (auto kept = platform::read_file_bytes(backup); kept && *kept == *old) return {};
    std::error_code ec;
    fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("Failed to back up invalid registry index: " + ec.message());
    return {};
}

std::expected<void, std::string> save_registry_index(const fs::path& plugins_dir, const api::RegistryIndex& index) {
    std::error_code ec;
    fs::create_directories(plugins_dir, ec);
    if (ec) return std::unexpected("Failed to create plugins dir: " + ec.message());
    const fs::path file = plugins_dir / "registry.json";
    // Must come before the write, which replaces the old bytes; if the backup fails, the save
    // stops and the index file stays as it was.
    if (auto kept = keep_invalid_registry_index(plugins_dir); !kept) return kept;

    const std::string text = api::write_registry_index_json(index);
    auto written = platform::write_file_atomic(file, text);
    if (!written) {
        const platform::AtomicWriteError& e = written.error();
        // The step tells whether replacing the file failed or the work before it, so the message
        // names the right stage.
        if (e.step == platform::AtomicWriteError::Step::Rename)
            return std::unexpected("Failed to replace registry index: " + e.message);
        return std::unexpected("Failed to write registry index tmp: " + e.message);
    }
    return {};
}

api::RegistryIndex load_registry_index_from_base(const fs::path& base) { return load_registry_index(base / "plugins"); }

std::expected<void, std::string> save_registry_index_to_base(const fs::path& base, const api::RegistryIndex& index) {
    return save_registry_index(base / "plugins", index);
}

// Replaces an existing entry of the same id as a whole; no fields of the old one are merged.
void insert_registry_entry(api::RegistryIndex& index, std::string_view id, api::RegistryEntry entry) {
    index.plugins.insert_or_assign(std::string(id), std::move(entry));
}

// Removing an id that is not in the index changes nothing.
void remove_registry_entry(api::RegistryIndex& index, std::string_view id) { index.plugins.erase(std::string(id)); }

std::string imported_at(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    const sys_seconds secs =
        since_epoch.count() < 0 ? sys_seconds{} : sys_seconds{duration_cast<seconds>(since_epoch)};
    // Splits the time into a date and a rest below 24 hours. For 90061 seconds the day is
    // 1970-01-02 and 3661 seconds remain, giving "1970-01-02T01:01:01Z".
    const sys_days day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{secs - day};
    // Zero padding gives four-digit years a fixed width, so such texts sort in time order.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::string imported_at_now() { return imported_at(std::chrono::system_clock::now()); }

}  // namespace velkora::plugin::core
