#pragma once
// A thread start that refuses, as the system does once it has no thread left to give (the text of
// EAGAIN), for as long as the test says; otherwise it starts threads the system's way. It counts
// the starts it refused. `RefusedThreadNames` refuses only the threads of the names it is given.

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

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

// The system's text when it has no thread left to give.
inline std::string refused_thread_text() { return std::make_error_code(std::errc::resource_unavailable_try_again).message(); }

// Refuses the threads whose names are in the set (none at first), and starts the others.
class RefusedThreadNames {
public:
    void refuse(std::set<std::string> names) {
        std::lock_guard lock(state_->mutex);
        state_->names = std::move(names);
    }
    // The names of the refused starts, in order.
    std::vector<std::string> refused() const {
        std::lock_guard lock(state_->mutex);
        return state_->refused;
    }

    platform::ThreadStart start() const {
        return [state = state_](std::string name, platform::ThreadBody body) -> std::expected<std::thread, std::string> {
            {
                std::lock_guard lock(state->mutex);
                if (state->names.contains(name)) {
                    state->refused.push_back(std::move(name));
                    return std::unexpected(refused_thread_text());
                }
            }
            return platform::start_system_thread(std::move(name), std::move(body));
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::set<std::string> names;
        std::vector<std::string> refused;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkora::test
