#pragma once
// Files for the shells' tests: a temporary folder that goes with the test, whole-file reads and
// writes, and waiting for a file that another process writes.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::shell::testing {

// A fresh folder below the system's temporary folder (its canonical path), removed with
// everything in it when the object goes, read-only parts included.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "velkora-shell-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Creates the missing parent folders and writes `bytes` as they are.
void write_text(const std::filesystem::path& path, std::string_view bytes);
// Polls until `path` exists or `limit` has passed; whether it exists.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace velkora::shell::testing
