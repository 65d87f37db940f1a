// The core link against stand-ins: a fake `VelkoraCore` script beside a path of the shell, and a
// fake control server on the control port (these tests hold the lock on that port).

#include "api/core_link.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/velkora-core-link-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fake core: records its pid and arguments, then runs `body` (sh).
fs::path write_fake_core(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "VelkoraCore";
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ > \"" << (dir / "pid").string() << "\"\nprintf '%s\\n' \"$@\" > \""
        << (dir / "args").string() << "\"\n" << body << "\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return dir / "velkora";  // the shell's path: the core is looked for beside it
}

bool process_gone(const fs::path& dir) {
    const std::string pid = read_file(dir / "pid");
    if (pid.empty()) return false;
    return ::kill(std::stoi(pid), 0) != 0;
}

// Accepts one connection on the control port, reads its request line, answers `reply` (unless
// empty: then nothing, and the connection stays open until `hold` passes), closes.
class FakeControlServer {
public:
    FakeControlServer(std::string reply, std::chrono::milliseconds hold = 0ms) {
        auto listener = platform::bind_tcp_listener(core_control_address);
        if (!listener) {
            error_ = listener.error();
            return;
        }
        listener_ = std::move(*listener);
        thread_ = std::thread([this, reply = std::move(reply), hold] {
            const int fd = ::accept(listener_.get(), nullptr, nullptr);
            if (fd < 0) return;
            char buffer[1024];
            std::string request;
            while (request.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                request_ = request;
            }
            if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(hold);
            ::close(fd);
        });
    }
    ~FakeControlServer() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& error() const { return error_; }
    std::string request() {
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    std::string error_;
    platform::OwnedFd listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

TEST(CoreControlClient, ReadsTheReplyLine) {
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
        FakeControlServer server("{\"ok\":true} trailing\n");
        EXPECT_TRUE(send_core_control_request(ControlCommand::ping, 2s).error().starts_with("Failed to parse control response: "));
    }
    {
        FakeControlServer server("");
        EXPECT_EQ(send_core_control_request(ControlCommand::ping, 2s).error(), "Core control socket closed without response");
    }
    {
        FakeControlServer silent("", 1500ms);
        EXPECT_EQ(send_core_control_request(ControlCommand::ping, 300ms).error(),
                  "Failed to read control response: Resource temporarily unavailable");
    }
    EXPECT_TRUE(send_core_control_request(ControlCommand::ping, 300ms)
                    .error()
                    .starts_with("Failed to connect core control socket: Connection refused"));
}

TEST(CoreControlClient, ShutdownRequestOutcomes) {
    {
        FakeControlServer server("{\"ok\":true}\n");
        EXPECT_TRUE(request_core_shutdown(1s));
        EXPECT_EQ(server.request(), "{\"command\":\"shutdown\"}\n");
    }
    {
        FakeControlServer server("{\"ok\":false,\"message\":\"failed to queue shutdown: closed\"}\n");
        EXPECT_EQ(request_core_shutdown(1s).error(), "failed to queue shutdown: closed");
    }
    {
        FakeControlServer server("{\"ok\":false}\n");
        EXPECT_EQ(request_core_shutdown(1s).error(), "core shutdown failed");
    }
}

TEST(CoreHandshake, AnnouncedPortTexts) {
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
    const auto shell = write_fake_core(dir.path(), "echo starting\necho 'CORE_PORTX=1'\nprintf '  CORE_PORT=+5000\\r\\n'\nexec sleep 30");
    auto started = start_or_attach_core(dir.path() / "config", dir.path() / "logs" / "core", 5s, shell);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->ws_url, "ws://127.0.0.1:5000");
    ASSERT_TRUE(started->process);
    EXPECT_EQ(read_file(dir.path() / "args"), "--config-dir\n" + (dir.path() / "config").string() + "\n--log-dir\n" +
                                                  (dir.path() / "logs" / "core").string() + "\n");
    EXPECT_TRUE(*started->process->running());
    kill_and_wait_child(std::move(*started->process));
    EXPECT_TRUE(process_gone(dir.path()));
}

TEST(CoreStart, FailedStartsEndTheChild) {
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
        EXPECT_TRUE(process_gone(dir.path())) << body;
    }
    TempDir empty;
    EXPECT_EQ(start_or_attach_core(empty.path(), empty.path(), 400ms, empty.path() / "velkora").error(),
              "core not found at " + (empty.path() / "VelkoraCore").string());
}

TEST(CoreStart, AttachesOnlyToAPingWithAUsablePort) {
    TempDir dir;
    const auto shell = write_fake_core(dir.path(), "echo CORE_PORT=5001\nexec sleep 30");
    {
        FakeControlServer server("{\"ok\":true,\"wsPort\":4567}\n");
        auto attached = start_or_attach_core(dir.path(), dir.path(), 2s, shell);
        ASSERT_TRUE(attached) << attached.error();
        EXPECT_EQ(attached->ws_url, "ws://127.0.0.1:4567");
        EXPECT_FALSE(attached->process);
        EXPECT_FALSE(fs::exists(dir.path() / "pid"));
    }
    for (const char* reply : {"{\"ok\":true}\n", "{\"ok\":false,\"wsPort\":4567}\n", "{\"ok\":true,\"wsPort\":0}\n"}) {
        FakeControlServer server(reply);
        auto started = start_or_attach_core(dir.path(), dir.path(), 2s, shell);
        ASSERT_TRUE(started) << reply << started.error();
        EXPECT_EQ(started->ws_url, "ws://127.0.0.1:5001") << reply;
        ASSERT_TRUE(started->process);
        kill_and_wait_child(std::move(*started->process));
    }
}

TEST(CoreConnection, WaitersLearnTheOutcomeOnce) {
    CoreConnectionState state;
    EXPECT_FALSE(state.current());
    std::vector<std::string> seen;
    state.when_resolved([&](CoreConnectionState::Outcome outcome) { seen.push_back(outcome.error()); });
    std::thread waiter([&] { EXPECT_EQ(state.wait().error(), "core not found at /x"); });
    state.set_failed("core not found at /x");
    waiter.join();
    EXPECT_EQ(seen, std::vector<std::string>{"core not found at /x"});
    EXPECT_EQ(state.wait().error(), "core not found at /x");
}

}  // namespace
}  // namespace velkora::shell
