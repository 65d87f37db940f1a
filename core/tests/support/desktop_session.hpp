#pragma once
// Private desktop services for tests: an Xvfb display and a session dbus-daemon of their own,
// started on demand and stopped at the end, plus a way to run a helper program (xdotool) on
// that display. Nothing here touches the desktop of the machine the tests run on.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/signals.hpp"

extern char** environ;

namespace velkora::testing {

// A child process that is stopped (SIGTERM) and reaped when this object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = other.pid_;
            other.pid_ = -1;
        }
        return *this;
    }
    ~ChildProcess() { stop(); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

namespace detail {

inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (!overrides.contains(key)) env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

// Starts `argv` (searched on PATH) with standard streams on /dev/null; when `report_fd` is set,
// the child gets the write end of a pipe as that descriptor and `report` the read end.
inline std::optional<pid_t> spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  std::optional<int> report_fd = std::nullopt, int* report = nullptr) {
    int pipe_fds[2] = {-1, -1};
    if (report_fd) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
        // Keep the write end away from the descriptor number the child is to see it under.
        int high = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 64);
        ::close(pipe_fds[1]);
        pipe_fds[1] = high;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (report_fd) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], *report_fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (report_fd) {
        ::close(pipe_fds[1]);
        if (rc != 0) {
            ::close(pipe_fds[0]);
        } else {
            *report = pipe_fds[0];
        }
    }
    if (rc != 0) return std::nullopt;
    return pid;
}

// Reads the first line the child writes on `fd` (closing it), waiting at most `timeout`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') {
            ::close(fd);
            return line;
        }
        line += c;
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace detail

// An Xvfb server on a display number it picks itself. It stays as it is when its last client
// leaves, as a desktop's server does, unless `resets` asks for Xvfb's default: a reset then, which
// leaves a client that connects meanwhile waiting for ever for the answer to its set-up.
class PrivateDisplay {
public:
    // Empty `name()` when Xvfb could not be started. `screen` is width x height x depth.
    explicit PrivateDisplay(const std::string& screen = "640x480x24", bool resets = false) {
        // Xlib writes to a server that went away raise SIGPIPE; the core ignores it process-wide,
        // and so does a test whose connections may outlive their server.
        platform::ignore_sigpipe();
        int report = -1;
        std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
        if (!resets) argv.emplace_back("-noreset");
        auto pid = detail::spawn(argv, {}, 3, &report);
        if (!pid) return;
        process_ = ChildProcess(*pid);
        auto number = detail::read_line(report, std::chrono::seconds(20));
        if (!number || number->empty()) {
            process_.stop();
            return;
        }
        name_ = ":" + *number;
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return process_.pid(); }
    // Ends the server (its clients lose their connections).
    void stop() { process_.stop(); }

private:
    ChildProcess process_;
    std::string name_;
};

// A session bus of its own.
class PrivateSessionBus {
public:
    // Empty `address()` when dbus-daemon could not be started.
    PrivateSessionBus() {
        int report = -1;
        auto pid = detail::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {}, 3,
                                 &report);
        if (!pid) return;
        process_ = ChildProcess(*pid);
        auto address = detail::read_line(report, std::chrono::seconds(20));
        if (!address || address->empty()) {
            process_.stop();
            return;
        }
        address_ = *address;
    }
    const std::string& address() const { return address_; }
    void stop() {
        process_.stop();
        address_.clear();
    }

private:
    ChildProcess process_;
    std::string address_;
};

// Runs a program to its end; its exit status, or -1 when it could not run or was killed.
inline int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    auto pid = detail::spawn(argv, env);
    if (!pid) return -1;
    int status = 0;
    if (::waitpid(*pid, &status, 0) != *pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets an environment variable for the life of this object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace velkora::testing
