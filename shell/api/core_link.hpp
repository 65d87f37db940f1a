#pragma once
// The shell's link to the core: the control-socket client (127.0.0.1:38967, one JSON line each
// way, only a listener of this user is trusted), attaching to a running core or starting
// `VelkoraCore` from beside the shell and reading the "CORE_PORT=" line of its standard output,
// the started core process, and the state of the link that page commands wait for.
//
// Log records: target velkora_lib (shell_log.hpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/loopback_tcp.hpp"
#include "platform/spawn.hpp"

namespace velkora::shell {

inline constexpr platform::Ipv4Endpoint core_control_address{{127, 0, 0, 1}, 38967};
inline constexpr std::string_view core_port_prefix = "CORE_PORT=";
inline constexpr std::string_view core_program_name = "VelkoraCore";
inline constexpr std::size_t core_line_limit = 8192;

// "ws://127.0.0.1:" and the port.
std::string core_ws_url(std::uint16_t port);

enum class ControlCommand { ping, shutdown };

struct CoreControlResponse {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<std::uint16_t> ws_port;

    friend bool operator==(const CoreControlResponse&, const CoreControlResponse&) = default;
};

// The reply line: an object with `ok` (required), `message` and `wsPort` (null or absent for none),
// other keys ignored, no key twice; or the array [ok, message, wsPort].
std::expected<CoreControlResponse, std::string> parse_core_control_response(std::string_view text);

// One request: connect, write, read and close, each bounded by `timeout`.
std::expected<CoreControlResponse, std::string> send_core_control_request(ControlCommand command,
                                                                          std::chrono::milliseconds timeout);

// "shutdown": success when the reply says ok; its message (or "core shutdown failed") otherwise.
std::expected<void, std::string> request_core_shutdown(std::chrono::milliseconds timeout);

// The handshake line's port: an optional "+" and decimal digits, 1 to 65535, with the reason
// ("cannot parse integer from empty string", "invalid digit found in string", "number too large
// to fit in target type", "number would be zero for non-zero type") on failure.
std::expected<std::uint16_t, std::string> parse_announced_port(std::string_view text);

// The core process this shell started; empty when it attached or was given a port.
class CoreProcess {
public:
    // Stores `child`; one held before is let go, still running.
    void set(std::optional<platform::SpawnedChild> child);
    std::optional<platform::SpawnedChild> take();
    bool holds() const;

private:
    mutable std::mutex mutex_;
    std::optional<platform::SpawnedChild> child_;
};

// Ends the process and waits for it; failures are ignored.
void kill_and_wait_child(platform::SpawnedChild child);

// Pending until the link is made, then Ready with the WebSocket address or Failed with the error.
class CoreConnectionState {
public:
    using Outcome = std::expected<std::string, std::string>;

    void set_ready(std::string ws_url);
    void set_failed(std::string error);
    // Blocks while Pending (wait_core_ws_url).
    Outcome wait() const;
    // None while Pending.
    std::optional<Outcome> current() const;
    // Calls `done` once the link is resolved: at once when it is, else on the thread that
    // resolves it (without the lock held).
    void when_resolved(std::function<void(Outcome)> done);
    // How the link is made again (attach, else start) when the page asks after a failure; it
    // ends with set_ready or set_failed. Without one a failure is final.
    void set_relink(std::function<void()> relink);
    // What the page's request for the link does: when_resolved, except that a link that failed is
    // made again first (once for everyone who asks meanwhile), and `done` learns how that went.
    void ask(std::function<void(Outcome)> done);

private:
    void resolve(Outcome outcome);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Outcome> state_;
    std::vector<std::function<void(Outcome)>> waiters_;
    std::function<void()> relink_;
};

struct CoreStartResult {
    std::optional<platform::SpawnedChild> process;
    std::string ws_url;
};

// How a shell starts the core: the folder it is looked for in (beside `shell_exe`, this program by
// default) and the options after "--config-dir" and "--log-dir".
struct CoreSpawnOptions {
    std::optional<std::filesystem::path> shell_exe;
    // "--bundled-plugins-only" and "--disable-pause-mode" (the simple shell's core).
    bool bundled_plugins_only = false;
    bool disable_pause_mode = false;
    // "--ui-exe" and this program's path ("Cannot determine UI executable path: …" when unknown);
    // `ui_exe` stands in for the path when set.
    bool pass_ui_exe = false;
    std::optional<std::filesystem::path> ui_exe;
};

// Attaches to a core that answers a ping (500 ms), else starts `VelkoraCore` from the folder of
// `shell_exe` (this program by default) with "--config-dir", `config_dir`, "--log-dir", `log_dir`
// and waits at most `timeout` for its port. A failed start ends and reaps the child.
std::expected<CoreStartResult, std::string> start_or_attach_core(
    const std::filesystem::path& config_dir, const std::filesystem::path& log_dir, std::chrono::milliseconds timeout,
    std::optional<std::filesystem::path> shell_exe = std::nullopt);
std::expected<CoreStartResult, std::string> start_or_attach_core(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& log_dir,
                                                                 std::chrono::milliseconds timeout,
                                                                 const CoreSpawnOptions& options);

// The body of the thread "core-startup": start_or_attach_core with 8 s, then the link state.
void core_startup_thread(std::filesystem::path config_dir, std::filesystem::path log_dir,
                         std::shared_ptr<CoreProcess> process, std::shared_ptr<CoreConnectionState> connection);

// Starts "core-startup"; the error is the system's text.
std::expected<void, std::string> spawn_core_startup_thread(std::filesystem::path config_dir,
                                                           std::filesystem::path log_dir,
                                                           std::shared_ptr<CoreProcess> process,
                                                           std::shared_ptr<CoreConnectionState> connection);

// The time of the waits of `stop_core_for_frontend_switch` (a test's clock stands in for the real one).
struct StopClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

// Shuts the core down before another interface takes over and waits until it no longer answers:
// a shutdown request (1 s); when it fails, a core this shell started is ended, while one it only
// attached to fails the stop if it still answers a ping. A started core gets 8 s to end (then it
// is ended), and the control port 8 s to fall silent ("Timed out waiting for core to stop"),
// looked at every 120 ms.
std::expected<void, std::string> stop_core_for_frontend_switch(CoreProcess& process, const StopClock& clock = {});

}  // namespace velkora::shell
