#pragma once
// Start at login: an XDG autostart entry "com.velkora.desktop.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), shared by both shells, that starts the
// shell itself with "--autostart-silent". The entry counts as enabled when the file exists and the
// desktop has not turned it off (Hidden=true, or X-GNOME-Autostart-enabled=false).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::shell {

inline constexpr std::string_view autostart_entry_name = "com.velkora.desktop.desktop";

std::optional<std::filesystem::path> autostart_entry_path();

// The program path as one argument of an Exec line: double-quoted with `"`, `` ` ``, `$` and `\`
// escaped, `%` doubled, then with the Desktop Entry string escapes applied.
std::string desktop_exec_argument(std::string_view path);

// The entry's text for `target`.
std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& target);

// Never fails: anything unreadable counts as disabled.
bool read_autostart_state(const std::optional<std::filesystem::path>& entry = autostart_entry_path());

std::expected<void, std::string> enable_autostart(
    std::string_view product_name, std::optional<std::filesystem::path> shell_exe = std::nullopt,
    const std::optional<std::filesystem::path>& entry = autostart_entry_path());

std::expected<void, std::string> disable_autostart(const std::optional<std::filesystem::path>& entry = autostart_entry_path());

}  // namespace velkora::shell
