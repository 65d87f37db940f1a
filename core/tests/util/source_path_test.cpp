/*
 * Gives display_source_path file names as a compiler may record them and expects project files to
 * start at the project root, with a system header left as it is.
 */
#include "util/source_path.hpp"

#include <source_location>

#include <gtest/gtest.h>

namespace velkora::util {
namespace {

TEST(SourcePath, NamesFilesFromTheProjectRootWhateverPathTheCompilerSaw) {
    // This name depends on how the build passed the file to the compiler.
    const std::string_view self = std::source_location::current().file_name();
    const std::pair<std::string, std::string_view> cases[] = {
        {std::string(self), "core/tests/util/source_path_test.cpp"},
        {"../../core/src/server/ws_server.cpp", "core/src/server/ws_server.cpp"},
        {"./core/src/json/reader.cpp", "core/src/json/reader.cpp"},
        {"/usr/include/c++/12/bits/std_thread.h", "/usr/include/c++/12/bits/std_thread.h"},
    };
    for (const auto& [compiled, shown] : cases) EXPECT_EQ(display_source_path(compiled), shown) << compiled;
}

}  // namespace
}  // namespace velkora::util
