/*
 * Lets one process per user and name hold a lock, while later starts send it their working folder
 * and arguments over a Unix socket. The lock file decides who is first; the socket just carries
 * messages and is created by the lock's holder. In the holder an acceptor thread reads the
 * messages into a queue, and an idle source on the GLib main loop passes them to the handler, so
 * the handler runs on the loop's thread. Messages that come before `listen` wait in the queue. The
 * destructor stops the thread before it removes the source and the socket.
 */
#include "api/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/known_folders.hpp"
#include "platform/loopback_tcp.hpp"

namespace velkora::shell {

namespace {

using platform::OwnedFd;
using platform::os_error_text;

// 1048576 bytes; a message of exactly this size still passes.
constexpr std::size_t kSingleInstanceMaxMessage = 1 << 20;
constexpr auto kSingleInstanceHandOverWait = std::chrono::seconds(5);

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its closing NUL. On Linux the field has 108 bytes, so 107 characters
    // fit and 108 are refused instead of being cut to another path.
    if (text.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The limit applies to each single receive or send, not to the whole exchange. 2500 ms is split
// into 2 s and 500000 microseconds.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error; without it SIGPIPE would end the
        // process by default.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side; false on an error or past the size limit.
bool read_to_end(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive that hits the timeout also ends here, as an error.
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kSingleInstanceMaxMessage) return false;
    }
}

// The message: the working folder, then each argument, each ended by a NUL byte.
std::string encode(const std::string& working_dir, const std::vector<std::string>& args) {
    // The folder is written even when it is empty, as a lone NUL, so that the first argument is
    // never mistaken for it.
    std::string message = working_dir;
    message += '\0';
    for (const auto& arg : args) {
        message += arg;
        message += '\0';
    }
    return message;
}

// Reverses `encode`: "/home", NUL, "velkora", NUL gives two parts. Empty parts are kept, and an
// ending NUL adds no extra one; a last part without its NUL is taken as it stands.
std::vector<std::string> split_nul(std::string_view message) {
    std::vector<std::string> parts;
    while (!message.empty()) {
        const auto end = message.find('\0');
        parts.emplace_back(message.substr(0, end));
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return parts;
}

std::string working_folder() {
    std::error_code error;
    auto here = std::filesystem::current_path(error);
    return error ? std::string() : here.string();
}

// Hands the message over; false when no running shell took it.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path, const std::string& message) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    // Fails at once when no socket file exists or nobody listens on it; the claim loop takes that
    // as a reason to try again.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::unexpected(os_error_text(errno));
    set_timeouts(fd.get(), kSingleInstanceHandOverWait);
    if (!send_all(fd.get(), message)) return std::unexpected(os_error_text(errno));
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    // The half-close above lets the other side see the end of the message; without it both would
    // wait for more until a timeout. The answer counts only when it is exactly "ok" and the peer
    // has closed.
    if (!read_to_end(fd.get(), answer) || answer != "ok")
        return std::unexpected(std::string("the running shell did not take the hand-over"));
    return {};
}

}  // namespace

struct SingleInstance::State {
    // Declared first and so destroyed last: the lock is let go after the listener is closed. The
    // kernel also drops it when the process dies, so a crash leaves no stale lock.
    OwnedFd lock;
    OwnedFd listener;
    std::filesystem::path socket_path;
    // Wakes the acceptor to end.
    OwnedFd wake_read;
    OwnedFd wake_write;
    std::thread acceptor;

    std::mutex mutex;
    // Filled by the acceptor thread and emptied on the main loop, under the mutex.
    std::deque<std::pair<std::vector<std::string>, std::string>> pending;
    SecondInstanceHandler handler;
    guint delivery = 0;  // the idle source that hands `pending` over, while one is scheduled

    // With the mutex held.
    void schedule_delivery() {
        // Without a handler the messages stay queued until `listen`. One scheduled source is
        // enough, since it takes whatever has gathered by the time it runs.
        if (!handler || pending.empty() || delivery) return;
        delivery = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                std::deque<std::pair<std::vector<std::string>, std::string>> taken;
                SecondInstanceHandler handler;
                {
                    // The loop may start this callback before g_idle_add has returned on the other
                    // thread. Waiting for the mutex ensures that the source id is stored before it
                    // is cleared here; otherwise a stale id would block later deliveries.
                    std::lock_guard lock(state->mutex);
                    taken.swap(state->pending);
                    handler = state->handler;
                    state->delivery = 0;
                }
                // Called without the mutex, so a slow handler does not hold up the acceptor and
                // may itself call `listen`.
                for (auto& [args, working_dir] : taken) handler(std::move(args), std::move(working_dir));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Takes one hand-over: a process of this user, its message read whole, answered "ok".
    void take(int listening) {
        // The listener does not block, so a peer that left after poll gives an error here instead
        // of a hang. The accepted socket does block, which lets the timeouts below take effect.
        OwnedFd connection(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel supplies the peer's credentials, so the user id does not depend on anything
        // the peer sends.
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
        // Connections are handled one at a time; a silent peer must not keep the others waiting
        // for long.
        set_timeouts(connection.get(), std::chrono::seconds(2));
        std::string message;
        if (!read_to_end(connection.get(), message)) return;
        send_all(connection.get(), "ok");
        // Closing is part of the answer: the sender reads until the end of the stream before it
        // compares the text.
        connection.reset();
        auto parts = split_nul(message);
        // A peer that closed without sending anything gives no parts and is not queued.
        if (parts.empty()) return;
        std::string working_dir = std::move(parts.front());
        parts.erase(parts.begin());
        std::lock_guard lock(mutex);
        pending.emplace_back(std::move(parts), std::move(working_dir));
        schedule_delivery();
    }

    void run_acceptor() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // Anything on the wake pipe ends the thread, an error on it included.
            if (ready < 0 || fds[1].revents) return;
            if (fds[0].revents & POLLIN) take(listener.get());
        }
    }
};

std::string single_instance_name(std::string_view identifier) { return std::string(identifier) + "-sim"; }

// The runtime folder counts only if its path is absolute and it is a folder owned by this user;
// otherwise the local data folder is used. With neither, the caller gets nothing.
std::optional<std::filesystem::path> single_instance_dir(std::string_view identifier) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) return runtime;
    }
    if (auto local = platform::local_app_data_dir()) return *local / std::string(identifier);
    return std::nullopt;
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {
    State& s = *state_;
    // Without a listener the object simply holds the lock, and no thread is started.
    if (!s.listener.valid()) return;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    s.wake_read = OwnedFd(wake[0]);
    s.wake_write = OwnedFd(wake[1]);
    // Started last, once the wake pipe exists. The thread refers to the State on the heap, which
    // the destructor keeps until the thread is joined.
    s.acceptor = std::thread([&s] { s.run_acceptor(); });
}

SingleInstance::~SingleInstance() {
    State& s = *state_;
    if (s.acceptor.joinable()) {
        // One byte makes the pipe readable and so ends a poll that has no timeout.
        const char stop = 1;
        (void)!::write(s.wake_write.get(), &stop, 1);
        s.acceptor.join();
    }
    {
        std::lock_guard lock(s.mutex);
        // The source holds a bare pointer to the State and must be gone before that is freed. With
        // the acceptor joined, no new one can be scheduled; messages still queued are dropped.
        if (s.delivery) g_source_remove(s.delivery);
        s.delivery = 0;
    }
    if (s.listener.valid()) {
        std::error_code ignored;
        // Done while the lock is still held, so the file cannot already belong to the next shell.
        std::filesystem::remove(s.socket_path, ignored);
    }
}

void SingleInstance::listen(SecondInstanceHandler handler) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.handler = std::move(handler);
    // Delivers what was queued before there was a handler.
    s.schedule_delivery();
}

// Tries the lock, then the hand-over, every 50 ms for about five seconds. It returns a claim with
// `primary` for the first process, an empty claim once the running shell has answered, and
// otherwise the last error. A hand-over begun just before the deadline may run past it.
std::expected<SingleInstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                      std::string_view name,
                                                                      const std::vector<std::string>& args) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::filesystem::path lock_path = dir / (std::string(name) + ".lock");
    const std::filesystem::path socket_path = dir / (std::string(name) + ".sock");
    // The lock file stays on disk afterwards: if it were deleted, two processes could lock
    // different files under the same name. The close-on-exec flag keeps a started program from
    // inheriting the lock.
    OwnedFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return std::unexpected("Failed to open the single-instance lock: " + os_error_text(errno));
    const std::string message = encode(working_folder(), args);

    const auto deadline = std::chrono::steady_clock::now() + kSingleInstanceHandOverWait;
    std::string last_error;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto state = std::make_unique<SingleInstance::State>();
            state->lock = std::move(lock);
            state->socket_path = socket_path;
            // A killed shell leaves its socket file behind, and bind would fail on it. Holding the
            // lock means that no live shell is using it.
            std::filesystem::remove(socket_path, error);
            if (auto address = socket_address(socket_path)) {
                OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                // Makes bind create the socket file for this user alone. The mask belongs to the
                // whole process, so it is put back straight after.
                const mode_t old_mask = ::umask(0077);
                const bool bound = listener.valid() &&
                                   ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
                                   ::listen(listener.get(), 8) == 0;
                ::umask(old_mask);
                // If any step failed, the descriptor is closed here, but the claim still succeeds
                // with the lock alone.
                if (bound) state->listener = std::move(listener);
            }
            SingleInstanceClaim claim;
            claim.primary = std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
            return claim;
        }
        // A lock held elsewhere or an interrupted call leads on to the hand-over; any other error
        // would not go away by waiting.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected("Failed to take the single-instance lock: " + os_error_text(errno));
        auto handed = hand_over(socket_path, message);
        if (handed) return SingleInstanceClaim{};
        last_error = handed.error();
        // The running shell may still be starting (lock taken, socket not yet listening), or
        // just ending: try the lock again for a while.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected("Failed to reach the running shell: " + last_error);
}

}  // namespace velkora::shell
