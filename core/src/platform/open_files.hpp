#pragma once
// Which files are held open. Linux lets open files be deleted, so this is only asked after a
// removal was refused (permission or busy errors), to name the file that is in the way: the
// descriptors of every process are read from /proc the way `fuser` does.

#include <filesystem>

namespace velkora::platform {

// True when some process (this one included) has `path` open through a descriptor, or, for a
// folder, uses it as its working directory. Processes whose tables cannot be read are skipped.
bool is_path_open(const std::filesystem::path& path, bool is_dir);

}  // namespace velkora::platform
