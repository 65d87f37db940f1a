#pragma once
// The running processes as the kernel lists them in proc, read below a root folder ("/" on the
// machine itself, a fixture tree in tests).
//
// A process's name is the file name of its executable (the target of proc/PID/exe, without the
// kernel's " (deleted)" mark), else its command name (proc/PID/comm), else the first word of its
// command line (argv[0] as it was given). Kernel threads and processes that have ended but are
// not yet reaped are no applications and are left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
};

// Every process below `root`/proc, in no particular order; a process that ends while it is read
// is left out.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& root);

// This process's id.
std::uint32_t current_process_id();

// The name of one process; none when it does not exist (any more) or is left out as above.
std::optional<std::string> process_name(const std::filesystem::path& root, std::uint32_t pid);

}  // namespace velkora::platform
