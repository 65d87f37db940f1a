#pragma once
// Starting another program without waiting for it: an argument vector (never a shell), standard
// input, output and error on /dev/null, no descriptor of this process inherited, signals at
// their defaults, in a session (and so a process group) of its own. The child is reaped in the
// background when it ends, so it never stays behind as a zombie.
//
// A child that its owner ends is ended with its whole process group, the programs it started in
// turn included (those that left the group on purpose aside). A child spawned `end_with_program`
// is listed until it is reaped, and `end_listed_children` ends the groups of all listed ones: the
// program's last act, for the programs its plugins started.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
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
    bool pipe_stdin = false;      // SpawnedChild only: standard input from a pipe that `take_stdin` hands out
    bool end_with_program = false;  // SpawnedChild only: listed for `end_listed_children` until reaped
};

// Ends (SIGKILL) the process group of every listed child that has not been reaped.
void end_listed_children();

// The process groups (read from /proc) that hold a process other than their leader, as the group
// of a program that ended after starting others that still run.
std::set<int> groups_beyond_their_leaders();

// The new process's id, or the error text.
std::expected<int, std::string> spawn_detached(const SpawnRequest& request);

// A child that its owner watches and ends. It is reaped only by `reap_if_ended` and
// `kill_and_wait` (or in the background once dropped): until then an ended child stays a zombie
// that keeps its process id, and with it the id of its process group, from being given to another
// process, so that ending the group never hits a stranger. Dropping it neither kills nor waits: a
// child still running is then reaped in the background.
class SpawnedChild {
public:
    // The error is the system's text ("No such file or directory (os error 2)"); `os_error`, when
    // given, gets the system's error number (0 for a failure of another kind).
    static std::expected<SpawnedChild, std::string> spawn(const SpawnRequest& request, int* os_error = nullptr);

    SpawnedChild(SpawnedChild&& other) noexcept;
    SpawnedChild& operator=(SpawnedChild&&) = delete;
    ~SpawnedChild();

    int pid() const { return pid_; }
    // Waits at most `slice` for the child to end, without reaping it; true once it has.
    bool wait_ended_for(std::chrono::milliseconds slice);
    // Whether it still runs, without waiting (an ended child is not reaped by this).
    std::expected<bool, std::string> running();
    // The wait status (as waitpid gives it) once the child has ended, which reaps it; none while
    // it runs.
    std::expected<std::optional<int>, std::string> reap_if_ended();
    // Sends SIGKILL to its process group unless it has been reaped; does not wait.
    void end_group();
    // `end_group`, then waits until the child has ended and reaps it; errors are ignored.
    void kill_and_wait();
    // The reading end of the child's standard output (with `pipe_stdout`), once; close-on-exec.
    OwnedFd take_stdout() { return std::move(stdout_); }
    // The writing end of the child's standard input (with `pipe_stdin`), once; close-on-exec.
    OwnedFd take_stdin() { return std::move(stdin_); }

private:
    SpawnedChild(int pid, int pidfd, OwnedFd out, OwnedFd in, bool listed)
        : pid_(pid), pidfd_(pidfd), stdout_(std::move(out)), stdin_(std::move(in)), listed_(listed) {}
    int pid_ = -1;
    int pidfd_ = -1;
    OwnedFd stdout_;
    OwnedFd stdin_;
    bool listed_ = false;
    bool reaped_ = false;
};

}  // namespace velkora::platform
