/*
 * Builds a throwaway desktop for a test process and gives tests helpers to run, find and stop
 * programs. The process environment is the shared state: `start` points it at fresh folders, then
 * at a new X display, then at a new bus, so a child inherits what is set when it is spawned.
 * Programs report back over a pipe whose write end the parent closes right after the spawn, so a
 * reader gets end of file once the child's side is closed.
 */
#include "support/display_session.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velkora::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pointers borrow the strings of `argv`, so `argv` must outlive the result. The null at the
// end marks the length for the spawn call.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawns `argv` with `write_fd` left open in the child as the same number; other pipe ends close.
std::expected<pid_t, std::string> spawn_with_fd(const std::vector<std::string>& argv, int write_fd, int read_fd,
                                                bool stdout_to_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (read_fd >= 0) posix_spawn_file_actions_addclose(&actions, read_fd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_to_fd && write_fd >= 0) posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
    pid_t pid = -1;
    auto args = c_argv(argv);
    // posix_spawnp returns the error number instead of setting errno, so `error` itself goes to
    // strerror. `argv` must hold at least the program name.
    const int error = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

// Reads from `fd` until `enough` is satisfied, EOF, or the time is up.
std::string read_until(int fd, std::chrono::milliseconds timeout, bool (*enough)(const std::string&)) {
    std::string text;
    // The deadline is fixed once and `left` shrinks each round: with 20 s allowed and data after 3
    // s, the next poll waits at most 17 s. Text that came before a timeout is still returned, so
    // callers needing a full line test for it again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

bool has_line(const std::string& text) { return text.find('\n') != std::string::npos; }

void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // complete before the mode changes.
    std::ofstream(path) << content;
    fs::permissions(path, perms);
}

}  // namespace

std::expected<std::unique_ptr<DisplaySession>, std::string> DisplaySession::start(const std::string& screen) {
    // The session owns each resource as soon as it exists, so an early error return lets the
    // destructor stop the servers started so far and remove the folder.
    std::unique_ptr<DisplaySession> session(new DisplaySession);
    std::string pattern = (fs::temp_directory_path() / "velkora-shell-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::unexpected(std::string("cannot make a temporary folder"));
    session->root_ = pattern;
    const fs::path& root = session->root_;
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root / folder);
    fs::permissions(root / "runtime", fs::perms::owner_all);

    // The handler of web, mail and phone addresses: a recorder.
    const fs::path recorder = root / "record-url";
    // Appends one address per line, which is how `opened_urls` splits the file.
    write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + session->opened_urls_file().string() + "'\n",
               fs::perms::owner_all);
    write_file(root / "data" / "applications" / "velkora-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                   "x-scheme-handler/tel;\nNoDisplay=true\n");
    // The desktop entry offers the handler and this list makes it the default; they are found
    // through the XDG_DATA_HOME and XDG_CONFIG_HOME set below.
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : {"http", "https", "mailto", "tel"})
        defaults += std::string("x-scheme-handler/") + scheme + "=velkora-test-opener.desktop\n";
    write_file(root / "config" / "mimeapps.list", defaults);

    // These come before the spawns because a child gets its environment at that moment. setenv
    // must not race with other threads that read the environment.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Forcing x11 and dropping WAYLAND_DISPLAY keeps GTK off the desktop the tests were started
    // from. The inherited bus address goes for the same reason, until the new one is known.
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // Xvfb picks a free display number and writes it to the descriptor it is given.
    int xpipe[2];
    if (pipe(xpipe) != 0) return std::unexpected(std::string("pipe failed"));
    // Only the read end is close-on-exec: the write end must survive into Xvfb under the number
    // passed as -displayfd.
    fcntl(xpipe[0], F_SETFD, FD_CLOEXEC);
    auto xvfb = spawn_with_fd({"Xvfb", "-displayfd", std::to_string(xpipe[1]), "-screen", "0", screen,
                               "-nolisten", "tcp", "-noreset"},
                              xpipe[1], xpipe[0], false);
    // With this copy closed, an Xvfb that dies early ends the read at once instead of after 20 s.
    close(xpipe[1]);
    if (!xvfb) {
        close(xpipe[0]);
        return std::unexpected(xvfb.error());
    }
    session->xvfb_ = *xvfb;
    std::string number = read_until(xpipe[0], 20s, has_line);
    close(xpipe[0]);
    // The line feed proves the number is complete: "5\n" becomes display ":5", while a bare "5"
    // could be the start of "57".
    if (!has_line(number)) return std::unexpected(std::string("Xvfb did not report its display"));
    number.erase(number.find('\n'));
    session->display_ = ":" + number;
    setenv("DISPLAY", session->display_.c_str(), 1);

    int bpipe[2];
    if (pipe(bpipe) != 0) return std::unexpected(std::string("pipe failed"));
    fcntl(bpipe[0], F_SETFD, FD_CLOEXEC);
    // --nofork keeps the daemon under the pid returned here, so the destructor can signal and reap
    // it.
    auto bus = spawn_with_fd({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, bpipe[1],
                             bpipe[0], true);
    close(bpipe[1]);
    if (!bus) {
        close(bpipe[0]);
        return std::unexpected(bus.error());
    }
    session->bus_ = *bus;
    std::string address = read_until(bpipe[0], 20s, has_line);
    close(bpipe[0]);
    if (!has_line(address)) return std::unexpected(std::string("dbus-daemon did not report its address"));
    address.erase(address.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return session;
}

// The servers stop before their folder is removed. The error code overload keeps a failed removal
// from throwing out of the destructor.
DisplaySession::~DisplaySession() {
    if (bus_ > 0) stop_process(bus_);
    if (xvfb_ > 0) stop_process(xvfb_);
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

std::vector<std::string> DisplaySession::opened_urls() const {
    std::vector<std::string> urls;
    std::ifstream file(opened_urls_file());
    for (std::string line; std::getline(file, line);) urls.push_back(line);
    return urls;
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout) {
    int out[2];
    if (pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    auto pid = spawn_with_fd(argv, out[1], out[0], true);
    close(out[1]);
    if (!pid) {
        close(out[0]);
        return std::unexpected(pid.error());
    }
    ProcessResult result;
    result.output = read_until(out[0], timeout, [](const std::string&) { return false; });
    close(out[0]);
    int status = 0;
    // End of file can come before the exit, so the child gets 2 s more and is then stopped. The
    // longest case is `timeout`, these 2 s and the default 5 s grace before SIGKILL.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (waitpid(*pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            status = stop_process(*pid);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::expected<pid_t, std::string> spawn_process(const std::vector<std::string>& argv) {
    return spawn_with_fd(argv, -1, -1, false);
}

int stop_process(pid_t pid, std::chrono::milliseconds grace) {
    int status = 0;
    // A child that has already ended is reaped here without a signal. Once reaped, its pid may go
    // to another process, so it must not be passed in again.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

bool enter_private_network() {
    // unshare moves the calling thread only; threads and children created later inherit the
    // namespace, so this belongs before they start.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // Loopback starts out down in a new namespace. Reading the flags first keeps the others when
    // IFF_UP is added.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

DisplaySession* display_session = nullptr;

std::vector<pid_t> child_processes(pid_t parent, std::string_view name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string number, comm, state;
        pid_t ppid = 0;
        // stat begins with the pid, the name in parentheses, the state and the parent's pid. If
        // the process ended since the listing, the read fails, `comm` stays empty and nothing
        // matches. State Z is a process that ended but is not yet reaped.
        file >> number >> comm >> state >> ppid;
        if (ppid == parent && comm == "(" + std::string(name) + ")" && state != "Z") found.push_back(std::stoi(pid));
    }
    return found;
}

int running_processes_of(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    const fs::path network = fs::read_symlink("/proc/self/ns/net", ec);
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Checking `ec` matters when `program` does not exist: `wanted` is then empty, and an
        // unreadable exe link also gives an empty path, which would otherwise compare equal.
        if (fs::read_symlink(entry.path() / "exe", ec) != wanted || ec) continue;
        if (fs::read_symlink(entry.path() / "ns" / "net", ec) != network || ec) continue;
        std::ifstream file(entry.path() / "stat");
        std::string pid, comm, state;
        file >> pid >> comm >> state;
        if (state != "Z") ++count;
    }
    return count;
}

}  // namespace velkora::shell::testing
