/*
 * Collects the system's name, version, kernel and machine from os-release and uname, and opens
 * folders for the user. The sources and the folder opener are passed in as parameters, so a caller
 * can substitute its own. A value that is missing or empty falls through to the next choice, so
 * get_system_info has no failure result. The two functions that open the shell's folders create
 * the folder first and then call the given opener.
 */
#include "api/system_info.hpp"

#include <gio/gio.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "platform/loopback_tcp.hpp"
#include "platform/spawn.hpp"

namespace velkora::shell {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips one matching pair of quotes. Text in single quotes is taken literally; in double quotes a
// backslash is dropped only before a double quote, backslash, dollar sign or backtick, so "a\$b"
// gives a$b while "a\nb" keeps its backslash. A value whose first and last characters do not match
// is returned whole.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size() && std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos)
                ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

// An empty value counts as missing, so that PRETTY_NAME="" still lets NAME be used.
std::optional<std::string> value_of(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; clearing the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        // A line without "=" or with nothing before it is skipped. When a key occurs twice, the
        // later line wins.
        if (equals == std::string_view::npos || equals == 0) continue;
        values[std::string(line.substr(0, equals))] = unquote(line.substr(equals + 1));
    }
    return values;
}

SystemInfo get_system_info(const SystemSources& sources) {
    std::map<std::string, std::string> release;
    // The first file that can be opened is used alone, even if it lacks some keys; the files are
    // not merged.
    for (const auto& path : sources.os_release) {
        if (auto text = read_text(path)) {
            release = parse_os_release(*text);
            break;
        }
    }
    std::optional<std::string> kernel = sources.kernel_release;
    std::optional<std::string> machine = sources.machine;
    // uname fills only the values the caller left unset. A caller's empty string counts as set
    // here and is dropped below, so it skips uname and leads straight to the later fallbacks.
    if (!kernel || !machine) {
        utsname names{};
        if (::uname(&names) == 0) {
            if (!kernel && names.release[0]) kernel = names.release;
            if (!machine && names.machine[0]) machine = names.machine;
        }
    }
    if (kernel && kernel->empty()) kernel.reset();
    if (machine && machine->empty()) machine.reset();
    SystemInfo info;
    info.os_platform = value_of(release, "PRETTY_NAME").or_else([&] { return value_of(release, "NAME"); }).value_or("Linux");
    info.os_version = value_of(release, "VERSION_ID").or_else([&] { return value_of(release, "VERSION"); }).value_or("unknown");
    info.os_build = kernel.or_else([&] { return value_of(release, "BUILD_ID"); }).value_or("unknown");
    info.arch = machine.value_or("x86_64");
    return info;
}

nlohmann::ordered_json system_info_json(const SystemInfo& info) {
    nlohmann::ordered_json record;
    record["osPlatform"] = info.os_platform;
    record["osVersion"] = info.os_version;
    record["osBuild"] = info.os_build;
    record["arch"] = info.arch;
    return record;
}

// Writes the path as a JSON string and reads it back, which undoes the quotes and escapes and
// leaves only the byte replacement. With the writer's default error handling, a file name that is
// not UTF-8 would throw instead.
std::string path_text(const std::filesystem::path& path) {
    // The JSON writer's replacement turns bytes that are not UTF-8 into U+FFFD.
    const std::string dumped = nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(dumped).get<std::string>();
}

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
    GError* error = nullptr;
    // Yields null for a relative path, among other failures; the launch is then skipped and
    // xdg-open is tried with the path as given.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (uri) {
        const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (launched) return {};
    }
    // The message is copied before the error is freed, because it is needed later if xdg-open
    // cannot be started either.
    std::string cause = error ? error->message : "no handler";
    g_clear_error(&error);
    platform::SpawnRequest request;
    request.program = "xdg-open";
    request.search_path = true;
    request.args = {folder.string()};
    if (auto started = platform::spawn_detached(request); !started)
        return std::unexpected("Failed to open directory: " + cause + "; xdg-open: " + started.error());
    return {};
}

std::expected<void, std::string> open_shell_config_dir(const std::filesystem::path& config_dir, const FolderOpener& open) {
    std::error_code error;
    // A folder that already exists is no error, so this can run on each call. The opener is
    // reached only once the folder is there.
    std::filesystem::create_directories(config_dir, error);
    if (error) return std::unexpected("Failed to create shell config dir: " + platform::os_error_text(error.value()));
    return open(config_dir);
}

std::expected<void, std::string> open_layouts_dir(const std::filesystem::path& config_dir, const FolderOpener& open) {
    const auto layouts = config_dir / "layouts";
    std::error_code error;
    // Creates the config folder too when it is missing, so open_shell_config_dir need not have run
    // before.
    std::filesystem::create_directories(layouts, error);
    if (error) return std::unexpected("Failed to create layouts dir: " + platform::os_error_text(error.value()));
    return open(layouts);
}

}  // namespace velkora::shell
