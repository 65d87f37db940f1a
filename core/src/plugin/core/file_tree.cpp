/*
 * Copies and removes plugin folder trees and loads the ignore rules that steer a copy. Both public
 * copies set up a CopyWalk and pass through start_copy into copy_level, which calls itself for
 * each folder it enters and hands the first error back up. Removal runs a replaceable remover and,
 * if the system refuses, searches what is left of the tree for an entry held open.
 */
#include "plugin/core/file_tree.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/open_files.hpp"

namespace velkora::plugin::core {
namespace {

constexpr std::string_view kIgnoreTarget = "core_lib::plugin::core::velignore";
constexpr std::string_view kTreeTarget = "core_lib::plugin::core::file_tree";

std::string fs_error(const std::error_code& ec, const fs::path& path) {
    return fmt::format("{} (path: {})", ec.message(), path.string());
}

// State shared by all levels of one copy. The pointers refer to the caller's objects and are used
// only while the copy runs.
struct CopyWalk {
    const fs::path* root = nullptr;
    const IgnoreRules* rules = nullptr;  // null: copy everything
    // Read only when `rules` is set, so the two must be set together.
    const std::vector<std::string>* excluded = nullptr;
    // Used as a stack: it holds the chain of folders from the source down to the current one, not
    // every folder seen.
    std::vector<fs::path> open_dirs;  // canonical paths of the folders being copied
};

std::expected<void, std::string> copy_level(CopyWalk& walk, const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    // Made before the source is read, so empty folders are copied too, and a source that cannot be
    // opened still leaves `dest` behind.
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(fs_error(ec, dest));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(fs_error(ec, source));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        const fs::path target = dest / entry.filename();
        std::error_code type_ec;
        // A link whose target is missing is no folder, so it goes on to copy_file, which reports
        // the error.
        const bool is_dir = fs::is_directory(entry, type_ec);  // follows links
        if (is_dir) {
            if (walk.rules) {
                if (std::find(walk.excluded->begin(), walk.excluded->end(), name) != walk.excluded->end())
                    continue;
                // An ignored folder is not entered at all, so with "build/" and then
                // "!build/keep.txt" the file is still left out.
                if (walk.rules->is_ignored_path(entry, true)) continue;
            }
            const fs::path real = fs::canonical(entry, ec);
            if (ec) return std::unexpected(fs_error(ec, entry));
            // Only a folder that is still open is a loop. Two links side by side to one folder are
            // both copied, because the first was taken off the stack before the second is reached.
            if (std::find(walk.open_dirs.begin(), walk.open_dirs.end(), real) != walk.open_dirs.end()) {
                VLOG_WARN(kTreeTarget, "skipping folder link that loops back into the copied tree",
                          {{"dir", entry}, {"target", real}});
                continue;
            }
            walk.open_dirs.push_back(real);
            auto copied = copy_level(walk, entry, target);
            walk.open_dirs.pop_back();
            if (!copied) return copied;
        } else {
            if (walk.rules && walk.rules->is_ignored_path(entry, false)) continue;
            fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(fs_error(ec, entry));
        }
    }
    // A failed increment makes the iterator equal to the end, which would look like a finished
    // folder without this check.
    if (ec) return std::unexpected(fs_error(ec, source));
    return {};
}

// Puts the source itself on the stack; otherwise a link back to it would be copied one level deep
// before the loop was noticed.
std::expected<void, std::string> start_copy(CopyWalk& walk, const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    const fs::path real = fs::canonical(source, ec);
    if (!ec) walk.open_dirs.push_back(real);
    return copy_level(walk, source, dest);
}

std::error_code remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

// Comparing with std::errc also accepts system codes that map to these conditions.
bool is_refusal(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::device_or_resource_busy;
}

// Counts path elements, so "/a/b" gives 3; the root directory counts as one.
std::size_t depth_of(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// The entry below `root` that is held open, deepest files first, then folders; `root` itself when
// none is found.
fs::path find_occupied_entry(const fs::path& root) {
    std::vector<fs::path> files;
    std::vector<fs::path> dirs{root};
    std::vector<fs::path> pending{root};
    // Walks with an explicit stack. A folder that cannot be read is passed over, so the search
    // still covers the rest.
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // The status of the link itself is taken, so a link to a folder lands in `files` and
            // the search never leaves the tree.
            const fs::file_status st = it->symlink_status(type_ec);
            if (type_ec) continue;
            if (fs::is_directory(st)) {
                dirs.push_back(it->path());
                pending.push_back(it->path());
            } else {
                files.push_back(it->path());
            }
        }
    }
    const auto deepest_first = [](const fs::path& a, const fs::path& b) { return depth_of(a) > depth_of(b); };
    // Deeper entries come first so that the most exact path is named; entries of equal depth keep
    // the order in which they were found.
    std::stable_sort(files.begin(), files.end(), deepest_first);
    std::stable_sort(dirs.begin(), dirs.end(), deepest_first);
    for (const fs::path& f : files)
        if (is_path_in_use(f, false)) return f;
    for (const fs::path& d : dirs)
        if (is_path_in_use(d, true)) return d;
    return root;
}

}  // namespace

IgnoreRules load_ignore_rules(const fs::path& plugin_dir) {
    IgnoreRules rules(plugin_dir);
    // Added first because later patterns win: a "!.git/" line in the file can bring the folder
    // back.
    rules.add_line(".git/");
    const fs::path file = plugin_dir / ".velignore";
    std::error_code ec;
    // Having no ignore file is normal and gives no warning.
    if (!fs::is_regular_file(file, ec)) return rules;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Only the input stream is tested: writing an empty file's buffer sets the fail bit of `text`,
    // which is no error here.
    if (!in || in.bad()) {
        VLOG_WARN(kIgnoreTarget, "failed to parse .velignore",
                  {{"path", file}, {"err", fmt::format("failed to read {}", file.string())}});
        return rules;
    }
    // A line with a bad pattern is left out and reported, while the other lines still take effect.
    const std::vector<std::string> errors = rules.add_text(text.str());
    if (!errors.empty()) {
        std::string joined;
        for (const std::string& e : errors) {
            if (!joined.empty()) joined += "; ";
            joined += e;
        }
        VLOG_WARN(kIgnoreTarget, "failed to parse .velignore", {{"path", file}, {"err", joined}});
    }
    return rules;
}

std::expected<void, std::string> copy_plugin_tree(const fs::path& root, const fs::path& source,
                                                  const fs::path& dest, const IgnoreRules& rules,
                                                  const std::vector<std::string>& excluded_dirs) {
    CopyWalk walk{&root, &rules, &excluded_dirs, {}};
    return start_copy(walk, source, dest);
}

// Without rules nothing is left out, not even ".git".
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& dest) {
    CopyWalk walk;
    return start_copy(walk, source, dest);
}

std::expected<void, std::string> remove_dir_with_diagnostics(const fs::path& path, std::string_view action) {
    return remove_dir_with_diagnostics(path, action, remove_tree);
}

std::expected<void, std::string> remove_dir_with_diagnostics(const fs::path& path, std::string_view action,
                                                             const TreeRemover& remover) {
    std::error_code ec;
    // Asks about the link and not its target, so a link that points nowhere still counts as
    // existing and is removed.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return {};
    const std::error_code err = remover(path);
    if (!err) return {};
    std::string text = fmt::format("Failed to {}: {} (path: {})", action, err.message(), path.string());
    if (is_refusal(err)) {
        // `st` dates from before the removal. A single file is named only if it is open; for a
        // folder a path is always added, at least the folder itself.
        if (!fs::is_directory(st)) {
            if (is_path_in_use(path, false)) text += fmt::format(" Occupied path: {}", path.string());
        } else {
            text += fmt::format(" Occupied path: {}", find_occupied_entry(path).string());
        }
    }
    return std::unexpected(std::move(text));
}

bool is_path_in_use(const fs::path& path, bool is_dir) { return platform::is_path_open(path, is_dir); }

}  // namespace velkora::plugin::core
