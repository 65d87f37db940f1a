#pragma once
// Where the tests find the files of this checkout and of this build. The paths are compiled into
// one file only, so every other test file compiles to the same text in any checkout folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::test {

// core/tests/fixtures of this checkout.
std::string fixtures_dir();
// The whole text of a file under fixtures_dir(), named by its path there ("api/core.json").
std::string read_fixture(std::string_view relative);
// The Lua C module that native plugin states load in the tests.
std::string native_fixture_path();
// The VelkoraCore program of this build; throws when the build has none.
std::filesystem::path core_binary();

}  // namespace velkora::test
