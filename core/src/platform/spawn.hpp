#pragma once
// Starting another program without waiting for it: an argument vector (never a shell), standard
// input, output and error on /dev/null, no descriptor of this process inherited, signals at
// their defaults, in a session of its own. The child is reaped in the background when it ends,
// so it never stays behind as a zombie.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback_tcp.hpp"

namespace velkora::platform {

struct SpawnRequest {
    std::filesystem::path program;                     // run as given unless `search_path`
    std::vector<std::string> args;                     // after the program itself (argv[0])
    std::optional<std::filesystem::path> working_dir;  // none: this process's working folder
    bool search_path = false;                          // a program without a slash is looked up in PATH
    bool pipe_stdout = false;     // SpawnedChild only: standard output to a pipe that `take_stdout` hands out
    bool inherit_stderr = false;  // standard error is this process's own instead of /dev/null
};

// The new process's id, or the error text.
std::expected<int, std::string> spawn_detached(const SpawnRequest& request);

// A child that its owner watches and ends. It is never signalled once it has been reaped (a
// process descriptor names it where the kernel has them, and the exit is remembered), so a
// recycled process id is never hit. Dropping it neither kills nor waits: a child still running
// is then reaped in the background.
class SpawnedChild {
public:
    // The error is the system's text ("No such file or directory (os error 2)").
    static std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request);

    SpawnedChild(SpawnedChild&& other) noexcept;
    SpawnedChild& operator=(SpawnedChild&&) = delete;
    ~SpawnedChild();

    int pid() const { return pid_; }
    // Whether it still runs, without waiting.
    std::expected<bool, std::string> running();
    // Sends SIGKILL unless it has ended, then waits until it has; errors are ignored.
    void kill_and_wait();
    // The reading end of the child's standard output (with `pipe_stdout`), once; close-on-exec.
    OwnedFd take_stdout() { return std::move(stdout_); }

private:
    SpawnedChild(int pid, int pidfd, OwnedFd out) : pid_(pid), pidfd_(pidfd), stdout_(std::move(out)) {}
    int pid_ = -1;
    int pidfd_ = -1;
    OwnedFd stdout_;
    bool reaped_ = false;
};

}  // namespace velkora::platform
