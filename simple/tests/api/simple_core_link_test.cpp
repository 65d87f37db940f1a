// The simple shell's core start against a fake `VelkoraCore` script beside a path of the shell
// (these tests hold the lock on the control port, so no core answers the ping).

#include <gtest/gtest.h>

#include "simple/shell/simple_app.hpp"
#include "support/fake_core.hpp"
#include "support/test_files.hpp"

namespace velkora::simple {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::fake_core_gone;
using shell::testing::read_text;
using TempDir = shell::testing::TempFolder;

// The path returned is the shell's, not the script's: the tests pass it to simple_core_options,
// and the core is looked for beside it.
fs::path write_fake_core(const fs::path& dir, const std::string& body) {
    return shell::testing::write_fake_core(dir, body, "velkora-simple");
}

TEST(SimpleCoreStart, StartsTheCoreWithTheSimpleShellsOptions) {
    TempDir dir;
    // With exec the script becomes the sleep itself, so ending the started process leaves no child
    // behind.
    const fs::path shell = write_fake_core(dir.path(), "echo 'CORE_PORT=47001'\nexec sleep 30");
    auto started = shell::start_or_attach_core(dir.path() / "config dir", dir.path() / "logs" / "core", core_handshake_wait,
                                               simple_core_options(shell));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->ws_url, "ws://127.0.0.1:47001");
    ASSERT_TRUE(started->process);
    // The args file holds one argument per line, so the space in "config dir" shows that a path
    // arrives whole: a split one would take two lines.
    EXPECT_EQ(read_text(dir.path() / "args"),
              "--config-dir\n" + (dir.path() / "config dir").string() + "\n--log-dir\n" +
                  (dir.path() / "logs" / "core").string() +
                  "\n--bundled-plugins-only\n--disable-pause-mode\n--ui-exe\n" + shell.string() + "\n");
    shell::kill_and_wait_child(std::move(*started->process));
}

TEST(SimpleCoreStart, FailuresEndTheStartedCore) {
    // The first two scripts stay alive after announcing a port that is refused, so the failed
    // start has to end them itself. The third exits without a CORE_PORT line, and the error names
    // that exit.
    const std::pair<std::string, std::string> cases[] = {
        {"echo 'CORE_PORT=0'\nexec sleep 30", "Invalid port announced by core: number would be zero for non-zero type"},
        {"echo 'CORE_PORT=-1'\nexec sleep 30", "Invalid port announced by core: invalid digit found in string"},
        {"echo starting", "core exited before reporting handshake data"},
    };
    for (const auto& [body, error] : cases) {
        TempDir dir;
        const fs::path shell = write_fake_core(dir.path(), body);
        auto started = shell::start_or_attach_core(dir.path(), dir.path(), 3000ms, simple_core_options(shell));
        ASSERT_FALSE(started) << body;
        EXPECT_EQ(started.error(), error);
        EXPECT_TRUE(fake_core_gone(dir.path())) << "the fake core still runs: " << body;
    }
    TempDir empty;
    // Neither the core nor the shell file exists here. The error names the place that was
    // searched, which is the folder part of the shell's path joined with "VelkoraCore".
    auto missing = shell::start_or_attach_core(empty.path(), empty.path(), 1000ms, simple_core_options(empty.path() / "velkora-simple"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "core not found at " + (empty.path() / "VelkoraCore").string());
}

}  // namespace
}  // namespace velkora::simple
