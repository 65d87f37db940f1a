/*
 * Checks the reading of process names, processor and memory figures and machine facts. The readers
 * accept another root folder in place of the real proc file system, so two tests build a small
 * tree with known contents and compare exact results. The tests that look at the running machine
 * can only ask for plausible values.
 */
#include "platform/process_info.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/core_process.hpp"

namespace velkora::platform {
namespace {

namespace fs = std::filesystem;

// Creates the parent folder first, so a test can name a file of a process that has no folder yet.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
}

TEST(ProcessInfo, ListsTheNamesOfRunningProcessesInIdOrder) {
    test::TempDir proc;
    auto process = [&](const std::string& pid, const std::string& comm, const std::string& cmdline) {
        put(proc.path() / pid / "comm", comm);
        put(proc.path() / pid / "cmdline", cmdline);
    };
    // The length is given because the arguments are separated by NULs; without it the string would
    // end at the first one. It counts the final NUL too: 16 + 1 + 8 + 1 = 26.
    process("20", "openrgb\n", std::string("/usr/bin/openrgb\0--server\0", 26));
    process("3", "SignalRgb.exe\n", std::string("C:\\Program Files\\SignalRgb\\SignalRgb.exe\0", 41));
    // The command line is empty here, so this name can only come from comm.
    process("100", "kworker/0:1\n", "");
    process("7", "python3\n", std::string("/usr/bin/python3\0tool.py\0", 25));
    fs::create_directories(proc.path() / "42");  // ended while listed: no comm
    // Not a number, so it is no process and must not be listed.
    fs::create_directories(proc.path() / "self");
    // The order is by number, 3, 7, 20, 100; sorted as text, 100 would come first.
    EXPECT_EQ(running_process_names(proc.path()),
              (std::vector<std::string>{"SignalRgb.exe", "python3", "openrgb", "kworker/0:1"}));
}

TEST(ProcessInfo, SamplesThisProcess) {
    const auto sample = sample_own_process();
    ASSERT_TRUE(sample);
    EXPECT_GT(sample->system_ticks, 0u);
    EXPECT_GT(sample->logical_processors, 0u);
    EXPECT_GT(sample->resident_bytes, 0u);
    EXPECT_GE(sample->private_data_bytes, 0u);
    EXPECT_EQ(running_process_names().empty(), false);
}

TEST(ProcessInfo, ReadsTheFiguresOfAProcFileSystem) {
    test::TempDir proc;
    // Start times are counted in clock ticks, so the file is written with this machine's rate to
    // make the process start 100 seconds after boot.
    const long tick = ::sysconf(_SC_CLK_TCK);
    // The command name may hold blanks and parentheses; the fields count from the last ")".
    put(proc.path() / "self" / "stat",
                     "77 (Velkora (core) x) S 1 77 77 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 9 0 " +
                         std::to_string(100 * tick) + " 1000 200 18446744073709551615\n");
    put(proc.path() / "self" / "status", "Name:\tVelkoraCore\nVmData:\t  2048 kB\nVmRSS:\t    1024 kB\n");
    put(proc.path() / "stat", "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4\ncpu1 1 2 3 4\nintr 5\n");
    put(proc.path() / "uptime", "160.75 300.00\n");
    const auto sample = sample_own_process(proc.path());
    ASSERT_TRUE(sample);
    // User and system time together: 250 + 50.
    EXPECT_EQ(sample->process_ticks, 300u);
    // The first eight figures of the "cpu" line, 10 + 20 + ... + 80 = 360; the last two are guest
    // times and would be counted twice.
    EXPECT_EQ(sample->system_ticks, 360u);  // guest time is inside user time
    // Only the numbered cpu0 and cpu1 lines count, not the summary line.
    EXPECT_EQ(sample->logical_processors, 2u);
    EXPECT_EQ(sample->resident_bytes, 1024u * 1024);
    EXPECT_EQ(sample->private_data_bytes, 2048u * 1024);
    // Up for 160.75 s and started at 100 s gives 60.75 s, cut to whole seconds.
    EXPECT_EQ(sample->runtime_secs, 60u);

    fs::remove(proc.path() / "uptime");
    // One missing file makes the whole sample fail; no partly filled sample is returned.
    EXPECT_FALSE(sample_own_process(proc.path()));
}

TEST(ProcessInfo, NamesTheMachine) {
    const auto machine = machine_info();
    EXPECT_EQ(machine.system, "Linux");
    EXPECT_FALSE(machine.kernel_release.empty());
    EXPECT_FALSE(machine.machine.empty());
}

}  // namespace
}  // namespace velkora::platform
