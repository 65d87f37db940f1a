#include "util/source_path.hpp"

#include <source_location>

namespace velkora::util {

namespace {

// The compiler names every file of the project with the same prefix it used for this one.
std::string_view project_root_prefix() {
    static const std::string_view prefix = [] {
        constexpr std::string_view self_tail = "core/src/util/source_path.cpp";
        const std::string_view self = std::source_location::current().file_name();
        if (self.size() >= self_tail.size() && self.ends_with(self_tail))
            return self.substr(0, self.size() - self_tail.size());
        return std::string_view{};
    }();
    return prefix;
}

}  // namespace

std::string_view display_source_path(std::string_view compiled_path) {
    const std::string_view prefix = project_root_prefix();
    if (!prefix.empty() && compiled_path.starts_with(prefix)) compiled_path.remove_prefix(prefix.size());
    // A compiler cache may hand the compiler paths relative to the build folder, and files need
    // not all be compiled the same way: a relative path names the file from the project root.
    while (compiled_path.starts_with("../") || compiled_path.starts_with("./"))
        compiled_path.remove_prefix(compiled_path.starts_with("./") ? 2 : 3);
    return compiled_path;
}

}  // namespace velkora::util
