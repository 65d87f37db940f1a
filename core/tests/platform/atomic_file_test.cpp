/*
 * Exercises the atomic file write from three sides: replacing an existing file, many threads
 * saving to one path, and failures at different steps. A save goes through a temporary file named
 * after the target with .tmp added, then a rename, so the tests look both at the target and for
 * leftovers beside it.
 */
#include "platform/atomic_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace velkora::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    // The process id keeps parallel test processes apart; tests within one process reuse the name,
    // each after the previous one removed it.
    fs::path path = fs::temp_directory_path() / ("velkora-atomic-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path / "core.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_TRUE(write_file_atomic(target, "new content"));
    EXPECT_EQ(slurp(target), "new content");
    EXPECT_FALSE(fs::exists(dir.path / "core.json.tmp"));
}

TEST(AtomicFile, ConcurrentSavesOfOnePathNeverMix) {
    TempDir dir;
    const fs::path target = dir.path / "plugins.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            // Each writer repeats a single letter, 'a' to 'h', so a file mixed from two saves
            // would contain two different letters.
            const std::string body(64 * 1024, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, body));
        });
    }
    for (auto& w : writers) w.join();
    const std::string final_content = slurp(target);
    ASSERT_EQ(final_content.size(), 64u * 1024);
    // Whichever of the 160 saves came last, every byte must equal the first.
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "plugins.json.tmp"));
}

TEST(AtomicFile, NamesTheFailingStep) {
    TempDir dir;
    // The parent folder is missing, so the temporary file cannot be created, and the error names
    // that file, not the target.
    auto missing_dir = write_file_atomic(dir.path / "nope" / "a.json", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().step_name(), "create");
    EXPECT_EQ(missing_dir.error().path, dir.path / "nope" / "a.json.tmp");
    EXPECT_EQ(missing_dir.error().message, "No such file or directory");

    fs::create_directories(dir.path / "taken");
    fs::create_directories(dir.path / "taken" / "inside");
    // A file cannot be renamed over a folder, so the temporary file is written and only the last
    // step fails; it must still be cleaned up.
    auto onto_dir = write_file_atomic(dir.path / "taken", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().step_name(), "rename");
    EXPECT_FALSE(fs::exists(dir.path / "taken.tmp"));
}

}  // namespace
}  // namespace velkora::platform
