#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/loopback_tcp.hpp"
#include "platform/thread_name.hpp"

extern char** environ;

namespace velkora::platform {

namespace {


// Owns the spawn attribute objects for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }

    // `stdout_fd`: the pipe's writing end for the child's standard output, or -1 for /dev/null.
    int prepare(const SpawnRequest& request, const std::string& working_dir, int stdout_fd) {
        if (int err = posix_spawn_file_actions_init(&actions)) return err;
        actions_ready = true;
        if (int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return err;
        if (stdout_fd >= 0) {
            if (int err = posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1)) return err;
        } else if (int err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) {
            return err;
        }
        if (!request.inherit_stderr)
            if (int err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) return err;
        if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return err;
        if (request.working_dir)
            if (int err = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str())) return err;

        if (int err = posix_spawnattr_init(&attr)) return err;
        attr_ready = true;
        // Ignored signals (SIGPIPE here) and blocked ones would otherwise carry over into the child.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        if (int err = posix_spawnattr_setsigdefault(&attr, &all)) return err;
        if (int err = posix_spawnattr_setsigmask(&attr, &none)) return err;
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
        return posix_spawnattr_setflags(&attr, flags);
    }
};

bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

void reap_in_background(pid_t pid) {
    auto reaper = spawn_named_thread("process-reaper", [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    if (reaper) {
        reaper->detach();
        return;
    }
    // No thread for the wait: reap right away if the child is already gone; otherwise it is
    // reaped when this process ends.
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
}

// `error_of` turns an errno value into the error text.
std::expected<int, std::string> start(const SpawnRequest& request, std::string (*error_of)(int), int stdout_fd = -1) {
    const std::string program = request.program.string();
    if (program.empty()) return std::unexpected(std::string("program path is empty"));
    const std::string working_dir = request.working_dir ? request.working_dir->string() : std::string();
    if (has_nul(program) || has_nul(working_dir)) return std::unexpected(std::string("path contains a NUL byte"));
    for (const auto& arg : request.args)
        if (has_nul(arg)) return std::unexpected(std::string("argument contains a NUL byte"));

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int err = setup.prepare(request, working_dir, stdout_fd)) return std::unexpected(error_of(err));

    pid_t pid = 0;
    const auto spawn = request.search_path ? &::posix_spawnp : &::posix_spawn;
    if (int err = spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
        return std::unexpected(error_of(err));
    return static_cast<int>(pid);
}

}  // namespace

std::expected<int, std::string> spawn_detached(const SpawnRequest& request) {
    if (request.pipe_stdout) return std::unexpected(std::string("a detached program has no pipe"));
    auto pid = start(request, &error_text);
    if (pid) reap_in_background(*pid);
    return pid;
}

std::expected<SpawnedChild, std::string> SpawnedChild::spawn(const SpawnRequest& request) {
    OwnedFd read_end, write_end;
    if (request.pipe_stdout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
        read_end = OwnedFd(fds[0]);
        write_end = OwnedFd(fds[1]);
    }
    auto pid = start(request, &os_error_text, write_end.valid() ? write_end.get() : -1);
    if (!pid) return std::unexpected(pid.error());
    write_end.reset();  // the child holds its own copy
    // Not reaped yet, so the id still names our child; -1 where the kernel has no pidfd.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd >= 0) set_close_on_exec(pidfd);
    return SpawnedChild(*pid, pidfd, std::move(read_end));
}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_(std::move(other.stdout_)),
      reaped_(other.reaped_) {}

SpawnedChild::~SpawnedChild() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ > 0 && !reaped_) reap_in_background(pid_);
}

std::expected<bool, std::string> SpawnedChild::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        // Reaped behind our back (SIGCHLD ignored): it has ended all the same.
        if (errno == ECHILD) {
            reaped_ = true;
            return false;
        }
        return std::unexpected(os_error_text(errno));
    }
    if (r == 0) return true;
    reaped_ = true;
    return false;
}

void SpawnedChild::kill_and_wait() {
    if (reaped_ || pid_ <= 0) return;
    if (pidfd_ >= 0)
        (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
        (void)::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace velkora::platform
