#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/loopback_tcp.hpp"
#include "platform/thread_name.hpp"

extern char** environ;

namespace velkora::platform {

namespace {

// The children spawned `end_with_program` that are not reaped yet. A listed child is reaped only
// under this mutex, and unlisted at once, so that `end_listed_children` never signals an id that
// another process may have taken. Never destroyed: reapers may run while the program ends.
struct ListedChildren {
    std::mutex mutex;
    std::set<pid_t> pids;
};

ListedChildren& listed_children() {
    static ListedChildren* const listed = new ListedChildren;
    return *listed;
}

// The list's lock for a listed child; none for another.
std::unique_lock<std::mutex> lock_if_listed(bool listed) {
    return listed ? std::unique_lock(listed_children().mutex) : std::unique_lock<std::mutex>();
}

// Waits until the child has ended, without reaping it.
void wait_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// Reaps a child that has ended (or is about to: the wait is short) and unlists it; its status.
int reap_ended(pid_t pid, bool listed) {
    const auto lock = lock_if_listed(listed);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (listed) listed_children().pids.erase(pid);
    return status;
}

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

    // `stdout_fd`: the pipe's writing end for the child's standard output, or -1 for /dev/null;
    // `stdin_fd` the pipe's reading end for its standard input, or -1.
    int prepare(const SpawnRequest& request, const std::string& working_dir, int stdout_fd, int stdin_fd) {
        if (int err = posix_spawn_file_actions_init(&actions)) return err;
        actions_ready = true;
        if (stdin_fd >= 0) {
            if (int err = posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0)) return err;
        } else if (int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) {
            return err;
        }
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

void reap_in_background(pid_t pid, bool listed = false) {
    auto reaper = spawn_named_thread("process-reaper", [pid, listed] {
        wait_ended(pid);
        (void)reap_ended(pid, listed);
    });
    if (reaper) {
        reaper->detach();
        return;
    }
    // No thread for the wait: reap right away if the child is already gone; otherwise it is
    // reaped when this process ends.
    const auto lock = lock_if_listed(listed);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid && listed) listed_children().pids.erase(pid);
}

// `error_of` turns an errno value into the error text; `error_number` gets the value.
std::expected<int, std::string> start(const SpawnRequest& request, std::string (*error_of)(int), int stdout_fd = -1,
                                      int stdin_fd = -1, int* error_number = nullptr) {
    const auto failed = [&](int err) {
        if (error_number != nullptr) *error_number = err;
        return std::unexpected(error_of(err));
    };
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
    if (int err = setup.prepare(request, working_dir, stdout_fd, stdin_fd)) return failed(err);

    pid_t pid = 0;
    const auto spawn = request.search_path ? &::posix_spawnp : &::posix_spawn;
    // Listed before anyone could reap it; the lock keeps `end_listed_children` from seeing a
    // half-made entry.
    const auto lock = lock_if_listed(request.end_with_program);
    if (int err = spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)) return failed(err);
    if (request.end_with_program) listed_children().pids.insert(pid);
    return static_cast<int>(pid);
}

}  // namespace

void end_listed_children() {
    auto& listed = listed_children();
    std::lock_guard lock(listed.mutex);
    for (const pid_t pid : listed.pids)
        if (::kill(-pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
}

std::set<int> groups_beyond_their_leaders() {
    std::set<int> groups;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) continue;
        // "pid (name) state parent group ...": the name may hold anything, so the fields are
        // counted from its last parenthesis.
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // ended meanwhile
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long group = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3 && group != pid)
            groups.insert(static_cast<int>(group));
    }
    return groups;
}

std::expected<int, std::string> spawn_detached(const SpawnRequest& request) {
    if (request.pipe_stdout || request.pipe_stdin) return std::unexpected(std::string("a detached program has no pipe"));
    if (request.end_with_program) return std::unexpected(std::string("a detached program is not listed"));
    auto pid = start(request, &error_text);
    if (pid) reap_in_background(*pid);
    return pid;
}

std::expected<SpawnedChild, std::string> SpawnedChild::spawn(const SpawnRequest& request, int* os_error) {
    if (os_error != nullptr) *os_error = 0;
    // Our ends of the pipes, and the child's (closed here once it holds its copies).
    OwnedFd out_ours, out_child, in_ours, in_child;
    const auto make_pipe = [&](OwnedFd& read_end, OwnedFd& write_end) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = OwnedFd(fds[0]);
        write_end = OwnedFd(fds[1]);
        return true;
    };
    if ((request.pipe_stdout && !make_pipe(out_ours, out_child)) || (request.pipe_stdin && !make_pipe(in_child, in_ours))) {
        if (os_error != nullptr) *os_error = errno;
        return std::unexpected(os_error_text(errno));
    }
    auto pid = start(request, &os_error_text, out_child.valid() ? out_child.get() : -1,
                     in_child.valid() ? in_child.get() : -1, os_error);
    if (!pid) return std::unexpected(pid.error());
    out_child.reset();
    in_child.reset();
    // Not reaped yet, so the id still names our child; -1 where the kernel has no pidfd.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd >= 0) set_close_on_exec(pidfd);
    return SpawnedChild(*pid, pidfd, std::move(out_ours), std::move(in_ours), request.end_with_program);
}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_(std::move(other.stdout_)),
      stdin_(std::move(other.stdin_)),
      listed_(other.listed_),
      reaped_(other.reaped_) {}

SpawnedChild::~SpawnedChild() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ > 0 && !reaped_) reap_in_background(pid_, listed_);
}

std::expected<bool, std::string> SpawnedChild::running() {
    if (reaped_) return false;
    siginfo_t info{};
    int r = 0;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        // Reaped behind our back (SIGCHLD ignored): it has ended all the same.
        if (errno == ECHILD) {
            reaped_ = true;
            return false;
        }
        return std::unexpected(os_error_text(errno));
    }
    return info.si_pid == 0;
}

std::expected<std::optional<int>, std::string> SpawnedChild::reap_if_ended() {
    if (reaped_) return std::unexpected(std::string("the process was reaped already"));
    auto runs = running();
    if (!runs) return std::unexpected(runs.error());
    if (*runs) return std::optional<int>();
    if (reaped_) return std::unexpected(os_error_text(ECHILD));
    const int status = reap_ended(pid_, listed_);
    reaped_ = true;
    return std::optional<int>(status);
}

bool SpawnedChild::wait_ended_for(std::chrono::milliseconds slice) {
    auto runs = running();
    if (!runs || !*runs) return true;
    if (pidfd_ >= 0) {
        pollfd ended{pidfd_, POLLIN, 0};
        (void)::poll(&ended, 1, static_cast<int>(slice.count()));
    } else {
        std::this_thread::sleep_for(slice);
    }
    runs = running();
    return !runs || !*runs;
}

void SpawnedChild::end_group() {
    if (reaped_ || pid_ <= 0) return;
    // The child is not reaped, so its id (that of its group too) is still ours.
    if (::kill(-pid_, SIGKILL) == 0) return;
    if (pidfd_ >= 0)
        (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    else
        (void)::kill(pid_, SIGKILL);
}

void SpawnedChild::kill_and_wait() {
    if (reaped_ || pid_ <= 0) return;
    end_group();
    wait_ended(pid_);
    (void)reap_ended(pid_, listed_);
    reaped_ = true;
}

}  // namespace velkora::platform
