/*
 * Hands out paths fixed at compile time through macros, and reads a fixture by joining its
 * relative name onto the fixtures directory.
 */
#include "support/test_paths.hpp"

#include <stdexcept>

#include "support/core_process.hpp"

namespace velkora::test {

std::string fixtures_dir() { return VELKORA_TEST_FIXTURES; }

std::string read_fixture(std::string_view relative) {
    return read_file(std::filesystem::path(fixtures_dir()) / relative);
}

std::string native_fixture_path() { return VELKORA_NATIVE_FIXTURE; }

// Without the macro this still compiles and throws only when called.
std::filesystem::path core_binary() {
#ifdef VELKORA_CORE_BIN
    return VELKORA_CORE_BIN;
#else
    throw std::runtime_error("VelkoraCore is not part of this build");
#endif
}

}  // namespace velkora::test
