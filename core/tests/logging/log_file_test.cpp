/*
 * Exercises the size-limited log file in a real temporary folder: appending, rotation into
 * numbered backups, reopening and failures. The tests open a sink with a folder, a base name, a
 * size limit and a backup count, write lines through it, and judge the outcome by the names and
 * contents on disk. Most lines are 100 bytes and most limits 200, so the write that triggers a
 * rotation can be worked out by counting.
 */
#include "logging/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using velkora::logging::open_log_file;
using velkora::logging::write_log_line;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    // The random part of the name keeps simultaneous runs out of each other's folder.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velkora-logfile-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an
    // empty string.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// A 100-byte record: two of them fill a 200-byte file.
std::string record(int n) {
    std::string s = "record " + std::to_string(n) + " ";
    // The text is padded with dots to 99 bytes and the newline makes it 100; the number at the
    // front tells the records apart.
    s.resize(99, '.');
    return s + "\n";
}

}  // namespace

TEST_F(LogFileTest, ElevenRotationsKeepOnlyTenBackups) {
    auto sink = open_log_file(dir_ / "nested" / "deeper", "core", 200, 10);
    ASSERT_TRUE(sink);
    dir_ = dir_ / "nested" / "deeper";
    // Two records per file; the 23rd record causes the eleventh rotation.
    for (int i = 1; i <= 23; ++i) write_log_line(*sink, record(i), "core.log");

    std::vector<std::string> expected = {"core.log"};
    for (int i = 1; i <= 10; ++i) expected.push_back("core.log." + std::to_string(i));
    // Names sort as text, which puts core.log.10 before core.log.2, so the expected list needs the
    // same sort.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);

    // Rotations come before records 3, 5 and so on up to 23. Backup k then holds records 23-2k and
    // 24-2k: 21 and 22 for k=1, 3 and 4 for k=10.
    EXPECT_EQ(read(dir_ / "core.log"), record(23));
    EXPECT_EQ(read(dir_ / "core.log.1"), record(21) + record(22));  // newest backup
    EXPECT_EQ(read(dir_ / "core.log.10"), record(3) + record(4));   // oldest kept; 1 and 2 are gone
    EXPECT_EQ(sink->size(), 100u);
}

TEST_F(LogFileTest, NoBackupsDeletesTheFullFile) {
    auto sink = open_log_file(dir_, "all", 200, 0);
    ASSERT_TRUE(sink);
    // With no backups a rotation discards the full file: records 1 and 2 go before the third
    // write, 3 and 4 before the fifth.
    for (int i = 1; i <= 5; ++i) write_log_line(*sink, record(i), "all.log");
    EXPECT_EQ(files(), std::vector<std::string>{"all.log"});
    EXPECT_EQ(read(dir_ / "all.log"), record(5));
}

TEST_F(LogFileTest, OversizedFirstRecordIsWrittenWholeAndTheNextOneRotates) {
    auto sink = open_log_file(dir_, "core", 200, 10);
    ASSERT_TRUE(sink);
    // A record larger than the limit does not rotate an empty file and is not split. The next
    // write finds 500 bytes already there and rotates first, however short it is.
    const std::string big(500, 'x');
    write_log_line(*sink, big, "core.log");
    EXPECT_EQ(read(dir_ / "core.log"), big);
    write_log_line(*sink, "next\n", "core.log");
    EXPECT_EQ(read(dir_ / "core.log"), "next\n");
    EXPECT_EQ(read(dir_ / "core.log.1"), big);
}

TEST_F(LogFileTest, ExactFitDoesNotRotateAndZeroLimitNeverDoes) {
    {
        auto sink = open_log_file(dir_, "fit", 200, 10);
        // The last argument does not choose the file: these lines land in fit.log. It is the name
        // used in error messages.
        write_log_line(*sink, record(1), "core.log");
        write_log_line(*sink, record(2), "core.log");  // exactly 200: allowed
        EXPECT_FALSE(fs::exists(dir_ / "fit.log.1"));
        // One more byte would make 201, which is over the limit.
        write_log_line(*sink, "x", "core.log");
        EXPECT_TRUE(fs::exists(dir_ / "fit.log.1"));
    }
    {
        // A limit of 0 turns rotation off, so all ten records stay in one file of 1000 bytes.
        auto sink = open_log_file(dir_, "unlimited", 0, 10);
        for (int i = 0; i < 10; ++i) write_log_line(*sink, record(i), "core.log");
        EXPECT_EQ(fs::file_size(dir_ / "unlimited.log"), 1000u);
        EXPECT_FALSE(fs::exists(dir_ / "unlimited.log.1"));
    }
}

TEST_F(LogFileTest, ReopenedFileAppendsAndCountsWhatIsAlreadyThere) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the 150 bytes are on disk
    // before the sink opens the file.
    std::ofstream(dir_ / "core.log") << std::string(150, 'o');
    auto sink = open_log_file(dir_, "core", 200, 10);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->size(), 150u);
    write_log_line(*sink, record(1), "core.log");  // 250 > 200: rotates first
    EXPECT_EQ(read(dir_ / "core.log.1"), std::string(150, 'o'));
    EXPECT_EQ(read(dir_ / "core.log"), record(1));
}

TEST_F(LogFileTest, UnopenableFileIsReportedAndGivesNoSink) {
    fs::create_directories(dir_);
    // A regular file stands where the log folder should be, so the folder cannot be created.
    std::ofstream(dir_ / "blocker") << "a file where the folder should be";
    testing::internal::CaptureStderr();
    auto sink = open_log_file(dir_ / "blocker", "core", 200, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sink);
    // Searching backwards from position 0 makes this a prefix check; the system's own reason
    // follows the prefix.
    EXPECT_EQ(err.rfind("velkora-core logger failed to open log file 'core.log': ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST_F(LogFileTest, FailedReopenLosesTheRecordAndRecoversLater) {
    auto sink = open_log_file(dir_, "core", 200, 10);
    ASSERT_TRUE(sink);
    // Two records fill the file to exactly 200 bytes, which forces the third write to rotate.
    write_log_line(*sink, record(1), "core.log");
    write_log_line(*sink, record(2), "core.log");
    fs::remove_all(dir_);  // the rotation now has nowhere to reopen the file
    testing::internal::CaptureStderr();
    write_log_line(*sink, record(3), "core.log");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "velkora-core logger failed to write core.log: No such file or directory\n");

    fs::create_directories(dir_);
    // The same sink works again once the folder is back. The new file holds record 4 alone: record
    // 3 was reported as lost and is not kept for a later attempt.
    write_log_line(*sink, record(4), "core.log");
    EXPECT_EQ(read(dir_ / "core.log"), record(4));
    EXPECT_EQ(sink->size(), 100u);
}
