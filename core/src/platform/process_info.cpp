/*
 * Reads process figures out of proc's text files. running_process_names walks the numbered folders
 * and gathers names, skipping a process whose files have gone. sample_own_process reads four files
 * first and then combines them, giving up as a whole when a needed figure is missing, so a sample
 * is never half filled. Both rest on the small parsers at the top, which return views into the
 * text they are given; that text must outlive them. machine_info stands apart and asks uname.
 */
#include "platform/process_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "platform/text_file.hpp"

namespace velkora::platform {
namespace fs = std::filesystem;
namespace {

// Reads the leading digits and ignores what follows them, so "12ab" gives 12; a caller that needs
// the whole text to be a number must check that itself. Text without a leading digit, or a value
// beyond 64 bits, gives none.
std::optional<std::uint64_t> to_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A "Key:   value kB" line of a status file, in bytes.
std::optional<std::uint64_t> status_bytes(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        // For a last line without a newline `end` is the size, so this steps past it and ends the
        // loop.
        at = end + 1;
        // The colon must follow the key directly, or a longer key that starts with the same
        // letters would match too.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        const auto parts = words(line.substr(key.size() + 1));
        if (parts.empty()) return std::nullopt;
        const auto value = to_unsigned(parts[0]);
        if (!value) return std::nullopt;
        // "VmRSS:  2048 kB" splits into "2048" and "kB" and gives 2048 * 1024 = 2097152; a value
        // without the unit is returned as it stands.
        return parts.size() > 1 && parts[1] == "kB" ? *value * 1024 : *value;
    }
    return std::nullopt;
}

// The last segment of a program path, separated by "/" or "\" (programs run through Wine).
std::string_view program_file_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> running_process_names(const fs::path& proc_root) {
    std::vector<std::pair<std::uint64_t, fs::path>> processes;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Turning the number back into text rejects names such as "12ab" or "007", which
        // to_unsigned alone would accept.
        if (auto pid = to_unsigned(name); pid && std::to_string(*pid) == name) processes.emplace_back(*pid, it->path());
    }
    // Folder order is unspecified; the pairs compare by the number first, so 9 comes before 10,
    // which sorting by text would reverse.
    std::sort(processes.begin(), processes.end());
    std::vector<std::string> names;
    for (const auto& [pid, dir] : processes) {
        auto comm = read_file_bytes(dir / "comm");
        if (!comm) continue;  // gone
        std::string short_name = std::move(*comm);
        if (!short_name.empty() && short_name.back() == '\n') short_name.pop_back();
        names.push_back(short_name);
        if (auto cmdline = read_file_bytes(dir / "cmdline"); cmdline && !cmdline->empty()) {
            // The arguments are separated by zero bytes, so reading the text as a C string stops
            // after the first one.
            const std::string_view argv0(cmdline->c_str());
            const std::string_view program = program_file_name(argv0);
            // The kernel cuts its short name to 15 characters, so a long program name is listed a
            // second time in full.
            if (!program.empty() && program != short_name) names.emplace_back(program);
        }
    }
    return names;
}

std::optional<ProcessSample> sample_own_process(const fs::path& proc_root) {
    const auto stat = read_file_bytes(proc_root / "self" / "stat");
    const auto status = read_file_bytes(proc_root / "self" / "status");
    const auto system = read_file_bytes(proc_root / "stat");
    const auto uptime = read_file_bytes(proc_root / "uptime");
    if (!stat || !status || !system || !uptime) return std::nullopt;

    // The fields after the command name, which is in parentheses and may hold anything.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = words(std::string_view(*stat).substr(close + 1));
    // fields[0] is the state (field 3): utime is field 14, stime 15, starttime 22.
    if (fields.size() < 20) return std::nullopt;
    // With the process id and the name cut off, field n sits at index n - 3: 14 - 3 = 11, 15 - 3 =
    // 12 and 22 - 3 = 19. The last of these is why at least 20 fields are required.
    const auto utime = to_unsigned(fields[11]);
    const auto stime = to_unsigned(fields[12]);
    const auto start_ticks = to_unsigned(fields[19]);
    if (!utime || !stime || !start_ticks) return std::nullopt;

    ProcessSample sample;
    sample.process_ticks = *utime + *stime;
    bool have_total = false;
    std::istringstream lines(*system);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("cpu")) continue;
        // The line "cpu " with a space sums up all processors; "cpu0", "cpu1" and so on stand for
        // one each and are counted below.
        if (line.starts_with("cpu ")) {
            const auto parts = words(line);
            // user nice system idle iowait irq softirq steal; guest time is inside user.
            for (std::size_t i = 1; i < parts.size() && i <= 8; ++i)
                if (auto v = to_unsigned(parts[i])) sample.system_ticks += *v;
            have_total = true;
        } else {
            ++sample.logical_processors;
        }
    }
    const auto rss = status_bytes(*status, "VmRSS");
    const auto data = status_bytes(*status, "VmData");
    const auto up = words(*uptime);
    if (!have_total || !rss || !data || up.empty()) return std::nullopt;
    sample.resident_bytes = *rss;
    sample.private_data_bytes = *data;

    const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
    double uptime_secs = 0;
    const auto [end, ec] = std::from_chars(up[0].data(), up[0].data() + up[0].size(), uptime_secs);
    if (ec != std::errc{} || end == up[0].data() || ticks_per_sec <= 0) return std::nullopt;
    const double started = static_cast<double>(*start_ticks) / static_cast<double>(ticks_per_sec);
    // The start is given in ticks after boot: 50000 ticks at 100 a second is 500 s, and with an
    // uptime of 620.75 s the result is 120. A start at or after the uptime gives 0, as a negative
    // difference must not be cast to unsigned.
    sample.runtime_secs = uptime_secs > started ? static_cast<std::uint64_t>(std::floor(uptime_secs - started)) : 0;
    return sample;
}

MachineInfo machine_info() {
    struct utsname names {};
    if (::uname(&names) != 0) return MachineInfo{"Linux", "unknown", "unknown"};
    return MachineInfo{names.sysname, names.release, names.machine};
}

}  // namespace velkora::platform
