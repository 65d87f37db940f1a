/*
 * Lists the applications found below a root's proc folder and names them. Both list_processes and
 * process_name go through name_in, so they agree on what is left out and on which name is chosen.
 * name_in first judges the stat line and then tries three sources in turn, each of which answers
 * none when it is unreadable or empty. No state is kept between calls.
 */
#include "platform/process_list.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "platform/text_file.hpp"

namespace velkora::platform {

namespace {

namespace fs = std::filesystem;

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be digits that fit 32 bits; this keeps out proc's other entries, such as
    // "self" or "meminfo".
    if (ec != std::errc{} || end != name.data() + name.size() || name.empty()) return std::nullopt;
    return pid;
}

// Whether the stat line belongs to a process that is an application: not a kernel thread, not
// ended. The command name in parentheses may hold any byte, so the fields are taken after the
// last ')': state, ppid, pgrp, session, tty_nr, tpgid, flags, ...
bool is_application(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stat.substr(close + 1);
    std::string_view fields[7];
    for (auto& field : fields) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return false;
        rest = rest.substr(begin);
        const auto end = rest.find(' ');
        // For the last field on the line `end` is npos and the field takes all that is left;
        // `rest` then becomes empty, and a further field would fail the check above.
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
    unsigned long flags = 0;
    const auto [end, ec] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), flags);
    // Flags that cannot be read in full count as no application, like a line with too few fields.
    if (ec != std::errc{} || end != fields[6].data() + fields[6].size()) return false;
    return (flags & kKernelThreadFlag) == 0;
}

std::optional<std::string> executable_name(const fs::path& dir) {
    std::error_code ec;
    // Reading this link can be refused for another user's process; the caller then falls back to
    // the command name.
    const fs::path target = fs::read_symlink(dir / "exe", ec);
    if (ec) return std::nullopt;
    std::string name = target.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // The mark is part of the link's text: "/opt/tool (deleted)" has the file name "tool
    // (deleted)", which is cut to "tool".
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> command_name(const fs::path& dir) {
    auto comm = read_file_bytes(dir / "comm");
    if (!comm) return std::nullopt;
    if (comm->ends_with('\n')) comm->pop_back();
    if (comm->empty()) return std::nullopt;
    return std::move(*comm);
}

std::optional<std::string> first_argument(const fs::path& dir) {
    auto cmdline = read_file_bytes(dir / "cmdline");
    if (!cmdline) return std::nullopt;
    // Without a zero byte find gives npos, and the whole text is taken.
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (first.empty()) return std::nullopt;
    return first;
}

std::optional<std::string> name_in(const fs::path& dir) {
    const auto stat = read_file_bytes(dir / "stat");
    // The stat line comes first because a kernel thread also has a command name and would
    // otherwise be listed by it.
    if (!stat || !is_application(*stat)) return std::nullopt;
    if (auto name = executable_name(dir)) return name;
    if (auto name = command_name(dir)) return name;
    return first_argument(dir);
}

}  // namespace

std::vector<ProcessEntry> list_processes(const fs::path& root) {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    // An error while stepping ends the walk, and the entries gathered so far are returned.
    for (fs::directory_iterator it(root / "proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = pid_of(it->path().filename().native());
        if (!pid) continue;
        if (auto name = name_in(it->path())) out.push_back({*pid, std::move(*name)});
    }
    return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> process_name(const fs::path& root, std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return name_in(root / "proc" / std::to_string(pid));
}

}  // namespace velkora::platform
