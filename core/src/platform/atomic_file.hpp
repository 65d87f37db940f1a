#pragma once
// The one way files of the configuration folder are written: the bytes go to a temporary file
// beside the target (the target's name plus ".tmp"), which is flushed to disk and then renamed
// over the target, so the target always holds either the old or the new content. Saves of one
// path from this process are serialised.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::platform {

struct AtomicWriteError {
    enum class Step { Create, Write, Sync, Rename } step;
    std::filesystem::path path;  // the file that the failing step worked on
    std::string message;         // the operating system's text
    int error_number = 0;        // its errno

    std::string_view step_name() const;
};

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velkora::platform
