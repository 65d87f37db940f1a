#pragma once
// What /proc says of the machine's processes and of a process's threads, for tests of what a
// plugin leaves behind.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkora::test {

// The processes whose command line (its arguments joined with spaces) is exactly `command` and
// that still run (zombies do not count).
std::vector<pid_t> live_processes(const std::string& command);

// Whether the process `pid` has ended (it is gone, or a zombie) before the deadline.
bool process_ends(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Whether `pid` is a child of this process that has ended and has not been reaped.
bool is_unreaped_child(pid_t pid);

// How many threads of the process `pid` have this name (as the system keeps it, at most 15 bytes).
std::size_t threads_named(pid_t pid, const std::string& name);

}  // namespace velkora::test
