/*
 * Builds the folder paths of plugins below a base directory, lists the roots to scan, and turns
 * path texts named inside a plugin into file paths. Install and data folders take their name from
 * sha256_hex, so characters of an id that a file system would refuse do not reach the path. A path
 * text goes through split_plugin_path, then the checks of resolve_plugin_path, then
 * join_components; resolve_confined_plugin_path adds a comparison with links resolved. No state is
 * kept between calls.
 */
#include "plugin/core/dirs.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/program.hpp"
#include "util/text.hpp"

namespace velkora::plugin::core {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Looks at two characters only and not at what follows, so "C:foo" has a drive at 0. A caller that
// needs a whole "C:" component must check the next character itself.
bool drive_at(std::string_view t, std::size_t pos) {
    return pos + 1 < t.size() && is_ascii_letter(t[pos]) && t[pos + 1] == ':';
}

// `a` and `b` name the same folder when their components are equal (a trailing separator or
// "." does not count).
bool same_dir(const fs::path& a, const fs::path& b) {
    // lexically_normal turns "x/plugins/." into "x/plugins/", which has no file name; parent_path
    // then gives "x/plugins". The comparison is by text alone, so a link and its target count as
    // different folders.
    auto norm = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    return norm(a) == norm(b);
}

// The error_code overload keeps fs::exists from throwing; a folder that cannot be queried counts
// as absent.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string_view plugin_source_mode_name(PluginSourceMode mode) {
    return mode == PluginSourceMode::All ? "All" : "BundledOnly";
}

PluginDirs plugin_base_dirs(const fs::path& base) {
    auto [import_plugin, import_plugin_dev] = plugin_import_dirs(base);
    return PluginDirs{base / "plugins", base / "data", std::move(import_plugin),
                      std::move(import_plugin_dev)};
}

std::pair<fs::path, fs::path> plugin_import_dirs(const fs::path& base) {
    return {base / "import" / "plugin", base / "import" / "plugin-dev"};
}

// The result is a folder name, so its length and digits must stay as they are: a change would
// point known ids at other folders, and is_hashed_dir_name accepts just this form.
std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    for (std::size_t i = 0; i < 8; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

bool is_hashed_dir_name(std::string_view name) {
    if (name.size() != 16) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path plugin_install_dir(const fs::path& base, std::string_view plugin_id) {
    return base / "plugins" / sha256_hex(plugin_id);
}

fs::path plugin_data_dir(const fs::path& base, std::string_view plugin_id) {
    return base / "data" / sha256_hex(plugin_id);
}

std::optional<fs::path> builtin_plugins_dir() {
    const auto exe = platform::current_exe_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / "plugins";
}

std::vector<PluginRoot> plugin_roots(const fs::path& base, PluginSourceMode mode) {
    return plugin_roots(base, mode, builtin_plugins_dir());
}

std::vector<PluginRoot> plugin_roots(const fs::path& base, PluginSourceMode mode,
                                     const std::optional<fs::path>& builtin_dir) {
    std::vector<PluginRoot> roots;
    const bool builtin_exists = builtin_dir && exists_quietly(*builtin_dir);
    // Without an existing built-in folder this mode yields an empty list; the user root is not
    // used instead.
    if (mode == PluginSourceMode::BundledOnly) {
        if (builtin_exists) roots.push_back(PluginRoot{*builtin_dir, 1, true});
        return roots;
    }
    // Listed without asking whether it exists, so a caller must cope with a missing folder.
    const fs::path user_root = base / "plugins";
    roots.push_back(PluginRoot{user_root, 1, false});
    // When the base directory is the program's own folder, both roots are the same; it is then
    // listed once, as the user root with built_in false.
    if (builtin_exists && !same_dir(*builtin_dir, user_root))
        roots.push_back(PluginRoot{*builtin_dir, 1, true});
    return roots;
}

// Walks once from left to right with `pos`, first over a prefix and then over the components.
// These are views into `t`, so the text must outlive the result. For "\\?\C:\a" the prefix ends
// after "C:", has_root is set by the next separator, and the one component is "a".
SplitPath split_plugin_path(std::string_view t) {
    SplitPath out;
    std::size_t pos = 0;
    const auto skip_component = [&] {
        while (pos < t.size() && !is_sep(t[pos])) ++pos;
    };
    const auto skip_sep = [&] {
        if (pos < t.size() && is_sep(t[pos])) ++pos;
    };
    if (t.size() >= 2 && is_sep(t[0]) && is_sep(t[1])) {
        out.has_prefix = true;
        pos = 2;
        // The "?" or "." must be a whole component; in "\\?x\share" it merely begins a server
        // name.
        if (pos < t.size() && (t[pos] == '?' || t[pos] == '.') &&
            (pos + 1 == t.size() || is_sep(t[pos + 1]))) {
            const bool verbatim = t[pos] == '?';
            ++pos;
            skip_sep();
            // substr cannot throw here, because `pos` is at most t.size().
            if (verbatim && t.substr(pos, 3) == "UNC" && (pos + 3 == t.size() || is_sep(t[pos + 3]))) {
                pos += 3;  // \\?\UNC\server\share
                skip_sep();
                skip_component();
                skip_sep();
                skip_component();
            } else if (verbatim && drive_at(t, pos) && (pos + 2 == t.size() || is_sep(t[pos + 2]))) {
                pos += 2;  // \\?\C:
            } else {
                skip_component();  // \\?\name or \\.\device
            }
        } else {
            skip_component();  // \\server\share
            skip_sep();
            skip_component();
        }
    } else if (drive_at(t, 0)) {
        out.has_prefix = true;
        pos = 2;
    }
    // Reached with `pos` just after the prefix, or at 0 without one: "C:\a" has a root, while
    // "C:a" has a prefix but no root.
    if (pos < t.size() && is_sep(t[pos])) out.has_root = true;
    while (pos < t.size()) {
        while (pos < t.size() && is_sep(t[pos])) ++pos;
        const std::size_t start = pos;
        skip_component();
        if (pos > start) out.components.push_back(t.substr(start, pos - start));
    }
    return out;
}

// The parts are joined as text because operator/ on Windows would let a later part such as "D:"
// replace all that came before it. An empty list gives an empty path.
fs::path join_components(const std::vector<std::string_view>& components) {
    std::string joined;
    for (std::string_view c : components) {
        if (!joined.empty()) joined.push_back('/');
        joined.append(c);
    }
    return fs::path(joined);
}

std::expected<fs::path, std::string> resolve_plugin_path(const fs::path& plugin_dir,
                                                         std::string_view relative,
                                                         std::string_view label) {
    const std::string_view trimmed = util::trim_unicode_whitespace(relative);
    if (trimmed.empty()) return std::unexpected(fmt::format("{} path cannot be empty", label));
    const auto must_stay_relative = [&] {
        return std::unexpected(fmt::format(
            "{} path '{}' must stay relative to the plugin directory", label, trimmed));
    };
    // A NUL would cut the path short at the operating system; refuse it like an absolute path.
    if (trimmed.find('\0') != std::string_view::npos) return must_stay_relative();
    const SplitPath split = split_plugin_path(trimmed);
    // A prefix is refused even without a root: on Windows "C:a" is relative to the current folder
    // of that drive, not to the plugin.
    if (split.has_prefix || split.has_root) return must_stay_relative();
    // Any ".." is refused, even in "a/../b", which would stay inside; a name such as "..." passes.
    for (std::string_view c : split.components)
        if (c == "..")
            return std::unexpected(fmt::format(
                "{} path '{}' cannot escape the plugin directory", label, trimmed));
    if (split.components.empty()) return plugin_dir;
    return plugin_dir / join_components(split.components);
}

std::expected<fs::path, std::string> resolve_confined_plugin_path(const fs::path& plugin_dir,
                                                                  std::string_view relative,
                                                                  std::string_view label) {
    auto resolved = resolve_plugin_path(plugin_dir, relative, label);
    if (!resolved) return resolved;
    std::error_code ec;
    // Both sides are resolved, so a plugin folder that is itself reached through a link still
    // compares equal. weakly_canonical resolves the existing part and accepts a missing rest.
    const fs::path root = fs::weakly_canonical(plugin_dir, ec);
    fs::path real;
    if (!ec) real = fs::weakly_canonical(*resolved, ec);
    const auto escaped = [&] {
        return std::unexpected(fmt::format("{} path '{}' cannot escape the plugin directory", label,
                                           util::trim_unicode_whitespace(relative)));
    };
    // A path that cannot be resolved cannot be shown to lie inside, so it gets the same refusal.
    if (ec) return escaped();
    auto inside = root.begin();
    // Compares whole elements, not characters: with root "/p/ab", the path "/p/abc/x" is refused
    // although its text begins the same.
    for (auto part = real.begin(); inside != root.end(); ++inside, ++part) {
        // A trailing empty element (a folder path ending in a separator) is no part of the path.
        if (inside->empty() && std::next(inside) == root.end()) break;
        if (part == real.end() || *part != *inside) return escaped();
    }
    // The caller gets the path as resolve_plugin_path built it, not the one with links resolved.
    return resolved;
}

}  // namespace velkora::plugin::core
