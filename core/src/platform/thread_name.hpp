#pragma once
// Thread names. The operating system keeps at most 15 bytes of a thread's name; the full name is
// kept here for the log records and crash reports of that thread. The main thread is named "main"
// until it is named otherwise.

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velkora::platform {

// Names the calling thread: the whole name for this process, a prefix of at most 15 bytes
// (never a partial UTF-8 character) for the operating system.
void set_current_thread_name(std::string_view name);

// The calling thread's full name; none for a thread that was never named.
std::optional<std::string_view> current_thread_name();

// The name, or "ThreadId(<n>)" with a number that is unique in the process.
std::string current_thread_label();

// The prefix of `name` that the operating system keeps.
std::string_view os_thread_name_prefix(std::string_view name);

// Starts a thread that names itself first. The error is the system's text when the thread cannot
// be created.
template <class F>
std::expected<std::thread, std::string> spawn_named_thread(std::string name, F&& body) {
    try {
        return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
            set_current_thread_name(name);
            std::invoke(body);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
}

// How the core starts a thread on behalf of a plugin or a device (a device runner, a watcher):
// the error is the system's text, and the caller logs it and goes on without that thread. The
// system's way is `start_system_thread`; tests hand in one that fails.
using ThreadBody = std::move_only_function<void()>;
using ThreadStart = std::function<std::expected<std::thread, std::string>(std::string name, ThreadBody body)>;

// `spawn_named_thread`, or for an empty name a thread that keeps the system's (none).
std::expected<std::thread, std::string> start_system_thread(std::string name, ThreadBody body);

// `start` when there is one, else `start_system_thread`.
std::expected<std::thread, std::string> start_thread(const ThreadStart& start, std::string name, ThreadBody body);

// As spawn_named_thread for a std::jthread; the body may take the thread's stop token.
template <class F>
std::expected<std::jthread, std::string> spawn_named_jthread(std::string name, F&& body) {
    try {
        return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
            set_current_thread_name(name);
            if constexpr (std::invocable<F&, std::stop_token>)
                std::invoke(body, std::move(stop));
            else
                std::invoke(body);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
}

}  // namespace velkora::platform
