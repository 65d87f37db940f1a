#pragma once
// Native code that a plugin with a native Lua state brings: the folders where its Lua C modules
// are searched, and the libraries loaded before any of its scripts runs. Every path comes from the
// manifest's native section and is confined to the plugin folder, symbolic links resolved: a link
// inside the plugin that points outside it is refused like a "..".
//
// On Windows the library folders join the process's DLL search path; here a library finds its
// dependencies through the libraries loaded before it (they are loaded with global symbols), so
// the folders are only checked and kept, and the one-time DLL search hardening has nothing to do.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/plugin_manifest.hpp"
#include "platform/dynamic_library.hpp"

namespace velkora::plugin::extension {

namespace fs = std::filesystem;

// The default folders, then the declared ones, each resolved inside the plugin folder under the
// label "Native <kind>"; the first refused path is the error. A folder whose text (backslashes as
// slashes, ASCII letters lowered) was taken before is dropped. The folders need not exist.
std::expected<std::vector<fs::path>, std::string> resolve_native_path(const fs::path& plugin_dir,
                                                                      std::initializer_list<std::string_view> defaults,
                                                                      const std::vector<std::string>& declared,
                                                                      std::string_view kind);

// What one native plugin state holds of native code. Releasing it unloads the libraries, the
// last loaded first, then lets the library folders go, the last added first.
class NativeLibraryGuard {
public:
    NativeLibraryGuard() = default;
    NativeLibraryGuard(NativeLibraryGuard&&) noexcept = default;
    NativeLibraryGuard& operator=(NativeLibraryGuard&& other) noexcept;
    ~NativeLibraryGuard();

    const std::vector<fs::path>& directories() const { return directories_; }
    const std::vector<platform::DynamicLibrary>& libraries() const { return libraries_; }

private:
    friend std::expected<NativeLibraryGuard, std::string> preload_native_dlls(const fs::path&,
                                                                              const velkora::api::PluginNativeManifest&);
    void release();

    std::vector<fs::path> directories_;
    std::vector<platform::DynamicLibrary> libraries_;
};

// Keeps the existing library folders (the plugin folder, "lib", "bin" and `dll_dirs`) and loads
// each of `preload_dlls` in order. Errors: the path errors of `resolve_plugin_path`,
// "Declared preload library '<path>' does not exist", "dlopen('<path>') failed: <reason>" (the
// manifest's keys keep their names, "dll_dirs" and "preload_dlls"; the texts say what they are here).
// A failed call gives back what it loaded so far.
std::expected<NativeLibraryGuard, std::string> preload_native_dlls(const fs::path& plugin_dir,
                                                                   const velkora::api::PluginNativeManifest& native);

}  // namespace velkora::plugin::extension
