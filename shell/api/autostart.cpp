/*
 * Turns start at login on and off by writing or removing one desktop entry file, and tells whether
 * it is on by reading that file back. Nothing is kept in memory, so the file is the only state.
 * Enabling builds the whole text anew, with the program path quoted for the Exec line, and
 * replaces the file in one step. Without an entry path, reading answers disabled, disabling
 * succeeds and enabling fails.
 */
#include "api/autostart.hpp"

#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/known_folders.hpp"
#include "platform/program.hpp"

namespace velkora::shell {

std::optional<std::filesystem::path> autostart_entry_path() {
    auto config = platform::roaming_app_data_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / std::string(autostart_entry_name);
}

// Works in two passes, and their order matters: the second doubles the backslashes the first one
// added. So a$b ends as "a\\$b", a single backslash in the path ends as four, and 50% becomes
// 50%%.
std::string desktop_exec_argument(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string escapes of the file format come on top of the quoting rule.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& target) {
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += product_name;
    text += "\nExec=" + desktop_exec_argument(target.string()) + " --autostart-silent\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

bool read_autostart_state(const std::optional<std::filesystem::path>& entry) {
    if (!entry) return false;
    std::ifstream in(*entry);
    if (!in) return false;
    bool in_main_group = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Keys count only below the exact header [Desktop Entry]; any other header, such as one
        // for an action, ends that group.
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto trim = [](std::string text) {
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        // The first off switch found decides. The comparison is exact, so "True" does not count,
        // and a file with neither key, even an empty one, reads as enabled.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
    }
    return true;
}

std::expected<void, std::string> enable_autostart(std::string_view product_name,
                                                  std::optional<std::filesystem::path> shell_exe,
                                                  const std::optional<std::filesystem::path>& entry) {
    // Without a given program, the entry starts the one that is running now.
    if (!shell_exe) {
        auto own = platform::current_exe_path();
        if (!own) return std::unexpected("Cannot determine current frontend path: " + own.error());
        shell_exe = *own;
    }
    if (!entry) return std::unexpected(std::string("Failed to enable autostart: no configuration folder"));
    std::error_code error;
    // The folder may not exist yet on a new account; one that is already there is no error.
    std::filesystem::create_directories(entry->parent_path(), error);
    if (error) return std::unexpected("Failed to open autostart folder: " + platform::os_error_text(error.value()));
    auto written = platform::write_file_atomic(*entry, autostart_entry_text(product_name, *shell_exe));
    if (!written) return std::unexpected("Failed to enable autostart: " + platform::os_error_text(written.error().error_number));
    return {};
}

std::expected<void, std::string> disable_autostart(const std::optional<std::filesystem::path>& entry) {
    if (!entry) return {};
    std::error_code error;
    std::filesystem::remove(*entry, error);
    // An entry that is already gone is the wanted result, so disabling twice succeeds.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected("Failed to disable autostart: " + platform::os_error_text(error.value()));
    return {};
}

}  // namespace velkora::shell
