/*
 * Answers questions about processes and threads by reading the text files under /proc afresh on
 * each call. A process can vanish between being listed and being read; its files then read as
 * empty text, which process_state reports as 0 and the callers take as ended. The state letters Z
 * (zombie) and X (dead) count as ended too, although such a process still has its /proc entry.
 */
#include "support/processes.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/eventually.hpp"

namespace velkora::test {

namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state letter of /proc/<pid>/stat; 0 when it cannot be read.
char process_state(const fs::path& proc) {
    const std::string stat = file_text(proc / "stat");
    // The name in parentheses may itself contain `)` or spaces, so the last `)` marks its end: in
    // `42 (a) b) S 1` the state S stands two places after it.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

std::vector<pid_t> live_processes(const std::string& command) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = file_text(entry.path() / "cmdline");
        // The arguments `sleep` and `5` each end in a zero byte; dropping the last one and turning
        // the other into a space gives `sleep 5`. An argument with a space in it looks the same as
        // two arguments.
        if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline != command) continue;
        const char state = process_state(entry.path());
        // The state is read after the command line matched, so a process that ended in between is
        // left out.
        if (state != 0 && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool process_ends(pid_t pid, std::chrono::milliseconds deadline) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    return eventually(
        [&] {
            const char state = process_state(proc);
            return state == 0 || state == 'Z' || state == 'X';
        },
        deadline);
}

bool is_unreaped_child(pid_t pid) {
    const std::string stat = file_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    // Both fields must parse: after the name, ` Z 100` gives state Z and parent 100, and the
    // parent must be the calling process.
    return std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' &&
           parent == static_cast<long>(::getpid());
}

std::size_t threads_named(pid_t pid, const std::string& name) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string comm = file_text(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // The system cuts a longer name, so the wanted one is cut alike: `velkora-audio-capture`
        // is compared as `velkora-audio-c`. Names that share their first 15 bytes are counted
        // together.
        if (comm == name.substr(0, 15)) ++count;
    }
    return count;
}

}  // namespace velkora::test
