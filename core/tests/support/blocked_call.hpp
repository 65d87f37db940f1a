#pragma once
// For tests of a call that blocks until something happens (data arrives, a stop is requested):
// `WhenBlocked` does that something from a thread of its own once the calling thread has gone to
// sleep in the call, seen in /proc, instead of after a pause that is meant to be long enough.
//
//   test::WhenBlocked stop([&] { context.stop->request(); });
//   EXPECT_EQ(blocking_read(), "interrupted");   // the stop comes while the read waits

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace velkora::test {

// The state letter of a thread of this process ('R' running, 'S' asleep in a wait, ...).
inline char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the name may hold anything, so the state follows its last parenthesis.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The bytes that the clients of the IPv4 loopback port `server_port` have received and not yet
// read (the receive queues of their connections, from /proc/net/tcp): established ones, and those
// that the server has closed already (a server that sent all it had while the client was not
// reading leaves them so, with the rest of its bytes still unread); none when no client is
// connected.
inline std::optional<unsigned long> unread_by_clients_of(std::uint16_t server_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    std::optional<unsigned long> unread;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = remote.find(':');
        constexpr std::string_view kEstablished = "01", kCloseWait = "08";
        if ((state != kEstablished && state != kCloseWait) || colon == std::string::npos ||
            std::stoul(remote.substr(colon + 1), nullptr, 16) != server_port)
            continue;
        unread = unread.value_or(0) + std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

class WhenBlocked {
public:
    // Runs `action` once `ready` holds (when given) and then the constructing thread sleeps;
    // after 20 s it runs it anyway, and the call it should have interrupted fails the test.
    explicit WhenBlocked(std::function<void()> action, std::function<bool()> ready = {})
        : caller_(static_cast<pid_t>(::syscall(SYS_gettid))),
          thread_([this, action = std::move(action), ready = std::move(ready)] {
              const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!done_ && std::chrono::steady_clock::now() < give_up) {
                  if ((!ready || ready()) && thread_state(caller_) == 'S') break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              action();
          }) {}
    ~WhenBlocked() {
        done_ = true;
        thread_.join();
    }
    WhenBlocked(const WhenBlocked&) = delete;
    WhenBlocked& operator=(const WhenBlocked&) = delete;

private:
    pid_t caller_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace velkora::test
