/*
 * Opens a pair of connected terminal ends and plays the controller's side of it. open() creates
 * both ends and hands them to an object that closes them when it is destroyed; read, drain and
 * write work on the controller, while the device end is merely held.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/serial_port.hpp"

namespace velkora::platform {

std::expected<PseudoTerminal, std::string> PseudoTerminal::open() {
    int controller = -1;
    int device = -1;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&controller, &device, name, &raw, nullptr) != 0)
        return std::unexpected(std::string("openpty failed: ") + std::strerror(errno));
    (void)::fcntl(controller, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(device, F_SETFD, FD_CLOEXEC);
    // Keeping the device end open as well means that reads from the controller do not fail with a
    // hang-up when another program closes the device.
    return PseudoTerminal(controller, device, name);
}

PseudoTerminal::PseudoTerminal(int controller, int device, std::string name)
    : controller_(controller), device_(device), name_(std::move(name)) {}

// The source is left with -1 for both descriptors, so its destructor does not close what has moved
// here.
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : controller_(std::exchange(other.controller_, -1)),
      device_(std::exchange(other.device_, -1)),
      name_(std::move(other.name_)) {}

PseudoTerminal::~PseudoTerminal() {
    if (controller_ >= 0) ::close(controller_);
    if (device_ >= 0) ::close(device_);
}

std::string PseudoTerminal::read(std::size_t count, int timeout_ms) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        pollfd entry{controller_, POLLIN, 0};
        // The timeout bounds each wait and not the whole call: it starts anew after every piece
        // that arrives and after a signal.
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // The cap keeps bytes beyond `count` in the terminal for the next call: for 5000, a first
        // read of 4096 leaves at most 904 for the second.
        const ssize_t n = ::read(controller_, buffer, std::min(sizeof buffer, count - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The count is the largest possible size, so reading ends when nothing comes for `timeout_ms` or
// on an error; a negative timeout would wait without end for more.
std::string PseudoTerminal::drain(int timeout_ms) { return read(static_cast<std::size_t>(-1), timeout_ms); }

bool PseudoTerminal::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(controller_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace velkora::platform
