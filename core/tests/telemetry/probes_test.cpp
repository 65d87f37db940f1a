/*
 * Checks the hardware, competitor and heartbeat probes, from what they read to the JSON properties
 * they report. The first two mostly run on a small file tree in a temporary directory that stands
 * for the root, the process list, the desktop entries and the program directory, so their results
 * do not depend on the machine. The heartbeat is computed from two process samples given as plain
 * numbers.
 */
#include "telemetry/probes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/core_process.hpp"

namespace velkora::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent directories too, so a test can name a file at any depth of an empty tree.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
}

// A machine with one processor of 4 cores and 8 threads, two graphics cards (one of them unknown
// to the ids file), 16 GB of memory and Debian.
void write_machine(const fs::path& root) {
    std::string cpuinfo;
    // Core ids are i % 4, so 0 to 3 each appear twice under physical id 0. Counting distinct cores
    // gives 4, and counting entries gives 8 threads.
    for (int i = 0; i < 8; ++i)
        cpuinfo += "processor\t: " + std::to_string(i) +
                   "\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n"
                   "physical id\t: 0\ncore id\t\t: " + std::to_string(i % 4) + "\ncpu cores\t: 4\n\n";
    put(root / "proc" / "cpuinfo", cpuinfo);
    // 16318060 kB divided by 1024 is 15935.6, and the expected ram_total_mb is 15935: the fraction
    // is cut off, not rounded.
    put(root / "proc" / "meminfo", "MemTotal:       16318060 kB\nMemFree:         1000 kB\n");
    put(root / "sys" / "class" / "dmi" / "id" / "board_vendor", "ASUSTeK COMPUTER INC.\n");
    put(root / "sys" / "class" / "dmi" / "id" / "board_name", "ROG STRIX B550-F GAMING\n");
    // card1 is written before card0, yet the expected list starts with the model of card0.
    put(root / "sys" / "class" / "drm" / "card1" / "device" / "vendor", "0x1002\n");
    put(root / "sys" / "class" / "drm" / "card1" / "device" / "device", "0x73bf\n");
    put(root / "sys" / "class" / "drm" / "card0" / "device" / "vendor", "0x10de\n");
    put(root / "sys" / "class" / "drm" / "card0" / "device" / "device", "0x2484\n");
    fs::create_directories(root / "sys" / "class" / "drm" / "card0-DP-1");  // a connector, not a card
    // Vendors start at the margin, devices after one tab and subsystems after two. Vendor 1002 is
    // listed but its device 73bf is not, so that card is reported as the vendor's name followed by
    // "device 73bf".
    put(root / "usr" / "share" / "misc" / "pci.ids",
                     "# ids\n10de  NVIDIA Corporation\n\t2484  GA104 [GeForce RTX 3070]\n\t\t1043 8817  subsystem\n"
                     "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73a5  Navi 21\n");
    // Of these three names, PRETTY_NAME is the one expected as os_version.
    put(root / "etc" / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
}

TEST(HardwareProbe, ReadsTheMachineFromProcSysAndEtc) {
    test::TempDir root;
    write_machine(root.path());
    // The platform, build and architecture are passed in as values; the rest is read below the
    // given root.
    const auto facts = read_hardware_facts(root.path(), {"Linux", "6.1.0-18-amd64", "x86_64"});
    const auto properties = system_hardware_properties(facts, std::vector<resource::DisplayInfo>{
                                                                  {"DP-1", 0, 2560, 1440, false}, {"HDMI-1", 1, 1920, 1080, false}});
    // Compares the whole object, so a property added to or dropped from the report has to be
    // changed here as well.
    EXPECT_EQ(properties, json({{"cpu_model", "AMD Ryzen 7 5800X 8-Core Processor"},
                                {"cpu_vendor", "AuthenticAMD"},
                                {"cpu_cores", 4},
                                {"cpu_threads", 8},
                                {"gpu_models", {"NVIDIA Corporation GA104 [GeForce RTX 3070]",
                                                "Advanced Micro Devices, Inc. [AMD/ATI] device 73bf"}},
                                {"gpu_count", 2},
                                {"motherboard_manufacturer", "ASUSTeK COMPUTER INC."},
                                {"motherboard_model", "ROG STRIX B550-F GAMING"},
                                {"ram_total_mb", 15935},
                                {"screen_count", 2},
                                {"screen_resolutions", {"2560x1440", "1920x1080"}},
                                {"os_platform", "Linux"},
                                {"os_version", "Debian GNU/Linux 12 (bookworm)"},
                                {"os_build", "6.1.0-18-amd64"},
                                {"arch", "x86_64"}}))
        << properties.dump(1);
}

TEST(HardwareProbe, WhatCannotBeReadStaysEmpty) {
    test::TempDir root;
    // The root is empty and the display query is an error. Neither makes the call fail: texts come
    // out empty, numbers 0 and lists empty, with their keys still present.
    const auto properties = system_hardware_properties(read_hardware_facts(root.path(), {"Linux", "6.1", "aarch64"}),
                                                       std::unexpected(std::string("Screen capture is not available")));
    EXPECT_EQ(properties["cpu_model"], "");
    EXPECT_EQ(properties["cpu_threads"], 0);
    EXPECT_EQ(properties["gpu_models"], json::array());
    EXPECT_EQ(properties["gpu_count"], 0);
    EXPECT_EQ(properties["screen_count"], 0);
    EXPECT_EQ(properties["screen_resolutions"], json::array());
    EXPECT_EQ(properties["os_version"], "");
    EXPECT_EQ(properties["arch"], "aarch64");
}

TEST(HardwareProbe, ReadsThisMachine) {
    // Without arguments the probe reads the machine that runs the test, so only what holds on an
    // ordinary Linux system is checked.
    const auto properties = system_hardware_properties();
    EXPECT_GT(properties["cpu_threads"].get<std::uint32_t>(), 0u);
    EXPECT_GT(properties["ram_total_mb"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(properties["os_platform"], "Linux");
    // The same 15 properties as in the full comparison of the first test.
    EXPECT_EQ(properties.size(), 15u);
}

class CompetitorProbe : public ::testing::Test {
protected:
    void process(int pid, const std::string& comm, const std::string& argv0 = "") {
        put(root.path() / "proc" / std::to_string(pid) / "comm", comm + "\n");
        // The NUL is added as a one-character string because the literal "\0" would append
        // nothing. It ends the argument as in a real cmdline file.
        put(root.path() / "proc" / std::to_string(pid) / "cmdline", argv0 + std::string(1, '\0'));
    }
    void desktop_entry(const std::string& relative, const std::string& name) {
        put(root.path() / "apps" / relative, "[Desktop Entry]\nName=" + name + "\nExec=x\n");
    }
    void program(const std::string& name) {
        const auto path = root.path() / "bin" / name;
        put(path, "#!/bin/sh\n");
        // Sets the execute permission, without which a file does not count as an installed
        // program.
        fs::permissions(path, fs::perms::owner_all);
    }
    CompetitorReport detect() {
        // Every search path lies in the temporary directory, so software on the test machine
        // cannot change the result. Each call scans anew, which lets a test add files between
        // calls.
        return detect_competitor_software({root.path() / "proc", {root.path() / "apps"}, {root.path() / "bin"}});
    }
    test::TempDir root;
};

TEST_F(CompetitorProbe, NothingFoundSendsNothing) {
    process(1, "systemd", "/sbin/init");
    fs::create_directories(root.path() / "proc" / "self");  // not a process id
    desktop_entry("org.gnome.Terminal.desktop", "Terminal");
    // The program name has to match as a whole; a longer name that starts with it is not a find.
    program("openrgb.sh");
    EXPECT_EQ(detect(), CompetitorReport{});
    // With nothing found there are no properties at all, instead of an object with empty lists.
    EXPECT_FALSE(competitor_properties(detect()));
}

TEST_F(CompetitorProbe, RunningAndInstalledProductsAreListedOnce) {
    // SignalRGB under Wine: only its process shows it.
    process(40, "SignalRgb.exe", "C:\\Users\\u\\AppData\\Local\\VortxEngine\\SignalRgb.exe");
    process(41, "OpenRGB", "/opt/OpenRGB.AppImage");
    // Processes 41 and 300 belong to the same product, which the running list names once.
    process(300, "openrgb", "/usr/bin/openrgb");
    const auto report = detect();
    EXPECT_EQ(report.running, (std::vector<std::string>{"signalrgb", "openrgb"}));
    EXPECT_TRUE(report.installed.empty());
    ASSERT_TRUE(competitor_properties(report));
    EXPECT_EQ(*competitor_properties(report), json({{"detected_competitors", {"signalrgb", "openrgb"}},
                                                    {"installed_competitors", json::array()},
                                                    {"running_competitors", {"signalrgb", "openrgb"}}}));

    program("openrgb");
    // Lies two directories below the search path, so the search has to go into subdirectories.
    desktop_entry("wine/Programs/SignalRGB.desktop", "SignalRGB");
    // The openrgb program was added first but is listed second, so the order is not that of
    // creation. It is the same as in the running list.
    EXPECT_EQ(detect().installed, (std::vector<std::string>{"signalrgb", "openrgb"}));
}

TEST_F(CompetitorProbe, InstalledIsFoundByDesktopEntryNameOrProgram) {
    desktop_entry("org.openrgb.OpenRGB.desktop", "OpenRGB");
    EXPECT_EQ(detect().installed, std::vector<std::string>{"openrgb"});
    // Removes the entry found before, which would otherwise still be in the next result.
    fs::remove_all(root.path() / "apps");
    // The file name gives no hint here; the match comes from within the Name line and ignores
    // case.
    desktop_entry("vendor-tool.desktop", "My signalrgb launcher");
    EXPECT_EQ(detect().installed, std::vector<std::string>{"signalrgb"});
    fs::remove_all(root.path() / "apps");
    const auto not_executable = root.path() / "bin" / "openrgb";
    put(not_executable, "data");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(detect().installed.empty());
    // Both lists contain openrgb. The combined list takes the first list and then adds what is new
    // from the second, giving openrgb and signalrgb.
    const auto properties = competitor_properties({{"openrgb"}, {"signalrgb", "openrgb"}});
    ASSERT_TRUE(properties);
    EXPECT_EQ((*properties)["detected_competitors"], json({"openrgb", "signalrgb"}));
}

TEST(Heartbeat, UseIsMeasuredAgainstTheWholeMachine) {
    // The first case uses 1200 process ticks of 4800 system ticks: a share of 0.25, times 8
    // processors, is 200 percent, or 25 normalized. The processor count is that of the later
    // sample: the third case has 1 there and gives 33.33, where the 8 of this sample would give
    // 266.67.
    const platform::ProcessSample before{1000, 80'000, 8, 0, 0, 10};
    const struct {
        platform::ProcessSample after;
        double percent;
        double normalized;
    } cases[] = {
        {{1000 + 2 * 600, 80'000 + 8 * 600, 8, 4096, 8192, 70}, 200.0, 25.0},  // two full processors of eight
        {{1000, 80'000, 8, 0, 0, 10}, 0.0, 0.0},                               // the system time did not move
        {{1001, 80'003, 1, 0, 0, 10}, 33.33, 33.33},
        {{1002, 80'003, 1, 0, 0, 10}, 66.67, 66.67},                           // halves and more round up
        {{1001, 80'008, 0, 0, 0, 10}, 0.0, 0.0},                               // no processor count: 0 × …
    };
    for (const auto& c : cases) {
        const auto properties = heartbeat_properties(before, c.after);
        EXPECT_DOUBLE_EQ(properties["process_cpu_percent"].get<double>(), c.percent) << properties.dump();
        EXPECT_DOUBLE_EQ(properties["process_cpu_percent_normalized"].get<double>(), c.normalized) << properties.dump();
    }
    const auto first = heartbeat_properties(before, cases[0].after);
    // Memory and run time are taken from the later sample alone: 70 seconds, not the 60 between
    // the samples.
    EXPECT_EQ(first["process_memory_bytes"], 4096);
    EXPECT_EQ(first["process_virtual_memory_bytes"], 8192);
    EXPECT_EQ(first["process_runtime_secs"], 70);
}

}  // namespace
}  // namespace velkora::telemetry
