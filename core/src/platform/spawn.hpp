#pragma once
// Starting another program without waiting for it: an argument vector (never a shell), standard
// input, output and error on /dev/null, no descriptor of this process inherited, signals at
// their defaults, in a session of its own. The child is reaped in the background when it ends,
// so it never stays behind as a zombie.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

struct SpawnRequest {
    std::filesystem::path program;                     // run as given; no search of PATH
    std::vector<std::string> args;                     // after the program itself (argv[0])
    std::optional<std::filesystem::path> working_dir;  // none: this process's working folder
};

// The new process's id, or the error text.
std::expected<int, std::string> spawn_detached(const SpawnRequest& request);

}  // namespace velkora::platform
