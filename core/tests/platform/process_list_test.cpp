#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_list.hpp"
#include "support/test_paths.hpp"

namespace velkora::platform {
namespace {

const std::filesystem::path kMachine = velkora::test::fixtures_dir() + "/resource/machine";

TEST(ProcessList, NamesEachApplicationByItsExecutableElseCommandElseFirstArgument) {
    auto processes = list_processes(kMachine);
    std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& p : processes) got.emplace_back(p.pid, p.name);
    // Left out: kernel threads (2, 57), a zombie (500), a process that ended while listed (600)
    // and entries that are no process ("self").
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {1, "systemd"},   {300, "VelkoraCore"}, {301, "python3.11"},
        {302, "python3.11"}, {400, "sshd"},      {401, "/usr/sbin/cron"},
    };
    EXPECT_EQ(got, expected);
}

TEST(ProcessList, LooksUpOneProcess) {
    EXPECT_EQ(process_name(kMachine, 300), "VelkoraCore");
    EXPECT_EQ(process_name(kMachine, 57), std::nullopt);
    EXPECT_EQ(process_name(kMachine, 9999), std::nullopt);
    EXPECT_EQ(process_name(kMachine, 0), std::nullopt);
    // This very process, on the machine itself.
    const auto self = process_name("/", current_process_id());
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, "platform_tests");
}

}  // namespace
}  // namespace velkora::platform
