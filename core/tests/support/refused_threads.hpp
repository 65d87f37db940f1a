#pragma once
// A thread start that refuses, as the system does once it has no thread left to give (the text of
// EAGAIN), for as long as the test says; otherwise it starts threads the system's way. It counts
// the starts it refused.

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "platform/thread_name.hpp"

namespace velkora::test {

class RefusedThreads {
public:
    // Refuses every start from now on (`refuse(false)`: none).
    void refuse(bool on) { state_->refusing.store(on); }
    int refused() const { return state_->refused.load(); }

    platform::ThreadStart start() const {
        return [state = state_](std::string name, platform::ThreadBody body) -> std::expected<std::thread, std::string> {
            if (state->refusing.load()) {
                state->refused.fetch_add(1);
                return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again).message());
            }
            return platform::start_system_thread(std::move(name), std::move(body));
        };
    }

private:
    struct State {
        std::atomic<bool> refusing{true};
        std::atomic<int> refused{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkora::test
