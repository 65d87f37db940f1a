/*
 * Wraps a dlopen handle in a move-only owner: open either returns an object holding a loaded
 * library or the loader's text, and the handle is closed on destruction or when another is moved
 * in.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace velkora::platform {

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
    // A name without a slash would be searched on the loader's path instead of taken as a file.
    std::string file = path.string();
    if (file.find('/') == std::string::npos) file = "./" + file;
    // Clears any older error, so the text read below belongs to this load.
    dlerror();
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        return std::unexpected(std::string(error ? error : "unknown error"));
    }
    return DynamicLibrary(handle);
}

// The source is left with null, so its destructor does not close the handle a second time.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace velkora::platform
