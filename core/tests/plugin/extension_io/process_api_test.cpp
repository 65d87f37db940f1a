/*
 * Starts real programs through the Lua process functions and checks handles, error texts, reaping
 * and the final stop. Scripts get their handle back while the child still runs, so children report
 * through files in a temporary folder and the tests poll for these. The pids in those files let
 * the tests look at the processes themselves, apart from what the handle functions say.
 */
#include "plugin/extension/api/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "plugin/extension_io/lua_fixture.hpp"
#include "support/core_process.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace api = velkora::plugin::extension::api;
namespace fs = std::filesystem;
using velkora::test::ExtLua;
using velkora::test::read_file;
using velkora::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Each test gets its own Lua state, process table and folder, which is why handles start at 1 in
// each of them.
class ProcessApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto registered = lua.register_into(false, api::register_process_api);
        ASSERT_TRUE(registered) << registered.error();
        table = *registered;
    }

    // Goes through fmt, so a script passed here must double the braces of its Lua tables; `{dir}`
    // becomes the temporary folder. Scripts without either can go straight to lua.run.
    std::string run(std::string_view code) {
        return lua.run(fmt::format(fmt::runtime(code), fmt::arg("dir", dir.path().string())));
    }

    // Waits until the file has a line feed at its end.
    std::string wait_for_file(const fs::path& path) {
        // 500 rounds of 10 ms, so about five seconds before giving up.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(path)) {
                std::string text = read_file(path);
                // The shell creates the file before the command writes to it, so an existing file
                // may still be empty.
                if (!text.empty() && text.back() == '\n') return text;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Has no line feed at its end, so it can't be taken for file text that was waited for.
        return "(no file)";
    }

    // Members are destroyed in reverse order, so the folder object outlives the Lua state and this
    // reference to the table.
    TempDir dir;
    ExtLua lua;
    std::shared_ptr<api::ExtensionProcessTable> table;
};

TEST_F(ProcessApi, ArgumentVectorReachesTheChildUnchanged) {
    // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
    // each argument and puts each on its own line. The numbers arrive as the texts 5 and 2.5, the
    // boolean is left out, and `$(x) *` stays as it is because no shell parses it again.
    EXPECT_EQ(run(R"(return ext.spawn_process("sh", {{"-c", 'printf "%s\n" "$@" > out; echo end >> out', "sh",
        "a b", 5, true, "c;d $(x) *", 2.5}}, {{working_dir = "{dir}"}}))"),
              "1");
    EXPECT_EQ(wait_for_file(dir.path() / "out"), "a b\n5\nc;d $(x) *\n2.5\nend\n");
}

TEST_F(ProcessApi, WorkingFolderMustBeAFolder) {
    velkora::test::write_file(dir.path() / "file", "x");
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.spawn_process, "sh", {{"-c", "true"}}, {{working_dir = "{dir}/file"}})
        return e)"),
              "Working directory does not exist: " + (dir.path() / "file").string());
    // A program that can't be started raises an error in the spawn call itself; pcall turns it
    // into the returned text.
    EXPECT_EQ(run(R"(local ok, e = pcall(ext.spawn_process, "velkora-no-such-program") return e)"),
              "Failed to spawn process 'velkora-no-such-program': No such file or directory (os error 2)");
    // Neither failure used up a handle.
    EXPECT_EQ(run(R"(return ext.spawn_process("true"))"), "1");
}

// The end of the program and the end of the handle are separate: a finished process answers false
// as often as it is asked, and kill_process is what gives the handle up. After that the number is
// invalid, and the next spawn gets 2 rather than 1 again.
TEST_F(ProcessApi, ExitedProcessKeepsItsHandleUntilKilled) {
    ASSERT_EQ(run(R"(return ext.spawn_process("true"))"), "1");
    std::string alive = "true";
    // Stops at the first answer other than "true", an error text included, so the check after the
    // loop shows what came back.
    for (int i = 0; i < 500 && alive == "true"; ++i) {
        std::this_thread::sleep_for(10ms);
        alive = lua.run("return ext.is_process_alive(1)");
    }
    EXPECT_EQ(alive, "false");
    EXPECT_EQ(lua.run("return ext.is_process_alive(1)"), "false");
    EXPECT_EQ(lua.run("ext.kill_process(1) return 'killed'"), "killed");
    EXPECT_EQ(lua.run("local ok, e = pcall(ext.kill_process, 1) return e"), "Invalid process handle 1");
    EXPECT_EQ(lua.run("local ok, e = pcall(ext.is_process_alive, 1) return e"), "Invalid process handle 1");
    EXPECT_EQ(lua.run("return ext.spawn_process('true')"), "2");
}

// An extension that starts short programs over and over holds none of them once they have ended;
// one that ended with a job of its own still running is held (its group id stays taken, so the
// stop ends that job and no stranger) until the job ends too.
TEST_F(ProcessApi, EndedProgramsAreReapedUnlessTheirGroupStillRuns) {
    // `$!` is the pid of the background sleep and `$$` that of the shell. With no `wait` at its
    // end the shell exits while the sleep goes on in its group.
    ASSERT_EQ(run(R"(return ext.spawn_process("sh", {{"-c", "sleep 100 & echo $! > {dir}/job; echo $$ > {dir}/launcher"}}))"),
              "1");
    constexpr int kShort = 40;
    // The text is formatted twice: here `{{{{` becomes `{{`, `{{dir}}` becomes `{dir}` and `{}`
    // the number; run() does the rest. The launcher holds handle 1, so round i expects i + 2, from
    // 2 up to 41.
    for (int i = 0; i < kShort; ++i)
        ASSERT_EQ(run(fmt::format(R"(return ext.spawn_process("sh", {{{{"-c", "echo $$ > {{dir}}/short{}"}}}}))", i)),
                  std::to_string(i + 2));
    // Gives -1 when no pid turned up, which the checks for a pid above 0 then catch. stoi stops at
    // the line feed.
    const auto pid_in = [&](const std::string& name) {
        std::string pid = wait_for_file(dir.path() / name);
        return pid.empty() || pid == "(no file)" ? -1 : std::stoi(pid);
    };
    std::vector<int> shorts;
    for (int i = 0; i < kShort; ++i) shorts.push_back(pid_in("short" + std::to_string(i)));
    const int launcher = pid_in("launcher");
    const int job = pid_in("job");
    ASSERT_GT(launcher, 0);
    ASSERT_GT(job, 0);
    const auto all_ended = [&] {
        // Covers the launcher and the 40 short programs, handles 1 to 41.
        for (int handle = 1; handle <= kShort + 1; ++handle)
            if (lua.run(fmt::format("return ext.is_process_alive({})", handle)) != "false") return false;
        return true;
    };
    ASSERT_TRUE(velkora::test::eventually(all_ended, 10s));
    EXPECT_EQ(lua.run("return ext.is_process_alive(1)"), "false");  // one more look reaps what ended last
    for (const int pid : shorts) EXPECT_FALSE(velkora::test::is_unreaped_child(pid)) << pid;
    // The launcher already counts as not alive, yet it must stay unreaped while its job runs: an
    // unreaped process keeps its pid, and so its group id, from being given out again.
    EXPECT_TRUE(velkora::test::is_unreaped_child(launcher));
    EXPECT_FALSE(velkora::test::process_ends(job, 0ms));

    // Once the job has gone, the launcher goes too.
    ASSERT_EQ(::kill(job, SIGKILL), 0);
    // The question about the handle comes first on purpose: looking is what reaps, so the check of
    // the pid would not change without it.
    EXPECT_TRUE(velkora::test::eventually(
        [&] { return lua.run("return ext.is_process_alive(1)") == "false" && !velkora::test::is_unreaped_child(launcher); },
        10s));
    // Reaping the launcher did not use up its handle, so this call still succeeds.
    EXPECT_EQ(lua.run("ext.kill_process(1) return 'killed'"), "killed");
}

TEST_F(ProcessApi, KillEndsARunningProgram) {
    ASSERT_EQ(run(R"(return ext.spawn_process("sleep", {{"100"}}))"), "1");
    EXPECT_EQ(lua.run("return ext.is_process_alive(1)"), "true");
    // The program would sleep for 100 seconds, so returning within 5 shows that the call ended it
    // and did not wait for it.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lua.run("ext.kill_process(1) return 'killed'"), "killed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The stop ends every child still running, and with it what the child started itself: a shell's
// background job lives in the child's process group and goes with it.
TEST_F(ProcessApi, StopKillsEverySurvivor) {
    // `exec` replaces the shell with sleep under the same pid, so the pid in the file is that of
    // the long-running program.
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(run(fmt::format(R"(return ext.spawn_process("sh", {{{{"-c", "echo $$ > {{dir}}/pid{}; exec sleep 100"}}}}))", i)),
                  std::to_string(i));
    // `wait` keeps this shell alive beside its job, so the stop has two processes of one group to
    // end.
    ASSERT_EQ(run(R"(return ext.spawn_process("sh", {{"-c", "sleep 100 & echo $! > {dir}/job; echo $$ > {dir}/pid3; wait"}}))"),
              "3");
    std::vector<std::string> pids;
    for (const char* name : {"pid1", "pid2", "pid3", "job"}) {
        std::string pid = wait_for_file(dir.path() / name);
        // Drops the line feed, which would otherwise be part of the /proc path.
        pid.pop_back();
        pids.push_back(pid);
        EXPECT_TRUE(fs::exists("/proc/" + pid)) << name;
    }
    // Ends the processes and also empties the table, so handle 2 is unknown afterwards.
    api::close_extension_processes(*table);
    for (const auto& pid : pids) EXPECT_TRUE(velkora::test::process_ends(std::stoi(pid))) << pid;
    EXPECT_EQ(lua.run("local ok, e = pcall(ext.is_process_alive, 2) return e"), "Invalid process handle 2");
}

TEST_F(ProcessApi, ArgumentErrors) {
    // pcall calls the function directly, so Lua knows neither a name nor a script position for it;
    // hence the '?' and no "test:1:" in front.
    EXPECT_EQ(lua.run("local ok, e = pcall(ext.spawn_process, 'true', 'x') return e"),
              "bad argument #2 to '?' (table expected, got string)");
    EXPECT_EQ(lua.run("local ok, e = pcall(ext.spawn_process) return e"),
              "bad argument #1 to '?' (string expected, got no value)");
}

}  // namespace
