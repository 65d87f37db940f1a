// The core link against stand-ins: a fake `VelkoraCore` script beside a path of the shell, and a
// fake control server on the control port (these tests hold the lock on that port).

#include "api/core_link.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/fake_control_server.hpp"
#include "support/fake_core.hpp"
#include "support/recording_log.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_core_gone;
using testing::FakeControlServer;
using testing::read_text;
using testing::write_fake_core;
using TempDir = testing::TempFolder;

// Each case serves one reply, sends a ping and flattens the result into a single string, so
// replies and errors fit one table: "ok" or "no", then the message, then the port. For example
// `{"ok":true,"wsPort":4567}` is shown as "ok 4567".
TEST(CoreControlClient, ReadsTheReplyLine) {
    // The reply ends at the first newline: the second case goes on with broken JSON after it and
    // still parses. Without a newline the text received counts as the line. An array gives the
    // fields by position (ok, message, port), a null message counts as absent, a repeated `ok` is
    // refused instead of the last one winning, and 70000 is above the 65535 that a u16 holds.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"ok\":true,\"wsPort\":4567}\n", "ok 4567"},
        {"  {\"ok\":true,\"wsPort\":4567,\"other\":[1]} \r\n{\"ignored\"", "ok 4567"},
        {"[false,\"busy\",null]\n", "no busy"},
        {"{\"ok\":true,\"message\":null}", "ok"},
        {"{\"ok\":true,\"ok\":false}\n", "Failed to parse control response: duplicate field `ok`"},
        {"{\"wsPort\":1}\n", "Failed to parse control response: missing field `ok`"},
        {"{\"ok\":true,\"wsPort\":70000}\n", "Failed to parse control response: invalid value: integer `70000`, expected u16"},
    };
    for (const auto& [reply, expected] : cases) {
        // Made inside the loop so that it is destroyed before the next case makes its own server
        // on the same control port.
        FakeControlServer server(reply);
        ASSERT_EQ(server.error(), "");
        auto response = send_core_control_request(ControlCommand::ping, 2s);
        std::string shown;
        if (response)
            shown = std::string(response->ok ? "ok" : "no") + (response->message ? " " + *response->message : "") +
                    (response->ws_port ? " " + std::to_string(*response->ws_port) : "");
        else
            shown = response.error();
        EXPECT_EQ(shown, expected) << reply;
        EXPECT_EQ(server.request(), "{\"command\":\"ping\"}\n");
    }
    {
        // Text after the object on the same line is an error, unlike text after the newline. Just
        // the prefix is compared, because the rest is the parser's own wording.
        FakeControlServer server("{\"ok\":true} trailing\n");
        EXPECT_TRUE(send_core_control_request(ControlCommand::ping, 2s).error().starts_with("Failed to parse control response: "));
    }
    {
        FakeControlServer server("");
        EXPECT_EQ(send_core_control_request(ControlCommand::ping, 2s).error(), "Core control socket closed without response");
    }
    {
        // The 1500 ms delay outlasts the 300 ms limit of the request, so the read runs into its
        // timeout (EAGAIN, error 11) before the server closes the connection. A close without data
        // gives the other error, tested above.
        FakeControlServer silent("", 1500ms);
        EXPECT_EQ(send_core_control_request(ControlCommand::ping, 300ms).error(),
                  "Failed to read control response: Resource temporarily unavailable (os error 11)");
    }
    // The servers above are gone with their scopes, so nothing listens on the port and the connect
    // itself fails. A real core running on this machine would break this expectation.
    EXPECT_TRUE(send_core_control_request(ControlCommand::ping, 300ms)
                    .error()
                    .starts_with("Failed to connect core control socket: Connection refused (os error 111)"));
}

TEST(CoreControlClient, ShutdownRequestOutcomes) {
    {
        FakeControlServer server("{\"ok\":true}\n");
        EXPECT_TRUE(request_core_shutdown(1s));
        EXPECT_EQ(server.request(), "{\"command\":\"shutdown\"}\n");
    }
    {
        // A refusal is returned as an error with the core's own message unchanged; the next case,
        // which has no message, gets the general text instead.
        FakeControlServer server("{\"ok\":false,\"message\":\"failed to queue shutdown: closed\"}\n");
        EXPECT_EQ(request_core_shutdown(1s).error(), "failed to queue shutdown: closed");
    }
    {
        FakeControlServer server("{\"ok\":false}\n");
        EXPECT_EQ(request_core_shutdown(1s).error(), "core shutdown failed");
    }
}

TEST(CoreHandshake, AnnouncedPortTexts) {
    // The target is an unsigned 16-bit number that is not zero. So "-1" fails at its sign as an
    // invalid digit, 70000 is too large for the type, and 0 fits the type but is refused as a
    // port.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"12a", "invalid digit found in string"},
        {"70000", "number too large to fit in target type"},
        {"0", "number would be zero for non-zero type"},
    };
    for (auto [text, reason] : cases) EXPECT_EQ(parse_announced_port(text).error(), reason) << text;
    EXPECT_EQ(parse_announced_port("+4567").value(), 4567);
}

TEST(CoreStart, SpawnsTheCoreBesideTheShellAndReadsItsPort) {
    TempDir dir;
    // The handshake skips "starting" and also `CORE_PORTX=1`, since the key must match up to its
    // equals sign. The third line has leading spaces, a plus sign and a CRLF end, and must still
    // give 5000. The `exec` lets sleep take over the script's process, so ending the child leaves
    // no sleep behind.
    const auto shell = write_fake_core(dir.path(), "echo starting\necho 'CORE_PORTX=1'\nprintf '  CORE_PORT=+5000\\r\\n'\nexec sleep 30");
    auto started = start_or_attach_core(dir.path() / "config", dir.path() / "logs" / "core", 5s, shell);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->ws_url, "ws://127.0.0.1:5000");
    ASSERT_TRUE(started->process);
    // The fake core's record of its arguments, one to a line: each folder must arrive as an
    // argument of its own, after its option and in this order.
    EXPECT_EQ(read_text(dir.path() / "args"), "--config-dir\n" + (dir.path() / "config").string() + "\n--log-dir\n" +
                                                  (dir.path() / "logs" / "core").string() + "\n");
    EXPECT_TRUE(*started->process->running());
    kill_and_wait_child(std::move(*started->process));
    EXPECT_TRUE(fake_core_gone(dir.path()));
}

TEST(CoreStart, FailedStartsEndTheChild) {
    // Where the script ends in a long sleep, the child is still alive when the start gives up, so
    // `fake_core_gone` below proves that the start itself ended it. A bad port fails at once
    // rather than waiting for a better line; the case that prints nothing runs out the 400 ms.
    const std::pair<std::string, std::string> cases[] = {
        {"echo CORE_PORT=\nexec sleep 30", "Invalid port announced by core: cannot parse integer from empty string"},
        {"echo CORE_PORT=70000\nexec sleep 30", "Invalid port announced by core: number too large to fit in target type"},
        {"echo CORE_PORT=0\nexec sleep 30", "Invalid port announced by core: number would be zero for non-zero type"},
        {"echo 'not yet'\nexit 3", "core exited before reporting handshake data"},
        {"exec sleep 30", "Timed out waiting for core handshake (CORE_PORT) after 400ms"},
    };
    for (const auto& [body, error] : cases) {
        TempDir dir;
        const auto shell = write_fake_core(dir.path(), body);
        auto started = start_or_attach_core(dir.path(), dir.path(), 400ms, shell);
        ASSERT_FALSE(started) << body;
        EXPECT_EQ(started.error(), error);
        EXPECT_TRUE(fake_core_gone(dir.path())) << body;
    }
    // The shell's path need not exist: just its folder is used, to look for `VelkoraCore` there,
    // and the error names the path that was tried.
    TempDir empty;
    EXPECT_EQ(start_or_attach_core(empty.path(), empty.path(), 400ms, empty.path() / "velkora").error(),
              "core not found at " + (empty.path() / "VelkoraCore").string());
}

TEST(CoreStart, AttachesOnlyToAPingWithAUsablePort) {
    TempDir dir;
    // The script announces 5001 while the control server reports 4567, so the address in the
    // result tells whether the shell attached or started a core.
    const auto shell = write_fake_core(dir.path(), "echo CORE_PORT=5001\nexec sleep 30");
    {
        FakeControlServer server("{\"ok\":true,\"wsPort\":4567}\n");
        auto attached = start_or_attach_core(dir.path(), dir.path(), 2s, shell);
        ASSERT_TRUE(attached) << attached.error();
        EXPECT_EQ(attached->ws_url, "ws://127.0.0.1:4567");
        EXPECT_FALSE(attached->process);
        // No core may have been spawned when attaching worked. This has to be checked before the
        // loop below, which does start fake cores in this folder.
        EXPECT_FALSE(fs::exists(dir.path() / "pid"));
    }
    // A ping without a port, a refusal that still names a port, and port 0 all fall back to
    // starting a core, so the result is 5001 and holds a process.
    for (const char* reply : {"{\"ok\":true}\n", "{\"ok\":false,\"wsPort\":4567}\n", "{\"ok\":true,\"wsPort\":0}\n"}) {
        FakeControlServer server(reply);
        auto started = start_or_attach_core(dir.path(), dir.path(), 2s, shell);
        ASSERT_TRUE(started) << reply << started.error();
        EXPECT_EQ(started->ws_url, "ws://127.0.0.1:5001") << reply;
        ASSERT_TRUE(started->process);
        // Ended in each pass, so that the next start does not run beside a core left over from
        // this one.
        kill_and_wait_child(std::move(*started->process));
    }
}

// A clock that moves only when the code under test sleeps.
struct FakeStopClock {
    std::chrono::steady_clock::time_point now{};
    // Kept one by one, so that a test can check the length of each sleep as well as the sum.
    std::vector<std::chrono::milliseconds> sleeps;
    // Both functions hold a pointer to this object, so it must stay in place for as long as the
    // returned clock is used. Time moves by exactly the length slept, which lets the 8 s limits
    // pass without real waiting.
    StopClock clock() {
        return StopClock{[this] { return now; }, [this](std::chrono::milliseconds length) {
                             sleeps.push_back(length);
                             now += length;
                         }};
    }
    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto length : sleeps) total += length;
        return total;
    }
};

// One log capture spans the four cases, so they look at the last record instead of counting
// records. The cases differ in whether the shell holds the core's process, how the core answers
// the shutdown request, and how long the stop waits.
TEST(CoreStop, AnOwnedCoreIsEndedWhenItCannotBeAskedAndTheLimitsAreEightSecondsEach) {
    testing::CapturedShellLog log;
    {
        // Nothing answers on the control port: the core this shell started is ended at once.
        CoreProcess process;
        auto child = testing::start_stand_in_process();
        // Taken before the child is moved into `process`, since the pid is needed to look for the
        // process afterwards.
        const pid_t pid = child.pid();
        process.set(std::move(child));
        FakeStopClock fake;
        ASSERT_TRUE(stop_core_for_frontend_switch(process, fake.clock()));
        // Signal 0 sends nothing and just checks that the pid exists. A zombie would still be
        // found, so a failure here shows that the child was ended and also waited for.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_FALSE(process.holds());
        EXPECT_EQ(fake.slept(), 0ms);
        const auto records = log.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().message,
                  "[core] graceful shutdown failed during frontend switch; terminating owned core child");
        ASSERT_EQ(records.back().fields.size(), 1u);
        EXPECT_TRUE(records.back().fields[0].second.get<std::string>().starts_with(
            "Failed to connect core control socket: Connection refused (os error 111)"))
            << records.back().fields[0].second;
    }
    {
        // The core accepts the shutdown but neither its process ends nor its control port falls
        // silent: the process is ended after 8 s, the stop fails after 8 s more.
        testing::FakeCoreServer server("{\"ok\":true}\n", false);
        ASSERT_EQ(server.error(), "");
        CoreProcess process;
        auto child = testing::start_stand_in_process();
        const pid_t pid = child.pid();
        process.set(std::move(child));
        FakeStopClock fake;
        EXPECT_EQ(stop_core_for_frontend_switch(process, fake.clock()).error(), "Timed out waiting for core to stop");
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(server.shutdowns(), 1);
        // Two waits of 8 s, first for the process and then for the port. Each may overshoot its
        // limit by less than one 120 ms step: 67 sleeps make 8040 ms, so both together give 16080
        // ms, within the 16240 ms allowed below.
        EXPECT_GE(fake.slept(), 16s);
        EXPECT_LT(fake.slept(), 16s + 2 * 120ms);
        for (auto length : fake.sleeps) EXPECT_EQ(length, 120ms);
    }
    {
        // A core that refuses to go while this shell started it: ended, then it answers still.
        testing::FakeCoreServer server("{\"ok\":false,\"message\":\"core refused\"}\n", false);
        CoreProcess process;
        process.set(testing::start_stand_in_process());
        FakeStopClock fake;
        EXPECT_EQ(stop_core_for_frontend_switch(process, fake.clock()).error(), "Timed out waiting for core to stop");
        // One wait instead of two: after the refusal the process is ended without waiting for it
        // to go by itself, and just the wait for the control port to fall silent remains.
        EXPECT_GE(fake.slept(), 8s);
        EXPECT_LT(fake.slept(), 8s + 2 * 120ms);
        EXPECT_EQ(log.records().back().fields[0].second, "core refused");
    }
    {
        // Attached, refused, still answering: the stop fails with the refusal and waits for nothing.
        testing::FakeCoreServer server("{\"ok\":false,\"message\":\"core refused\"}\n", false);
        // Left empty, which stands for a core that this shell attached to. There is no process to
        // end, so the refusal is the result.
        CoreProcess process;
        FakeStopClock fake;
        EXPECT_EQ(stop_core_for_frontend_switch(process, fake.clock()).error(), "core refused");
        EXPECT_EQ(fake.slept(), 0ms);
    }
}

TEST(CoreConnection, WaitersLearnTheOutcomeOnce) {
    CoreConnectionState state;
    EXPECT_FALSE(state.current());
    std::vector<std::string> seen;
    state.when_resolved([&](CoreConnectionState::Outcome outcome) { seen.push_back(outcome.error()); });
    // This thread may reach `wait` before or after `set_failed` runs; both orders must give the
    // same outcome. The callback above is registered before the outcome is known, and the single
    // entry in `seen` shows that it ran once.
    std::thread waiter([&] { EXPECT_EQ(state.wait().error(), "core not found at /x"); });
    state.set_failed("core not found at /x");
    waiter.join();
    EXPECT_EQ(seen, std::vector<std::string>{"core not found at /x"});
    EXPECT_EQ(state.wait().error(), "core not found at /x");
}

// The page asks for the link again after a failure: the shell tries to attach or start the core
// once more instead of answering the old failure, once however many ask while it tries.
TEST(CoreConnection, AskingAfterAFailedLinkMakesItAgain) {
    TempDir dir;
    const fs::path shell = dir.path() / "velkora";
    CoreConnectionState state;
    // Guards `links`, `started_cores` and `relinks`, which the relink function and the link
    // threads share with the test.
    std::mutex mutex;
    std::vector<std::thread> links;
    std::vector<platform::SpawnedChild> started_cores;
    int relinks = 0;
    // The attempt runs on a thread of its own, so the relink function returns at once and the
    // outcome reaches the state later through `set_failed` or `set_ready`.
    state.set_relink([&] {
        std::lock_guard lock(mutex);
        ++relinks;
        links.emplace_back([&] {
            auto started = start_or_attach_core(dir.path(), dir.path(), 5s, shell);
            if (!started) return state.set_failed(started.error());
            {
                std::lock_guard held(mutex);
                started_cores.push_back(std::move(*started->process));
            }
            // Reported last: by the time an asker has its address, the child is already in
            // `started_cores`, where the test finds it to end it.
            state.set_ready(started->ws_url);
        });
    });
    auto ask = [&state] {
        // Shared because a promise can't be copied, while a `std::function` needs a callable that
        // can. Setting a promise twice throws, so a second answer to the same question would not
        // go unnoticed.
        auto answer = std::make_shared<std::promise<CoreConnectionState::Outcome>>();
        state.ask([answer](CoreConnectionState::Outcome outcome) { answer->set_value(std::move(outcome)); });
        return answer->get_future();
    };
    auto join_links = [&] {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            // The threads are taken out under the lock but joined after it is released. A link
            // thread needs the same mutex to store its core, so joining while holding it could
            // block for good.
            running.swap(links);
        }
        for (auto& link : running) link.join();
    };

    const std::string missing = "core not found at " + (dir.path() / "VelkoraCore").string();
    state.set_failed(missing);  // the start-up's own try
    // The text equals the old failure, but it comes from a new attempt: the core is still missing,
    // and this is the first relink counted below.
    EXPECT_EQ(ask().get().error(), missing);
    join_links();

    write_fake_core(dir.path(), "echo CORE_PORT=5002\nexec sleep 30");
    auto first = ask();
    auto second = ask();
    EXPECT_EQ(first.get().value(), "ws://127.0.0.1:5002");
    EXPECT_EQ(second.get().value(), "ws://127.0.0.1:5002");
    join_links();
    EXPECT_EQ(ask().get().value(), "ws://127.0.0.1:5002");
    // One attempt while the core was missing and one that served both `first` and `second`. The
    // last question is answered from the standing link and adds none.
    EXPECT_EQ(relinks, 2);
    for (auto& child : started_cores) kill_and_wait_child(std::move(child));
    EXPECT_TRUE(fake_core_gone(dir.path()));
}

// Without a way to make the link again (a shell given its core's port), a failure stays.
TEST(CoreConnection, WithoutARelinkAFailureIsFinal) {
    CoreConnectionState state;
    state.set_failed("core not found at /x");
    std::optional<CoreConnectionState::Outcome> seen;
    state.ask([&](CoreConnectionState::Outcome outcome) { seen = std::move(outcome); });
    // Checked right after `ask` returns: with no relink to wait for, the callback must have run
    // within the call.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->error(), "core not found at /x");
}

}  // namespace
}  // namespace velkora::shell
