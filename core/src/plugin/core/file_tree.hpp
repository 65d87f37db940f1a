#pragma once
// The file-tree tools every install path uses: a plugin's ignore rules (".git/" followed by the
// lines of its `.velignore`), the copy that honours them, the plain recursive copy that merges a
// plugin's `data` folder into its data folder, and a removal that names the file in the way when
// the system refuses to delete.
//
// Both copies follow links to folders, but never into a folder they are already inside: such a
// link loop is skipped with a warning.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plugin/core/gitignore.hpp"

namespace velkora::plugin::core {

namespace fs = std::filesystem;

using IgnoreRules = GitignoreMatcher;

// Never fails: problems of the ignore file are warnings, and a file that cannot be read leaves the
// ".git/" rule alone.
IgnoreRules load_ignore_rules(const fs::path& plugin_dir);

// Copies `source` into `dest` (created with its parents), leaving out what the rules ignore
// (paths relative to `root`) and every folder whose name is one of `excluded_dirs`, at any depth.
// The first file-system error ends the copy; what was copied stays.
std::expected<void, std::string> copy_plugin_tree(const fs::path& root, const fs::path& source,
                                                  const fs::path& dest, const IgnoreRules& rules,
                                                  const std::vector<std::string>& excluded_dirs);

// Copies everything below `source` into `dest`, replacing files of the same name.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& dest);

// How a tree is removed; tests put a failing remover here.
using TreeRemover = std::function<std::error_code(const fs::path&)>;

// Removes `path` with everything below it; a path that does not exist is success. On failure:
// "Failed to <action>: <error> (path: <path>)", and, when the system refused for permission or
// busy reasons, " Occupied path: <entry>" naming the open entry found below the path.
std::expected<void, std::string> remove_dir_with_diagnostics(const fs::path& path, std::string_view action);
std::expected<void, std::string> remove_dir_with_diagnostics(const fs::path& path, std::string_view action,
                                                             const TreeRemover& remover);

// Whether some process holds the path open.
bool is_path_in_use(const fs::path& path, bool is_dir);

}  // namespace velkora::plugin::core
