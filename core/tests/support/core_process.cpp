/*
 * Runs the core program as a child process for tests and gives them the files, folders and waits
 * they need around it. CoreUnderTest builds on ChildProcess: it starts the program with its
 * folders under one root, and the port is then parsed from a line the child prints. Standard
 * output comes through a pipe into a buffer shared by read_line() and read_rest(), while standard
 * error goes to a file. The waits poll or block up to a deadline and then hand back what they
 * have, or nothing, so the caller must check the result.
 */
#include "support/core_process.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "plugin/core/dirs.hpp"

extern char** environ;

namespace velkora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// create_directory() returns true just when it made the folder itself. A name that is already
// taken gives false, and the loop tries another random one, so two tests running at once never
// share a folder.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("velkora-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, not as an error. The polling helpers rely
// on this when the file does not exist yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path install_lua_plugin(const fs::path& config_dir, const std::string& id, const std::string& name,
                            const std::string& type, const std::string& script,
                            const std::vector<std::string>& permissions) {
    // The folder is named by the hash of the id, so an id may hold characters that do not fit in a
    // file name.
    const fs::path folder = config_dir / "plugins" / plugin::core::sha256_hex(id);
    fs::create_directories(folder);
    nlohmann::ordered_json manifest = {{"id", id},         {"version", "1.0.0"},  {"name", name},
                                       {"publisher", "Test"}, {"type", type},    {"language", "lua"},
                                       {"entry", "main.lua"}};
    // Without permissions the key is left out altogether instead of being written as an empty
    // list.
    if (!permissions.empty()) manifest["permissions"] = permissions;
    write_file(folder / "manifest.json", manifest.dump());
    write_file(folder / "main.lua", script);
    return folder;
}

// Waits for the file to exist and no more. When the content matters and may arrive later,
// wait_for_file_text() is the one to use.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(path);
}

std::string wait_for_file_text(const fs::path& path, const std::string& content, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string text = read_file(path);
    while (text != content && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = read_file(path);
    }
    // On a timeout this is the last text read, so a comparison in the test shows what the file
    // really held.
    return text;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // Replaces the whole mode: the owner may do everything, the group may read and run, others get
    // nothing. Without the execute bits the script could not be started by its path.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

namespace {

// This process's environment with HOME at `home` and the XDG configuration, data and cache
// folders inside it.
std::vector<std::string> environment_with_home(const fs::path& home) {
    // The "=" is part of each name, so that a variable such as "HOMEPAGE=x" is kept. The old
    // entries are dropped before the new ones are added, because with duplicates it is up to the
    // reader which one counts.
    static constexpr std::array<const char*, 4> replaced{"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(replaced.begin(), replaced.end(), [&](const char* name) { return text.starts_with(name); }))
            entries.emplace_back(text);
    }
    entries.push_back("HOME=" + home.string());
    entries.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    entries.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
    entries.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    return entries;
}

}  // namespace

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& stderr_file,
                           const fs::path& working_dir, const fs::path& home) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile. A stray copy of
    // the write end would hold back the end of file. The copy that becomes descriptor 1 in the
    // child does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so a relative `stderr_file` is opened from
    // the caller's folder, before this change of folder.
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `argv_text`, which must be complete before this loop
    // and must not change until the spawn. `env` and `env_text` below follow the same rule.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> env;
    if (!home.empty()) {
        std::error_code ignored;
        fs::create_directories(home, ignored);
        env_text = environment_with_home(home);
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
    }
    // posix_spawn() returns the error number itself and does not report through errno, so `rc`
    // goes into the message.
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), home.empty() ? environ : env.data());
    // The parent's write end is closed right after this, whether or not the spawn worked. While it
    // stayed open, reading would not reach the end of file even after the child had exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
    stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
    // A child that was not waited for is killed and then reaped, so that a failing test leaves
    // neither a running program nor a zombie behind.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// One step of reading into `pending_`. True means that another call may bring more, not that bytes
// arrived; false means that the deadline has passed or the stream is over.
bool ChildProcess::read_more(Clock::time_point until) {
    if (stdout_fd_ < 0) return false;
    // Rounds down to whole milliseconds, so a rest of 0.7 ms counts as no time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll also returns true. The caller calls again, and the check of
    // the time left above ends its loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(stdout_fd_);
        // Marks the stream as over, so later calls return false at once and the destructor does
        // not close the descriptor twice.
        stdout_fd_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // Looks in the buffer before reading, since one read may bring several lines: from
        // "a\nb\nc" this call returns "a" and the next "b". An unfinished "c" stays in the buffer
        // for a later call or for read_rest().
        if (auto lf = pending_.find('\n'); lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (!read_more(until)) return std::nullopt;
    }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (read_more(until)) {
    }
    // Returns the collected text and leaves the buffer empty. After a timeout this is just what
    // had come by then.
    return std::exchange(pending_, {});
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
    // A child can be reaped just once, so the result is kept and later calls answer from it.
    if (status_) return status_;
    const auto until = Clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A normal exit gives its own code, and a death by signal gives 128 plus the number,
            // as shells do: SIGKILL is 9, so it reads as 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::signal(int signal_number) {
    // Once the child is reaped, the system may give its pid to another process, which must not get
    // this signal.
    if (!status_) ::kill(pid_, signal_number);
}

namespace {
std::vector<std::string> core_args(const fs::path& root, std::vector<std::string> extra, bool with_dirs) {
    if (!with_dirs) return extra;
    std::vector<std::string> args{"--config-dir", (root / "config").string(), "--log-dir", (root / "logs").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
}  // namespace

// The child works in `root`, which must exist, as the change of folder would otherwise make the
// spawn fail. Its home lies in there too, so the user's own settings are not used.
CoreUnderTest::CoreUnderTest(const fs::path& root, std::vector<std::string> extra_args, bool with_dirs)
    : config_dir(root / "config"),
      log_dir(root / "logs"),
      stderr_file(root / "stderr.txt"),
      process(core_binary(), core_args(root, std::move(extra_args), with_dirs), root / "stderr.txt", root, root / "home") {}

// Nothing comes back both when no line arrives in time and when the line is not a valid port line.
// The line is consumed either way.
std::optional<std::uint16_t> CoreUnderTest::read_port(std::chrono::milliseconds deadline) {
    auto line = process.read_line(deadline);
    if (!line) return std::nullopt;
    return parse_core_port_line(*line);
}

std::string CoreUnderTest::stderr_text() const { return read_file(stderr_file); }
std::string CoreUnderTest::core_log() const { return read_file(log_dir / "core.log"); }

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Goes on behind each match, so matches do not overlap: "aa" is found once in "aaa". `what`
    // must not be empty, or the search would not move forward.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string CoreUnderTest::wait_for_log(const std::string& what, std::size_t count,
                                        std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::string log = core_log();
        // Counts over the whole log at each round, so matches from before the call count too. The
        // log is returned after a timeout as well, and the test has to check it.
        if (count_of(log, what) >= count || std::chrono::steady_clock::now() >= end) return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool enter_private_network() {
    // Moves the calling thread into a new network namespace; threads and processes it starts later
    // inherit it, but threads already running do not. Without the needed privilege this fails, and
    // the caller learns so from false.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The loopback device of a new namespace starts switched off. Its flags are read first, so
    // that adding IFF_UP leaves the others as they were.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

std::optional<std::uint16_t> parse_core_port_line(const std::string& line) {
    constexpr std::string_view prefix = "CORE_PORT=";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    const char* first = line.data() + prefix.size();
    const char* last = line.data() + line.size();
    // Refuses an empty number and a leading zero, so neither "0" nor "08080" passes as a port.
    if (first == last || *first == '0') return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(first, last, port);
    // 65536 does not fit the type and sets an error, while "8080 " stops before the blank and
    // leaves `end` short of `last`. Both are refused, so the digits must fill the rest of the
    // line.
    if (ec != std::errc{} || end != last) return std::nullopt;
    return port;
}

}  // namespace velkora::test
