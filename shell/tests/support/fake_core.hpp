#pragma once
// Stand-ins for the processes a shell deals with: a fake `VelkoraCore` script beside a path of the
// shell, and a plain process standing in for a started core or for the shell itself.

#include <filesystem>
#include <string_view>

#include "platform/spawn.hpp"

namespace velkora::shell::testing {

// Writes `dir`/VelkoraCore: it records its pid in "pid" and its arguments one per line in "args"
// (both in `dir`), then runs `body` (sh). Returns `dir`/`shell_name`, the shell's path beside
// which the core is looked for.
std::filesystem::path write_fake_core(const std::filesystem::path& dir, std::string_view body,
                                      std::string_view shell_name = "velkora");

// Whether the fake core of `dir` has run and ended (reaped or not, it no longer exists).
bool fake_core_gone(const std::filesystem::path& dir);

// `sleep 60`, ended by the test.
platform::SpawnedChild start_stand_in_process();

}  // namespace velkora::shell::testing
