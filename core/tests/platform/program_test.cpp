/*
 * Compares the path reported for the running executable with /proc/self/exe, so it needs Linux,
 * and then checks which paths count as programs. For the second part it fills a scratch folder
 * with one entry per case and removes it at the end.
 */
#include "platform/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
namespace platform = velkora::platform;

TEST(Program, OwnPathIsTheRunningExecutable) {
    auto self = platform::current_exe_path();
    ASSERT_TRUE(self.has_value()) << self.error();
    EXPECT_TRUE(self->is_absolute());
    EXPECT_TRUE(fs::equivalent(*self, fs::canonical("/proc/self/exe")));
    EXPECT_TRUE(platform::is_program(*self));
}

TEST(Program, OnlyRegularFilesWithAnExecuteBitArePrograms) {
    const fs::path dir = fs::temp_directory_path() / ("velkora-program-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::ofstream(dir / "plain") << "x";
    std::ofstream(dir / "tool") << "#!/bin/sh\n";
    // A new file has no execute bit; adding one leaves its read and write bits as they were.
    fs::permissions(dir / "tool", fs::perms::owner_exec, fs::perm_options::add);
    std::ofstream(dir / "group-only") << "x";
    fs::permissions(dir / "group-only", fs::perms::group_exec, fs::perm_options::add);
    fs::create_symlink(dir / "tool", dir / "link-to-tool");
    // A folder normally has execute bits too, so its type has to rule it out.
    fs::create_directories(dir / "folder");

    EXPECT_FALSE(platform::is_program(dir / "plain"));
    EXPECT_TRUE(platform::is_program(dir / "tool"));
    EXPECT_TRUE(platform::is_program(dir / "group-only"));
    EXPECT_TRUE(platform::is_program(dir / "link-to-tool"));
    EXPECT_FALSE(platform::is_program(dir / "folder"));
    EXPECT_FALSE(platform::is_program(dir / "missing"));
    fs::remove_all(dir);
}
