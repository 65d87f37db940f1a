/*
 * Checks how the UI program is chosen and started. The candidates come from frontendPath in
 * app.json and from a program beside the core, in that order, and open_ui and request_ui_shutdown
 * start one with different arguments. Shell scripts in a temporary folder act as frontends. They
 * run as processes of their own, so a test learns what happened from the files a script leaves
 * next to itself, and has to wait for them.
 */
#include "runtime/ui_launcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/core_process.hpp"

namespace velkora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A frontend that records its arguments (one per line), working folder, standard input,
// process id and session id next to itself.
const std::string kRecordingFrontend =
    "dir=$(dirname \"$0\")\n"
    "name=$(basename \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$dir/$name.args.tmp\"\n"
    "pwd > \"$dir/$name.cwd\"\n"
    "readlink /proc/self/fd/0 > \"$dir/$name.stdin\"\n"
    "echo $$ > \"$dir/$name.pid\"\n"
    "cut -d' ' -f6 /proc/$$/stat > \"$dir/$name.sid\"\n"
    "mv \"$dir/$name.args.tmp\" \"$dir/$name.args\"\n";

class UiLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(config_dir());
        fs::create_directories(bin_dir());
        fs::create_directories(shell_dir());
        // No file is created at this path. The launcher needs it only to know the folder in which
        // to look for the program beside the core.
        setup_.own_program = bin_dir() / "VelkoraCore";
    }

    fs::path config_dir() const { return tmp_.path() / "config"; }
    fs::path bin_dir() const { return tmp_.path() / "bin"; }
    fs::path shell_dir() const { return tmp_.path() / "shell"; }
    fs::path beside() const { return bin_dir() / "velkora"; }
    fs::path configured() const { return shell_dir() / "velkora-simple"; }

    void write_app_json(const std::string& text) { test::write_file(config_dir() / "app.json", text); }
    void frontend_path(const fs::path& p) { write_app_json(nlohmann_json_path(p)); }
    // The path is put into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    static std::string nlohmann_json_path(const fs::path& p) { return "{\"frontendPath\":\"" + p.string() + "\"}"; }

    // Waits for the recording frontend's argument file.
    std::optional<std::string> recorded_args(const fs::path& program) const {
        const auto file = program.string() + ".args";
        // The script moves its finished argument file into place as its last step. Once the file
        // exists it is complete, and the other records are there too. The wait ends after 250 * 20
        // ms = 5 seconds with nullopt.
        for (int i = 0; i < 250; ++i) {
            if (fs::exists(file)) return test::read_file(file);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    test::TempDir tmp_;
    UiLaunchSetup setup_;
};

TEST_F(UiLauncher, ChoosesCandidatesFromAppJson) {
    test::write_script(beside(), kRecordingFrontend);
    test::write_script(configured(), kRecordingFrontend);
    // The content is a valid script start, so it is the missing execute permission that rules this
    // file out.
    test::write_file(shell_dir() / "not-executable", "#!/bin/sh\n");
    fs::create_directories(shell_dir() / "folder");
    fs::create_symlink(beside(), shell_dir() / "link-to-beside");

    const std::vector<fs::path> only_beside{beside()};
    struct Case {
        std::optional<std::string> app_json;
        std::vector<fs::path> candidates;
    };
    // A configured path counts only if it is text, absolute after trimming, and leads to an
    // executable file; otherwise the program beside the core stands alone. When both paths lead to
    // the same file, the one entry keeps the spelling from app.json.
    const Case cases[] = {
        {std::nullopt, only_beside},
        {"{}", only_beside},
        {R"({"frontendPath":null})", only_beside},
        {R"({"frontendPath":"   "})", only_beside},
        {R"({"frontendPath":"shell/velkora-simple"})", only_beside},
        {R"({"frontendPath":5})", only_beside},
        {R"({"frontendPath":"a","frontendPath":"b"})", only_beside},
        {"not json", only_beside},
        {nlohmann_json_path(shell_dir() / "folder"), only_beside},
        {nlohmann_json_path(shell_dir() / "not-executable"), only_beside},
        {nlohmann_json_path(shell_dir() / "missing"), only_beside},
        {nlohmann_json_path(configured()), {configured(), beside()}},
        {"{\"theme\":\"dark\",\"frontendPath\":\" \\t" + configured().string() + " \"}", {configured(), beside()}},
        // Another path to the program beside the core is the same candidate.
        {nlohmann_json_path(shell_dir() / "link-to-beside"), {shell_dir() / "link-to-beside"}},
        {nlohmann_json_path(bin_dir() / "." / "velkora"), {bin_dir() / "." / "velkora"}},
    };
    for (const auto& c : cases) {
        // Clears the file of the previous case, so that the case without app.json really has none.
        // Removing a file that does not exist is no error here.
        fs::remove(config_dir() / "app.json");
        if (c.app_json) write_app_json(*c.app_json);
        EXPECT_EQ(frontend_candidates(config_dir(), setup_), c.candidates) << c.app_json.value_or("<no app.json>");
    }
}

TEST_F(UiLauncher, ThereIsNoCandidateWithoutAProgram) {
    // Neither folder holds a program, and app.json is absent too; the error still names the path
    // where it would be.
    auto launched = request_ui_shutdown(config_dir(), setup_);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "Failed to resolve frontend path from '" + (config_dir() / "app.json").string() +
                                    "' and no launchable frontend executable was found");
}

TEST_F(UiLauncher, StartsTheConfiguredProgramWithExactlyItsArguments) {
    test::write_script(beside(), kRecordingFrontend);
    test::write_script(configured(), kRecordingFrontend);
    frontend_path(configured());

    ASSERT_TRUE(open_ui(config_dir(), 38123, setup_));
    // This wait must come before the other reads, because the script may still be running when
    // open_ui returns.
    EXPECT_EQ(recorded_args(configured()), "--ws-port\n38123\n");
    // The frontend starts in its own program's folder, not in that of the core.
    EXPECT_EQ(test::read_file(configured().string() + ".cwd"), shell_dir().string() + "\n");
    EXPECT_EQ(test::read_file(configured().string() + ".stdin"), "/dev/null\n");
    // A session of its own, and reaped once it ends.
    const std::string pid = test::read_file(configured().string() + ".pid");
    // The leader of a session has a session id equal to its process id, so equal files show that
    // the frontend got its own session. Both texts end with a newline.
    EXPECT_EQ(test::read_file(configured().string() + ".sid"), pid);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        // The newline is cut from the id before it goes into the path. A zombie keeps its entry in
        // /proc until its parent collects it, so the entry disappears only when the launcher has
        // done that.
        gone = !fs::exists("/proc/" + pid.substr(0, pid.size() - 1));
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the frontend stayed behind as a zombie";
    EXPECT_FALSE(fs::exists(beside().string() + ".args"));

    // Otherwise recorded_args would find the file of the first start and return at once.
    fs::remove(configured().string() + ".args");
    ASSERT_TRUE(request_ui_shutdown(config_dir(), setup_));
    EXPECT_EQ(recorded_args(configured()), "--core-shutdown-ui\n");
}

TEST_F(UiLauncher, FallsBackToTheProgramBesideTheCore) {
    test::write_script(beside(), kRecordingFrontend);
    write_app_json(R"({"frontendPath":"relative"})");
    ASSERT_TRUE(open_ui(config_dir(), 1, setup_));
    EXPECT_EQ(recorded_args(beside()), "--ws-port\n1\n");
}

TEST_F(UiLauncher, ReportsEveryCandidateThatFailedToStart) {
    // Executables whose interpreter does not exist cannot be started.
    test::write_script(beside(), "");
    // write_script has made the file executable, and this replaces only its content. Starting it
    // then fails with "No such file or directory", although the file itself exists, because the
    // interpreter is what cannot be found.
    test::write_file(beside(), "#!/nonexistent/interpreter\n");
    test::write_script(configured(), "");
    test::write_file(configured(), "#!/nonexistent/interpreter\n");
    frontend_path(configured());

    auto launched = open_ui(config_dir(), 2, setup_);
    ASSERT_FALSE(launched);
    const std::string a = configured().string(), b = beside().string();
    // The failures stand in the order of the attempts, configured program first, joined by "; ".
    EXPECT_EQ(launched.error(), "Failed to launch frontend executable(s): '" + a + "': Failed to launch UI '" + a +
                                    "': No such file or directory; '" + b + "': Failed to launch UI '" + b +
                                    "': No such file or directory");

    // The same file under two names is tried once.
    fs::create_symlink(beside(), shell_dir() / "alias");
    frontend_path(shell_dir() / "alias");
    launched = open_ui(config_dir(), 2, setup_);
    ASSERT_FALSE(launched);
    // No separator means that the message holds a single attempt.
    EXPECT_EQ(launched.error().find("; "), std::string::npos) << launched.error();
}

}  // namespace
}  // namespace velkora::runtime
