// A plugin's ignore file (.velignore, gitignore rules) and the paths it is asked about. The input
// is the file's text, a NUL byte, then one path per line (a path that ends with "/" is asked
// about as a folder).
#include "plugin/core/gitignore.hpp"
#include "support.hpp"

using namespace velkora;
using plugin::core::GitignoreMatcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [file, paths] = fuzz::split_once(fuzz::text_of(data, size), '\0');

    GitignoreMatcher whole("/plugin");
    const std::vector<std::string> errors = whole.add_text(file);
    // The same lines one by one give the same rules.
    GitignoreMatcher by_line("/plugin");
    std::size_t refused = 0;
    for (std::string_view rest = file; !rest.empty();) {
        auto [line, after] = fuzz::split_once(rest, '\n');
        rest = after;
        if (by_line.add_line(line)) ++refused;
    }
    fuzz::require(refused == errors.size(), "the lines of a file are taken differently one by one");

    for (std::string_view rest = paths; !rest.empty();) {
        auto [path, after] = fuzz::split_once(rest, '\n');
        rest = after;
        const bool is_dir = path.ends_with('/');
        if (is_dir) path.remove_suffix(1);
        const bool ignored = whole.is_ignored(path, is_dir);
        fuzz::require(ignored == by_line.is_ignored(path, is_dir), "two matchers of the same lines disagree",
                      std::string(path));
        (void)whole.is_ignored_path(std::filesystem::path("/plugin") / path, is_dir);
        (void)plugin::core::wildmatch(file.substr(0, 256), path, true);
        (void)plugin::core::wildmatch(file.substr(0, 256), path, false);
    }
    return 0;
}
