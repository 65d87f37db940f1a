#pragma once
// What the system tells of processes: the names of the running ones, the processor time and
// memory of this process, and the machine's kernel and architecture. The process figures are read
// from a proc file system given by its root ("/proc" on the machine), so tests can hand in a
// folder of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

// The name of each running process (the kernel's short name, and the file name of its program
// when that differs), in the order of the process ids; processes that end while they are read
// are left out.
std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

struct ProcessSample {
    std::uint64_t process_ticks = 0;  // user and kernel time of the process, in clock ticks
    std::uint64_t system_ticks = 0;   // all time of all processors since boot (idle included), in clock ticks
    std::uint32_t logical_processors = 0;
    std::uint64_t resident_bytes = 0;      // memory in use (resident set)
    std::uint64_t private_data_bytes = 0;  // private writable memory reserved (data and heap)
    std::uint64_t runtime_secs = 0;        // whole seconds since the process started
};

// This process's figures; none when one of them cannot be read.
std::optional<ProcessSample> sample_own_process(const std::filesystem::path& proc_root = "/proc");

struct MachineInfo {
    std::string system;          // "Linux"
    std::string kernel_release;  // "6.1.0-18-amd64"
    std::string machine;         // "x86_64", "aarch64", ...
};

MachineInfo machine_info();

}  // namespace velkora::platform
