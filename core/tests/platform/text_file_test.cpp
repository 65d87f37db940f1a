/*
 * Checks that a file comes back whole, that invalid UTF-8 fails the text reader but not the byte
 * reader, and that a missing file and a folder give the system's text.
 */
#include "platform/text_file.hpp"

#include <gtest/gtest.h>

#include "support/core_process.hpp"

namespace velkora::platform {
namespace {

TEST(TextFile, ReadsWholeFilesAndNamesEveryFailure) {
    test::TempDir tmp;
    const auto text = tmp.path() / "text.json";
    const auto latin1 = tmp.path() / "latin1.txt";
    const std::string content = std::string("{\"a\":\"\xC3\xA9\"}\n") + std::string(40000, ' ');
    test::write_file(text, content);
    // In UTF-8, 0xE9 starts a three-byte character, and here the file ends after it.
    test::write_file(latin1, "caf\xE9");

    EXPECT_EQ(read_utf8_file(text).value(), content);  // more than one buffer
    EXPECT_EQ(read_utf8_file(latin1).error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file_bytes(latin1).value(), "caf\xE9");
    EXPECT_EQ(read_utf8_file(tmp.path() / "missing").error(), "No such file or directory");
    EXPECT_EQ(read_utf8_file(tmp.path()).error(), "Is a directory");
}

}  // namespace
}  // namespace velkora::platform
