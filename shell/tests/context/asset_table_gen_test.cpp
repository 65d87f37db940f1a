// The asset-table generator, run as the build runs it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The build passes the path of the built program, so these tests see only its exit status, its
// standard error and the files it leaves.
const fs::path generator = VELKORA_ASSET_TABLE_GEN;

// A folder for one test, removed with the object. Pass it by reference: a copy would hold the same
// path and delete the folder when it went out of scope.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("velkora-asset-gen-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing; an exception out of
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes the missing parent folders first, since opening a file does not create them. The stream is
// a temporary, so the content is flushed and the file closed before the function returns and a
// generator can read it.
void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// Gives an empty string for a file that cannot be opened, so a caller that needs the file to exist
// has to check that separately.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes one shell word of any argument. Within single quotes only the quote itself is special: it
// closes the string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct GeneratorRun {
    int status;
    std::string error;  // standard error
};

// Runs the generator through the shell and waits for it. Each run overwrites stderr.txt, so the
// text returned belongs to this run alone, also when a test runs the generator several times in
// one folder.
GeneratorRun run_generator(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = quoted(generator.string());
    for (const auto& arg : args) command += " " + quoted(arg);
    const fs::path err = dir.path() / "stderr.txt";
    command += " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, so the code has to be extracted. A
    // command that did not exit normally gives -1, which matches none of the expected statuses.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(err)};
}

struct Outputs {
    fs::path cpp, blob;
};

// The out folder is not created here, so in a fresh TempDir a successful run has to make it
// itself.
Outputs outputs_in(const TempDir& dir) { return {dir.path() / "out" / "table.cpp", dir.path() / "out" / "table.bin"}; }

std::vector<std::string> args_for(const fs::path& dist, const Outputs& out) {
    return {dist.string(), out.cpp.string(), out.blob.string(), "test_assets"};
}

bool has_temp_files(const fs::path& folder) {
    // A run that fails early may never have made the folder, and iterating over a missing folder
    // would throw.
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") return true;
    return false;
}

}  // namespace

TEST(AssetTableGenerator, ReportsWhatIsWrongWithItsInput) {
    // Each case builds its input in a fresh folder and returns the path to pass on. Status 1
    // stands for input that cannot be used; wrong arguments give 2, as the next test shows.
    const struct {
        std::string name;
        std::function<fs::path(const fs::path&)> make_dist;  // in the temp folder
        int status;
        std::string error;  // with {dist} for the folder
    } cases[] = {
        {"missing folder", [](const fs::path& root) { return root / "nowhere"; }, 1,
         "Asset folder not found: {dist}"},
        {"a file", [](const fs::path& root) { write_file(root / "dist", "x"); return root / "dist"; }, 1,
         "Asset folder is not a directory: {dist}"},
        {"empty folder", [](const fs::path& root) { fs::create_directories(root / "dist"); return root / "dist"; }, 1,
         "Asset folder has no index.html: {dist}"},
        {"page not at the root",
         [](const fs::path& root) {
             write_file(root / "dist" / "assets" / "index.html", "<p>");
             write_file(root / "dist" / "index-abc.js", "1");
             return root / "dist";
         },
         1, "Asset folder has no index.html: {dist}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path dist = c.make_dist(dir.path());
        const Outputs out = outputs_in(dir);
        const GeneratorRun run = run_generator(dir, args_for(dist, out));
        std::string error = c.error;
        // The folder's name is random, so the expected text gets it only now; 6 is the length of
        // the {dist} mark.
        error.replace(error.find("{dist}"), 6, dist.string());
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.error, "asset_table_gen: " + error + "\n") << c.name;
        EXPECT_FALSE(fs::exists(out.cpp)) << c.name;
        EXPECT_FALSE(fs::exists(out.blob)) << c.name;
        EXPECT_FALSE(has_temp_files(out.cpp.parent_path())) << c.name;
    }
}

TEST(AssetTableGenerator, RefusesBadArguments) {
    TempDir dir;
    write_file(dir.path() / "dist" / "index.html", "<p>");
    const Outputs out = outputs_in(dir);
    const std::string dist = (dir.path() / "dist").string();
    const std::string usage =
        "Usage: asset_table_gen <dist folder> <table .cpp> <blob> <symbol prefix> [--quality 0-11]";
    // The asset folder is valid here, so the arguments alone can cause the failure. A quality must
    // be a whole number from 0 to 11 with nothing after it, and a prefix must be usable as a C++
    // identifier.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, usage},
        {{dist, out.cpp.string(), out.blob.string()}, usage},
        {{dist, out.cpp.string(), out.blob.string(), "p", "extra"}, usage},
        {{dist, out.cpp.string(), out.blob.string(), "p", "--quality"}, usage},
        {{dist, out.cpp.string(), out.blob.string(), "p", "--quality", "12"}, "Invalid Brotli quality: 12"},
        {{dist, out.cpp.string(), out.blob.string(), "p", "--quality", "5x"}, "Invalid Brotli quality: 5x"},
        {{dist, out.cpp.string(), out.blob.string(), "9lives"}, "Invalid symbol prefix: 9lives"},
        {{dist, out.cpp.string(), out.blob.string(), "a-b"}, "Invalid symbol prefix: a-b"},
    };
    // The cases can share one folder because each must fail without writing the table; a table
    // left by one would also fail the check in those after it.
    for (const auto& c : cases) {
        const GeneratorRun run = run_generator(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.error;
        EXPECT_EQ(run.error, "asset_table_gen: " + c.error + "\n");
        EXPECT_FALSE(fs::exists(out.cpp));
    }
}

TEST(AssetTableGenerator, LeavesItsOutputsAloneWhenItFails) {
    TempDir dir;
    const Outputs out = outputs_in(dir);
    // Both outputs exist beforehand with known text, so a generator that truncated them before
    // checking its input would be noticed.
    write_file(out.cpp, "previous table");
    write_file(out.blob, "previous blob");
    const GeneratorRun run = run_generator(dir, args_for(dir.path() / "nowhere", out));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(out.cpp), "previous table");
    EXPECT_EQ(read_file(out.blob), "previous blob");
    EXPECT_FALSE(has_temp_files(out.cpp.parent_path()));
}

TEST(AssetTableGenerator, ReportsAFileItCannotRead) {
    TempDir dir;
    const fs::path dist = dir.path() / "dist";
    write_file(dist / "index.html", "<p>");
    const fs::path script = dist / "assets" / "secret.js";
    write_file(script, "1");
    fs::permissions(script, fs::perms::none);
    std::string cause = "Permission denied";
    // Opening succeeds despite the missing permission bits for a user such as root, for whom the
    // first cause can never occur.
    if (std::ifstream(script)) {
        // This user reads files without read permission: a file whose reading fails instead.
        fs::remove(script);
        // The link opens, but reading from offset 0 touches an unmapped address and fails with an
        // I/O error. The path is resolved by the process that opens it, so the generator reads its
        // own memory.
        fs::create_symlink("/proc/self/mem", script);
        cause = "Input/output error";
    }
    const Outputs out = outputs_in(dir);
    const GeneratorRun run = run_generator(dir, args_for(dist, out));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, "asset_table_gen: Failed to read asset " + script.string() + ": " + cause + "\n");
    EXPECT_FALSE(fs::exists(out.cpp));
    EXPECT_FALSE(fs::exists(out.blob));
}

TEST(AssetTableGenerator, RewritesItsOutputsOnlyWhenTheirContentChanges) {
    TempDir dir;
    const fs::path dist = dir.path() / "dist";
    write_file(dist / "index.html", "<!doctype html><script type=module src=/assets/a-1.js></script>");
    write_file(dist / "assets" / "a-1.js", "console.log(1);");
    write_file(dist / "logo.svg", "<svg/>");
    const Outputs out = outputs_in(dir);
    ASSERT_EQ(run_generator(dir, args_for(dist, out)).status, 0);
    const std::string table = read_file(out.cpp);
    const std::string blob = read_file(out.blob);
    // The table must hold each key as a string_view literal with a leading slash, pull the blob in
    // through the assembler's .incbin, and build its symbol from the prefix passed as the last
    // argument.
    for (const char* key : {"\"/index.html\"sv", "\"/assets/a-1.js\"sv", "\"/logo.svg\"sv", ".incbin", "test_assets_asset_blob"})
        EXPECT_NE(table.find(key), std::string::npos) << key;
    EXPECT_FALSE(blob.empty());

    // The inodes are taken before and after a second run on the same input. Comparing contents
    // would not do: a file replaced by an identical one reads the same.
    struct stat before_cpp {}, before_blob {};
    ASSERT_EQ(::stat(out.cpp.c_str(), &before_cpp), 0);
    ASSERT_EQ(::stat(out.blob.c_str(), &before_blob), 0);
    ASSERT_EQ(run_generator(dir, args_for(dist, out)).status, 0);
    struct stat again_cpp {}, again_blob {};
    ASSERT_EQ(::stat(out.cpp.c_str(), &again_cpp), 0);
    ASSERT_EQ(::stat(out.blob.c_str(), &again_blob), 0);
    // Replacing a file goes through a rename, which gives it a new inode.
    EXPECT_EQ(again_cpp.st_ino, before_cpp.st_ino);
    EXPECT_EQ(again_blob.st_ino, before_blob.st_ino);

    // Only the content changes and the path stays, so the keys are the same as before and the
    // table can differ only through what it records about the contents.
    write_file(dist / "logo.svg", "<svg viewBox='0 0 1 1'/>");
    ASSERT_EQ(run_generator(dir, args_for(dist, out)).status, 0);
    EXPECT_NE(read_file(out.blob), blob);
    EXPECT_NE(read_file(out.cpp), table);  // it names the blob's digest
    EXPECT_FALSE(has_temp_files(out.cpp.parent_path()));
}
