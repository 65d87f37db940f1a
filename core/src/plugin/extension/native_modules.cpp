/*
 * Turns the paths of a plugin's native section into library folders and loaded libraries, passing
 * each one through `core::resolve_confined_plugin_path` before using it. `preload_native_dlls`
 * gathers the folders first, then opens the libraries in declared order, and puts both into a
 * `NativeLibraryGuard` that owns them from then on. The first error ends the work, and the guard's
 * destructor undoes what was done.
 */
#include "plugin/extension/native_modules.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "plugin/core/dirs.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension {

namespace {

// Used for comparison only; the returned folders keep their spelling. "Mods\Lib" and "mods/lib"
// both give "mods/lib", while letters outside ASCII stay as they are.
std::string folder_key(const fs::path& path) {
    std::string key = util::ascii_lower(path.string());
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> resolve_native_path(const fs::path& plugin_dir,
                                                                      std::initializer_list<std::string_view> defaults,
                                                                      const std::vector<std::string>& declared,
                                                                      std::string_view kind) {
    const std::string label = fmt::format("Native {}", kind);
    std::vector<fs::path> folders;
    std::set<std::string> taken;
    auto take = [&](std::string_view relative) -> std::expected<void, std::string> {
        auto resolved = core::resolve_confined_plugin_path(plugin_dir, relative, label);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // The set spots repeats and the vector keeps the order. Without links, defaults ".",
        // "lib", "bin" and declared "LIB", "extra" give four folders, "LIB" being dropped.
        if (taken.insert(folder_key(*resolved)).second) folders.push_back(std::move(*resolved));
        return {};
    };
    for (std::string_view folder : defaults)
        if (auto taken_ok = take(folder); !taken_ok) return std::unexpected(std::move(taken_ok.error()));
    for (const std::string& folder : declared)
        if (auto taken_ok = take(folder); !taken_ok) return std::unexpected(std::move(taken_ok.error()));
    return folders;
}

NativeLibraryGuard& NativeLibraryGuard::operator=(NativeLibraryGuard&& other) noexcept {
    if (this != &other) {
        // The libraries held so far must go in `release`'s order, which a plain vector assignment
        // does not promise.
        release();
        directories_ = std::move(other.directories_);
        libraries_ = std::move(other.libraries_);
    }
    return *this;
}

NativeLibraryGuard::~NativeLibraryGuard() { release(); }

// A later library may use symbols of an earlier one, so with A loaded before B, B is dropped
// first. Popping one by one fixes that order.
void NativeLibraryGuard::release() {
    while (!libraries_.empty()) libraries_.pop_back();
    while (!directories_.empty()) directories_.pop_back();
}

std::expected<NativeLibraryGuard, std::string> preload_native_dlls(const fs::path& plugin_dir,
                                                                   const velkora::api::PluginNativeManifest& native) {
    auto folders = resolve_native_path(plugin_dir, {".", "lib", "bin"}, native.dll_dirs, "library");
    if (!folders) return std::unexpected(std::move(folders.error()));
    NativeLibraryGuard guard;
    for (fs::path& folder : *folders) {
        std::error_code ec;
        // With the error code overload a failed check does not throw and counts as no directory.
        // Missing folders are passed over, unlike a missing library below.
        if (fs::is_directory(folder, ec)) guard.directories_.push_back(std::move(folder));
    }
    for (const std::string& entry : native.preload_dlls) {
        auto path = core::resolve_confined_plugin_path(plugin_dir, entry, "Native preload library");
        if (!path) return std::unexpected(std::move(path.error()));
        std::error_code ec;
        if (!fs::is_regular_file(*path, ec))
            return std::unexpected(fmt::format("Declared preload library '{}' does not exist", path->string()));
        auto library = platform::DynamicLibrary::open(*path);
        if (!library) return std::unexpected(fmt::format("dlopen('{}') failed: {}", path->string(), library.error()));
        // Kept in load order, which `release` relies on to unload backwards.
        guard.libraries_.push_back(std::move(*library));
    }
    return guard;
}

}  // namespace velkora::plugin::extension
