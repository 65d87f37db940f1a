#pragma once
// Start at login: an XDG autostart entry "com.velkora.desktop.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), shared by both shells, that starts the
// shell (or a "Launcher" program beside it, when there is one) with "--autostart-silent". The entry
// counts as enabled when the file exists and is not marked Hidden.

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

// The program the entry starts: "Launcher" beside `shell_exe` when it is a program, else `shell_exe`.
std::filesystem::path autostart_target(const std::filesystem::path& shell_exe);

// Never fails: anything unreadable counts as disabled.
bool read_autostart_state(const std::optional<std::filesystem::path>& entry = autostart_entry_path());

std::expected<void, std::string> enable_autostart(
    std::string_view product_name, std::optional<std::filesystem::path> shell_exe = std::nullopt,
    const std::optional<std::filesystem::path>& entry = autostart_entry_path());

std::expected<void, std::string> disable_autostart(const std::optional<std::filesystem::path>& entry = autostart_entry_path());

}  // namespace velkora::shell
