#pragma once
// Shared libraries loaded by path for the life of an object: the native libraries that plugins
// bring. Loading resolves every symbol at once and makes the library's symbols available to
// libraries loaded after it, so a native Lua module finds the libraries its plugin preloaded.

#include <expected>
#include <filesystem>
#include <string>

namespace velkora::platform {

class DynamicLibrary {
public:
    // The loader's error text on failure.
    static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    ~DynamicLibrary();  // unloads; a failure is ignored

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace velkora::platform
