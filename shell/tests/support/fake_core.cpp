/*
 * Writes a shell script that passes for the core and leaves its pid and arguments in files, so
 * that tests can ask afterwards whether it ended.
 */
#include "support/fake_core.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "support/test_files.hpp"

namespace velkora::shell::testing {

namespace fs = std::filesystem;

fs::path write_fake_core(const fs::path& dir, std::string_view body, std::string_view shell_name) {
    const fs::path script = dir / "VelkoraCore";
    // The pid is written before `body` runs, and it stays right if the body replaces the shell
    // with exec.
    write_text(script, "#!/bin/sh\necho $$ > \"" + (dir / "pid").string() + "\"\nprintf '%s\\n' \"$@\" > \"" +
                           (dir / "args").string() + "\"\n" + std::string(body) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return dir / shell_name;
}

bool fake_core_gone(const fs::path& dir) {
    const std::string pid = read_text(dir / "pid");
    // Without a pid the script has not got that far yet, which counts as not gone.
    if (pid.empty()) return false;
    return ::kill(std::stoi(pid), 0) != 0;
}

platform::SpawnedChild start_stand_in_process() {
    platform::SpawnRequest request;
    request.program = "sleep";
    request.search_path = true;
    request.args = {"60"};
    auto child = platform::SpawnedChild::spawn(request);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

}  // namespace velkora::shell::testing
