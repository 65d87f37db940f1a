#pragma once
// Folders that only this user may enter, made so that nothing already there is reused.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::platform {

// Creates a new folder in `parent` whose name is `prefix` followed by six random characters,
// with mode 0700; fails rather than reuse anything that exists (mkdtemp). The error is the
// system's text.
std::expected<std::filesystem::path, std::string> make_private_dir(const std::filesystem::path& parent,
                                                                   std::string_view prefix);

}  // namespace velkora::platform
