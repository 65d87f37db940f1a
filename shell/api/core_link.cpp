/*
 * Links the shell to a core process over loopback TCP and through the core's standard output. A
 * start first pings the control socket and attaches if a usable port comes back; otherwise it
 * spawns the core, and a detached reader thread hands the announced port back through a shared
 * channel. The outcome then goes into the connection state, which wakes blocked threads and runs
 * queued callbacks, while a spawned child is kept in the process holder. Stopping goes the other
 * way: take the child out, ask for shutdown, then wait for the process to end and the control port
 * to fall silent.
 */
#include "api/core_link.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/shell_log.hpp"
#include "api/strict_json.hpp"
#include "platform/program.hpp"
#include "platform/thread_name.hpp"

namespace velkora::shell {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// start_or_attach_core recognises this case by the end of the error text, so whatever wraps it
// must keep this text last.
constexpr std::string_view kCoreLinkPeerError = "the control socket belongs to another user";

std::string_view command_name(ControlCommand command) {
    return command == ControlCommand::shutdown ? "shutdown" : "ping";
}

// Three results: null gives an empty optional, a string gives its value, and anything else is an
// error. The array form depends on null, since it cannot leave an element out.
std::expected<std::optional<std::string>, std::string> read_message(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string");
    return value.get<std::string>();
}

std::expected<std::optional<std::uint16_t>, std::string> read_port(const json& value) {
    if (value.is_null()) return std::nullopt;
    // The JSON library may hold a non-negative number as signed or unsigned; both are accepted
    // here. Negative numbers and fractions such as 80.0 are a type error, not a range error.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected u16");
    // Read at 64 bits so that the range check sees the real number: 65536 is refused instead of
    // wrapping to 0 in the narrowing cast below.
    const auto number = value.get<std::uint64_t>();
    if (number > 65535) return std::unexpected("invalid value: integer `" + std::to_string(number) + "`, expected u16");
    return static_cast<std::uint16_t>(number);
}

// The socket layer's texts are the system's messages; the control client's errors carry the
// error's number too, as "<message> (os error N)".
std::string with_os_error(const std::string& text) {
    // Works backwards from the text to its number by comparing it with the system's message for 1
    // to 133. A text that matches none of them, such as one the socket layer words itself, is
    // returned unchanged.
    for (int number = 1; number < 134; ++number)
        if (platform::error_text(number) == text) return platform::os_error_text(number);
    return text;
}

}  // namespace

std::string core_ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); }

std::expected<CoreControlResponse, std::string> parse_core_control_response(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::unexpected(value.error());
    CoreControlResponse response;
    if (value->is_array()) {
        const json& items = *value;
        // The array form is positional, so a missing message or port must be written as null:
        // [true,null,4123] is accepted, while [true] fails on its length.
        if (items.size() != 3) return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected 3 elements");
        if (!items[0].is_boolean()) return std::unexpected("invalid type: " + json_type_name(items[0]) + ", expected a boolean");
        response.ok = items[0].get<bool>();
        auto message = read_message(items[1]);
        if (!message) return std::unexpected(message.error());
        auto port = read_port(items[2]);
        if (!port) return std::unexpected(port.error());
        response.message = std::move(*message);
        response.ws_port = *port;
        return response;
    }
    if (!value->is_object()) return std::unexpected("invalid type: " + json_type_name(*value) + ", expected an object");
    const auto ok = value->find("ok");
    if (ok == value->end()) return std::unexpected(std::string("missing field `ok`"));
    if (!ok->is_boolean()) return std::unexpected("invalid type: " + json_type_name(*ok) + ", expected a boolean");
    response.ok = ok->get<bool>();
    // An absent key leaves the optional empty, the same result as null; a value of the wrong type
    // still fails the whole reply.
    if (const auto message = value->find("message"); message != value->end()) {
        auto read = read_message(*message);
        if (!read) return std::unexpected(read.error());
        response.message = std::move(*read);
    }
    if (const auto port = value->find("wsPort"); port != value->end()) {
        auto read = read_port(*port);
        if (!read) return std::unexpected(read.error());
        response.ws_port = *read;
    }
    return response;
}

std::expected<CoreControlResponse, std::string> send_core_control_request(ControlCommand command,
                                                                          std::chrono::milliseconds timeout) {
    auto stream = platform::BlockingTcpStream::connect(core_control_address, timeout);
    if (!stream) {
        // A connect timeout gets a fixed wording without an error number; other causes go through
        // the number lookup.
        const std::string cause =
            stream.error() == platform::error_text(ETIMEDOUT) ? "connection timed out" : with_os_error(stream.error());
        return std::unexpected("Failed to connect core control socket: " + cause);
    }
    // Whoever holds the port must be one of our own processes before its reply is believed.
    auto owner = platform::tcp_socket_owner(stream->peer(), stream->local());
    // An owner that cannot be determined is refused just like a foreign one. The check comes
    // before anything is written, so such a peer never receives the command either.
    if (!owner || *owner != platform::effective_uid())
        return std::unexpected("Failed to connect core control socket: " + std::string(kCoreLinkPeerError));
    if (auto set = stream->set_read_timeout(timeout); !set)
        return std::unexpected("Failed to set control read timeout: " + with_os_error(set.error()));
    if (auto set = stream->set_write_timeout(timeout); !set)
        return std::unexpected("Failed to set control write timeout: " + with_os_error(set.error()));
    // The compact dump escapes line breaks inside strings, so the newline sent after it is the
    // only one and marks the end of the request.
    const std::string request = json{{"command", command_name(command)}}.dump();
    if (auto written = stream->write_all(request); !written)
        return std::unexpected("Failed to write control request: " + with_os_error(written.error()));
    if (auto written = stream->write_all("\n"); !written)
        return std::unexpected("Failed to write control request delimiter: " + with_os_error(written.error()));

    std::string line;
    bool received = false;
    char buffer[core_line_limit];
    for (;;) {
        auto n = stream->read_some(buffer, sizeof buffer);
        if (!n) return std::unexpected("Failed to read control response: " + with_os_error(n.error()));
        // A peer that closes without a final newline still gets its bytes parsed as the reply;
        // only a close before the first byte is reported as no response.
        if (*n == 0) break;
        received = true;
        line.append(buffer, *n);
        // The first newline ends the reply, and whatever followed it in the same read is dropped.
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            break;
        }
        // Looked at only while no newline has arrived. The line holds at most 8192 bytes before a
        // read and a read adds at most 8192, so it never grows past 16384.
        if (line.size() > core_line_limit)
            return std::unexpected(std::string("Failed to read control response: the line is longer than 8192 bytes"));
    }
    if (!received) return std::unexpected(std::string("Core control socket closed without response"));
    const auto first = line.find_first_not_of(" \t\r\n\f\v");
    const auto last = line.find_last_not_of(" \t\r\n\f\v");
    // A reply of nothing but blanks becomes an empty view, so it fails in the parser instead of
    // computing a length from npos.
    const std::string_view trimmed =
        first == std::string::npos ? std::string_view() : std::string_view(line).substr(first, last - first + 1);
    auto response = parse_core_control_response(trimmed);
    if (!response) return std::unexpected("Failed to parse control response: " + response.error());
    return response;
}

std::expected<void, std::string> request_core_shutdown(std::chrono::milliseconds timeout) {
    auto response = send_core_control_request(ControlCommand::shutdown, timeout);
    if (!response) return std::unexpected(response.error());
    // The flag alone decides: a message that comes with ok is ignored, and one that comes with a
    // refusal becomes the error text.
    if (response->ok) return {};
    return std::unexpected(response->message.value_or("core shutdown failed"));
}

// For example "+8080" and "08080" both give 8080, "+" and "-1" fail as invalid digits, and "000"
// fails as zero. Blanks are not skipped here; the handshake reader trims the line's ends, but a
// blank right after the prefix is still an invalid digit.
std::expected<std::uint16_t, std::string> parse_announced_port(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow 32 bits. "70000" passes 7, 70, 700 and 7000, then fails at 70000.
        // Because the loop stops there, "70000x" is reported as too large, not as an invalid
        // digit.
        if (value > 65535) return std::unexpected(std::string("number too large to fit in target type"));
    }
    if (value == 0) return std::unexpected(std::string("number would be zero for non-zero type"));
    return static_cast<std::uint16_t>(value);
}

void CoreProcess::set(std::optional<platform::SpawnedChild> child) {
    std::optional<platform::SpawnedChild> previous;
    {
        std::lock_guard lock(mutex_);
        // The old child is moved to a local declared outside the locked block, so its destructor
        // runs after the mutex is released. The reset is needed because an optional still counts
        // as holding a value after that value was moved from.
        if (child_) previous.emplace(std::move(*child_));
        child_.reset();
        if (child) child_.emplace(std::move(*child));
    }
    // `previous` goes out of scope here: let go, not ended (it is reaped when it ends).
}

// Hands ownership to the caller. Under the lock only one of several callers gets the child; the
// others get none, so two threads cannot both end the same process.
std::optional<platform::SpawnedChild> CoreProcess::take() {
    std::lock_guard lock(mutex_);
    std::optional<platform::SpawnedChild> taken;
    if (child_) taken.emplace(std::move(*child_));
    child_.reset();
    return taken;
}

// A snapshot only: another thread may set or take the child right after the lock is released, so
// act on the result of take() instead.
bool CoreProcess::holds() const {
    std::lock_guard lock(mutex_);
    return child_.has_value();
}

void kill_and_wait_child(platform::SpawnedChild child) { child.kill_and_wait(); }

void CoreConnectionState::set_ready(std::string ws_url) { resolve(Outcome(std::move(ws_url))); }

void CoreConnectionState::set_failed(std::string error) { resolve(Outcome(std::unexpected(std::move(error)))); }

// The state is stored and the queue emptied under one lock. A callback registered at the same
// moment is therefore either in the swapped queue or sees the state itself, and is neither lost
// nor run twice.
void CoreConnectionState::resolve(Outcome outcome) {
    std::vector<std::function<void(Outcome)>> waiters;
    {
        std::lock_guard lock(mutex_);
        state_ = outcome;
        waiters.swap(waiters_);
    }
    changed_.notify_all();
    // Run without the lock because a callback may call back into this object, and locking a
    // std::mutex twice on one thread is not allowed. Each callback gets its own copy of the
    // outcome.
    for (auto& waiter : waiters) waiter(outcome);
}

CoreConnectionState::Outcome CoreConnectionState::wait() const {
    std::unique_lock lock(mutex_);
    // The predicate is tested again under the lock after each wake-up. If ask() has put the link
    // back to pending before this thread gets the lock, it goes on waiting for the next outcome.
    changed_.wait(lock, [this] { return state_.has_value(); });
    return *state_;
}

std::optional<CoreConnectionState::Outcome> CoreConnectionState::current() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void CoreConnectionState::when_resolved(std::function<void(Outcome)> done) {
    std::optional<Outcome> now;
    {
        std::lock_guard lock(mutex_);
        if (!state_) {
            waiters_.push_back(std::move(done));
            return;
        }
        now = state_;
    }
    // Reached only when the link was already resolved, with a copy taken under the lock; the
    // callback then runs on the caller's own thread before this returns.
    done(std::move(*now));
}

void CoreConnectionState::set_relink(std::function<void()> relink) {
    std::lock_guard lock(mutex_);
    relink_ = std::move(relink);
}

void CoreConnectionState::ask(std::function<void(Outcome)> done) {
    std::function<void()> relink;
    {
        std::lock_guard lock(mutex_);
        // Only a failed link with a relink function is retried. A ready link, a pending one, or a
        // failure without a way to relink goes straight to when_resolved.
        if (state_ && !state_->has_value() && relink_) {
            // Going back to pending under the lock claims the retry. If A asks after a failure and
            // B asks while the retry runs, B finds no state, starts nothing and queues, and both
            // get the one result.
            state_.reset();
            relink = relink_;
        }
    }
    if (relink) {
        shell_log(LogLevel::info, "[core] the page asks for the core after a failed link; trying again");
        // Called on a copy and without the lock, since it may call set_ready or set_failed before
        // it returns, and those take the same mutex.
        relink();
    }
    // Must come after the reset, or the caller would be given the old failure. It works whether
    // the retry has already finished or is still running on another thread.
    when_resolved(std::move(done));
}

namespace {

// One result from the handshake reader to the waiting thread; tells a closed channel apart.
struct HandshakeChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<CoreConnectionState::Outcome> message;
    bool closed = false;

    void send(CoreConnectionState::Outcome outcome) {
        {
            std::lock_guard lock(mutex);
            // The first message wins; later ones, or ones sent after close(), are dropped, so the
            // waiting thread sees a single outcome.
            if (!message && !closed) message = std::move(outcome);
        }
        changed.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

// Reads the core's standard output until the handshake line, sends one message, stops.
void core_handshake_reader(platform::OwnedFd pipe, std::shared_ptr<HandshakeChannel> channel) {
    std::string line;
    bool overlong = false;  // the rest of a line too long to be the handshake is skipped
    char buffer[core_line_limit];
    // True means the search is over, not that it succeeded: a line with the prefix but a bad port
    // sends an error and also stops the reader. Blank lines and other output return false and are
    // passed over.
    auto handle_line = [&](std::string_view text) -> bool {
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string_view::npos) return false;
        const auto last = text.find_last_not_of(" \t\r\n\f\v");
        text = text.substr(first, last - first + 1);
        if (!text.starts_with(core_port_prefix)) return false;
        auto port = parse_announced_port(text.substr(core_port_prefix.size()));
        if (port)
            channel->send(core_ws_url(*port));
        else
            channel->send(std::unexpected("Invalid port announced by core: " + port.error()));
        return true;
    };
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        // A read interrupted by a signal has lost nothing and is simply tried again; other errors
        // end the handshake.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            channel->send(std::unexpected("Failed to read core stdout: " + platform::os_error_text(errno)));
            break;
        }
        if (n == 0) {
            // At end of output an unfinished last line still counts, so a core that prints its
            // port without a newline and closes the stream is understood. After an overlong line
            // the leftover is not tried.
            if (!overlong && !line.empty() && handle_line(line)) break;
            channel->send(std::unexpected(std::string("core exited before reporting handshake data")));
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        bool done = false;
        // One read may hold several lines or part of one. With "hello\nCORE_PORT=41" and then
        // "23\n", the first line is passed over, the partial one stays in line, and the second
        // read completes it to port 4123.
        while (!chunk.empty() && !done) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!overlong) line.append(piece);
            // Dropping the text keeps memory bounded when the core prints a huge line. The flag
            // stays set across reads until a newline, so the tail of that line cannot be mistaken
            // for a handshake.
            if (line.size() > core_line_limit) {
                overlong = true;
                line.clear();
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            // Only a line that its newline has completed is examined here; otherwise a port cut in
            // two by a read would be taken as the shorter number.
            if (!overlong) done = handle_line(line);
            overlong = false;
            line.clear();
        }
        if (done) break;
    }
    // Each way out of the loop has already sent a message. Closing afterwards does not discard it,
    // and the waiting side looks at the message before it considers the channel closed.
    channel->close();
}

}  // namespace

std::expected<CoreStartResult, std::string> start_or_attach_core(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& log_dir,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::optional<std::filesystem::path> shell_exe) {
    CoreSpawnOptions options;
    options.shell_exe = std::move(shell_exe);
    return start_or_attach_core(config_dir, log_dir, timeout, options);
}

std::expected<CoreStartResult, std::string> start_or_attach_core(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& log_dir,
                                                                 std::chrono::milliseconds timeout,
                                                                 const CoreSpawnOptions& options) {
    const auto& shell_exe = options.shell_exe;
    auto ping = send_core_control_request(ControlCommand::ping, 500ms);
    // Attaching needs an ok reply and a port other than 0. The result then carries no process,
    // which tells later code that this shell did not start the core.
    if (ping && ping->ok && ping->ws_port && *ping->ws_port != 0) {
        const std::string url = core_ws_url(*ping->ws_port);
        shell_log(LogLevel::info, "[core] attached to existing core", {{"ws_url", url}});
        return CoreStartResult{std::nullopt, url};
    }
    // These branches only choose a log record; in both cases the code goes on to start a core. An
    // ordinary failed ping, as when no core is running, is not logged.
    if (!ping && ping.error().ends_with(kCoreLinkPeerError))
        shell_log(LogLevel::warn, "[core] the control socket is held by another user; not using it", {{"err", ping.error()}});
    else if (ping && ping->ok && ping->ws_port)
        shell_log(LogLevel::warn, "[core] the running core announced port 0; not using it");

    std::filesystem::path exe;
    if (shell_exe) {
        exe = *shell_exe;
    } else {
        auto own = platform::current_exe_path();
        if (!own) return std::unexpected("Cannot determine current exe: " + own.error());
        exe = *own;
    }
    if (!exe.has_parent_path()) return std::unexpected(std::string("Cannot determine exe directory"));
    const std::filesystem::path core = exe.parent_path() / core_program_name;
    std::error_code error;
    // Any failure to look at the path gives the same error as a missing file, so nothing is
    // spawned in either case.
    if (std::filesystem::status(core, error).type() == std::filesystem::file_type::not_found || error)
        return std::unexpected("core not found at " + core.string());
    std::vector<std::string> args = {"--config-dir", config_dir.string(), "--log-dir", log_dir.string()};
    if (options.bundled_plugins_only) args.emplace_back("--bundled-plugins-only");
    if (options.disable_pause_mode) args.emplace_back("--disable-pause-mode");
    // pass_ui_exe is the switch: a ui_exe set without it has no effect. With it, this program's
    // own path is looked up only if ui_exe is empty, and shell_exe plays no part.
    if (options.pass_ui_exe) {
        std::filesystem::path ui = options.ui_exe.value_or(std::filesystem::path());
        if (!options.ui_exe) {
            auto own = platform::current_exe_path();
            if (!own) return std::unexpected("Cannot determine UI executable path: " + own.error());
            ui = *own;
        }
        args.emplace_back("--ui-exe");
        args.push_back(ui.string());
    }

    shell_log(LogLevel::info, "[core] Spawning core", {{"path", core.string()}});
    platform::SpawnRequest request;
    request.program = core;
    request.args = std::move(args);
    // The pipe is what carries the port line back; without it there would be no handshake to read.
    // Standard error stays shared with the shell.
    request.pipe_stdout = true;
    request.inherit_stderr = true;
    auto child = platform::SpawnedChild::spawn(request);
    if (!child) return std::unexpected("Failed to spawn core: " + child.error());

    platform::OwnedFd out = child->take_stdout();
    if (!out.valid()) {
        // From the spawn on, each failing return first ends the child, because the caller gets
        // only an error text and would have no handle to a core left running.
        kill_and_wait_child(std::move(*child));
        return std::unexpected(std::string("No stdout from core"));
    }
    // Shared because the reader is detached and may outlive this call: after a timeout it can
    // still be sending while this function has already returned.
    auto channel = std::make_shared<HandshakeChannel>();
    auto reader = platform::spawn_named_thread("core-stdout-handshake", [pipe = std::move(out), channel]() mutable {
        core_handshake_reader(std::move(pipe), channel);
    });
    if (!reader) {
        kill_and_wait_child(std::move(*child));
        return std::unexpected("Failed to spawn core handshake reader thread: " + reader.error());
    }
    reader->detach();

    std::unique_lock lock(channel->mutex);
    // The condition is tested before sleeping, so a reader that finished before the lock was taken
    // is not missed. False means the timeout passed with neither a message nor a close.
    const bool arrived = channel->changed.wait_for(lock, timeout, [&] { return channel->message || channel->closed; });
    // Copied while the lock is held, since the reader may still be using the channel once it is
    // released.
    std::optional<CoreConnectionState::Outcome> message = channel->message;
    lock.unlock();
    if (!arrived) {
        kill_and_wait_child(std::move(*child));
        return std::unexpected("Timed out waiting for core handshake (CORE_PORT) after " + std::to_string(timeout.count()) + "ms");
    }
    if (!message) {
        kill_and_wait_child(std::move(*child));
        return std::unexpected(std::string("Core handshake channel disconnected"));
    }
    // A message did arrive but carries a failure, such as a bad port or a core that exited early;
    // its text is passed on unchanged.
    if (!*message) {
        kill_and_wait_child(std::move(*child));
        return std::unexpected(message->error());
    }
    shell_log(LogLevel::info, "[core] core started", {{"ws_url", **message}});
    return CoreStartResult{std::move(*child), **message};
}

void core_startup_thread(std::filesystem::path config_dir, std::filesystem::path log_dir,
                         std::shared_ptr<CoreProcess> process, std::shared_ptr<CoreConnectionState> connection) {
    auto started = start_or_attach_core(config_dir, log_dir, 8s);
    if (!started) {
        shell_log(LogLevel::error, "[core] failed to start", {{"err", started.error()}});
        connection->set_failed(started.error());
        return;
    }
    // Stored before the link is declared ready, because set_ready runs the queued callbacks on
    // this thread and they may need the started core. After an attach there is no process, and
    // set() then clears the holder.
    process->set(std::move(started->process));
    connection->set_ready(started->ws_url);
}

// The thread is detached and keeps both shared objects alive through its own pointers. If it
// cannot be started, the connection is left as it was, so the caller must resolve it for anyone
// waiting.
std::expected<void, std::string> spawn_core_startup_thread(std::filesystem::path config_dir,
                                                           std::filesystem::path log_dir,
                                                           std::shared_ptr<CoreProcess> process,
                                                           std::shared_ptr<CoreConnectionState> connection) {
    auto thread = platform::spawn_named_thread(
        "core-startup", [config_dir = std::move(config_dir), log_dir = std::move(log_dir), process, connection]() mutable {
            core_startup_thread(std::move(config_dir), std::move(log_dir), std::move(process), std::move(connection));
        });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return {};
}

std::expected<void, std::string> stop_core_for_frontend_switch(CoreProcess& process, const StopClock& clock) {
    // A replaced clock must supply a now() that moves on as its sleep is called; with one that
    // stands still, the deadlines below are never reached.
    auto pause = [&clock](std::chrono::milliseconds length) {
        if (clock.sleep)
            clock.sleep(length);
        else
            std::this_thread::sleep_for(length);
    };
    // Takes ownership for the whole stop, so the holder is empty from here on, even if the stop
    // fails later.
    std::optional<platform::SpawnedChild> child = process.take();
    auto shutdown = request_core_shutdown(1s);
    if (!shutdown) {
        if (!child) {
            // With no child of our own, a failed shutdown matters only if something still replies
            // to a ping; even a reply with ok false counts. If nothing replies, there is no core
            // left to stop and the code goes on.
            if (send_core_control_request(ControlCommand::ping, 200ms)) return std::unexpected(shutdown.error());
        } else {
            shell_log(LogLevel::warn,
                      "[core] graceful shutdown failed during frontend switch; terminating owned core child",
                      {{"err", shutdown.error()}});
            child->kill_and_wait();
        }
    }
    if (child) {
        const auto deadline = clock.now() + 8s;
        for (;;) {
            auto running = child->running();
            if (!running) return std::unexpected("Failed while waiting for core process to exit: " + running.error());
            if (!*running) break;
            // If the checks themselves take no time, they fall at 0, 120, 240 ms and so on; the
            // 67th pause ends at 8040 ms, the first check past the limit, and the child is then
            // ended by force.
            if (clock.now() >= deadline) {
                child->kill_and_wait();
                break;
            }
            pause(120ms);
        }
    }
    // A fresh 8 s, not the rest of the first wait. A started core passes through here too, since
    // its process ending does not by itself show that nothing answers on the control port.
    const auto deadline = clock.now() + 8s;
    for (;;) {
        // Any failed request counts as silence, whether refused, timed out or unreadable. The ping
        // comes before the deadline check, so a port that falls silent during the last pause still
        // counts as success.
        if (!send_core_control_request(ControlCommand::ping, 200ms)) return {};
        if (clock.now() >= deadline) return std::unexpected(std::string("Timed out waiting for core to stop"));
        pause(120ms);
    }
}

}  // namespace velkora::shell
