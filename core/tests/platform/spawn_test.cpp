/*
 * Starts real child programs and checks what they inherit, that the caller does not wait for them,
 * that no zombie stays behind and which error texts failures give. The main test runs a shell
 * script that stops itself, reads its descriptors from /proc meanwhile, lets it go on with SIGCONT
 * and then reads the report it wrote into the scratch folder. The helpers poll /proc, so the tests
 * need Linux.
 */
#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.hpp"

namespace fs = std::filesystem;
namespace platform = velkora::platform;
using namespace std::chrono_literals;

namespace {

// The child stops itself first, so that the test can read its open descriptors as it got them
// (any later command of the shell opens descriptors of its own), then reports its argument
// vector, its working folder, its session and its ignored signals. The shell is only the
// test's probe.
constexpr const char* kProbe = R"sh(out=$1; shift
kill -STOP $$
for a in "$0" "$@"; do printf 'arg[%s]\n' "$a" >>"$out"; done
printf 'cwd %s\n' "$(pwd)" >>"$out"
printf 'session %s\n' "$(cut -d' ' -f6 /proc/$$/stat)" >>"$out"
grep SigIgn /proc/$$/status >>"$out"
echo done >>"$out"
)sh";

// A file that does not exist yet reads as an empty string, so a caller can poll for the report.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class Pred>
bool wait_until(Pred done, std::chrono::seconds limit = 20s) {
    // The steady clock keeps the limit true when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The state letter of a process ('T' when stopped), or 0 when it is gone.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the anchor: in "42 (a) b) T 1" the state is two characters after it.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 ? 0 : line[close + 2];
}

// "fd <n> <target>" for each open descriptor of the process, in descriptor order.
std::vector<std::string> open_descriptors(int pid) {
    std::vector<std::pair<int, std::string>> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // With the error code, a link that cannot be read is listed as "?" instead of throwing.
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        fds.emplace_back(std::stoi(entry.path().filename().string()), ec ? "?" : target.string());
    }
    // Folder order is unspecified; sorting by number also puts 2 before 10, which sorting by text
    // would not.
    std::sort(fds.begin(), fds.end());
    std::vector<std::string> out;
    for (const auto& [fd, target] : fds) out.push_back("fd " + std::to_string(fd) + " " + target);
    return out;
}

// A pid that is gone, not a zombie.
bool reaped(int pid) {
    const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream in(stat);
    if (!in) return true;
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    // A zombie still has its stat file, so 'Z' means not reaped. In the other cases the process
    // may have gone since the open, so the file is looked for once more; a process still running
    // gives false.
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z' ? !fs::exists(stat) : false;
}

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velkora-spawn-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "work");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(SpawnTest, ChildGetsExactlyItsArgumentsNullStdioAndNoInheritedDescriptor) {
    // An ignored signal stays ignored across exec, so without this line the check of SIGPIPE in
    // the child would prove nothing.
    platform::ignore_sigpipe();
    // Descriptors that a careless spawn would pass on: neither has close-on-exec.
    std::ofstream(dir_ / "leak") << "x";
    const int leaked_file = ::open((dir_ / "leak").c_str(), O_RDONLY);
    ASSERT_GE(leaked_file, 0);
    int leaked_pipe[2];
    ASSERT_EQ(::pipe(leaked_pipe), 0);

    const fs::path out = dir_ / "report.txt";
    // With -c, the shell takes the first argument after the script as $0 and the next as $1, which
    // the script shifts away as its report path. The rest must arrive untouched: the empty one
    // kept, "two words" in one piece, $HOME and * not expanded.
    const std::vector<std::string> args = {"-c", kProbe, "probe-name", out.string(), "two words", "", "--x=$HOME", "*"};
    auto pid = platform::spawn_detached({"/bin/sh", args, dir_ / "work"});
    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
    ASSERT_TRUE(pid.has_value()) << pid.error();

    // Wait for the stop before sending SIGCONT: sent earlier it would have no effect, and the
    // child would then stop for good.
    ASSERT_TRUE(wait_until([&] { return process_state(*pid) == 'T'; }));
    EXPECT_EQ(open_descriptors(*pid), (std::vector<std::string>{"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"}));
    ::kill(*pid, SIGCONT);

    // The script writes "done" last, so a report that ends with it is complete.
    ASSERT_TRUE(wait_until([&] { return read(out).ends_with("done\n"); }));
    std::istringstream report(read(out));
    std::vector<std::string> lines;
    for (std::string line; std::getline(report, line);) lines.push_back(line);

    const std::vector<std::string> expected = {
        "arg[probe-name]", "arg[two words]", "arg[]", "arg[--x=$HOME]", "arg[*]",
        "cwd " + (dir_ / "work").string(),
        "session " + std::to_string(*pid),
        "done",
    };
    // The ignored-signal mask: SIGPIPE, ignored here, must be back at its default in the child.
    std::uint64_t ignored = ~0ull;
    // The mask depends on the machine, so its line is taken out before the exact comparison.
    // Starting from all ones makes the checks below fail if the line is missing.
    std::erase_if(lines, [&](const std::string& l) {
        if (!l.starts_with("SigIgn:")) return false;
        ignored = std::stoull(l.substr(7), nullptr, 16);
        return true;
    });
    EXPECT_EQ(lines, expected);
    // Signal n is bit n - 1 of the mask: SIGPIPE, 13, is 1 << 12 = 0x1000.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << sig;
    EXPECT_TRUE(wait_until([&] { return reaped(*pid); })) << "child left as a zombie";
}

TEST_F(SpawnTest, ChildThatRunsOnIsNotWaitedFor) {
    const auto start = std::chrono::steady_clock::now();
    auto pid = platform::spawn_detached({"/bin/sleep", {"2"}, std::nullopt});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // The child sleeps for 2 s, so a spawn that waited for it could not return within 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(wait_until([&] { return reaped(*pid); }));
}

TEST_F(SpawnTest, FailuresAreErrorTexts) {
    std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
    struct Case {
        platform::SpawnRequest request;
        std::string error;
    };
    // The first three expect the system's text. A NUL byte would cut a C string short, "a\0b" to
    // "a", so it is refused; the explicit length 3 keeps it in the test's string.
    const Case cases[] = {
        {{dir_ / "missing", {}, std::nullopt}, "No such file or directory"},
        {{dir_ / "not-executable", {}, std::nullopt}, "Permission denied"},
        {{"/bin/true", {}, dir_ / "no-such-folder"}, "No such file or directory"},
        {{"", {}, std::nullopt}, "program path is empty"},
        {{"/bin/true", {std::string("a\0b", 3)}, std::nullopt}, "argument contains a NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = platform::spawn_detached(c.request);
        ASSERT_FALSE(r.has_value()) << c.request.program;
        EXPECT_EQ(r.error(), c.error) << c.request.program;
    }
}
