#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

extern char** environ;

namespace velkora::platform {

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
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

    int prepare(const SpawnRequest& request, const std::string& working_dir) {
        if (int err = posix_spawn_file_actions_init(&actions)) return err;
        actions_ready = true;
        if (int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return err;
        if (int err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) return err;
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

}  // namespace

std::expected<int, std::string> spawn_detached(const SpawnRequest& request) {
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
    if (int err = setup.prepare(request, working_dir)) return std::unexpected(errno_text(err));

    pid_t pid = 0;
    if (int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
        return std::unexpected(errno_text(err));
    reap_in_background(pid);
    return static_cast<int>(pid);
}

}  // namespace velkora::platform
