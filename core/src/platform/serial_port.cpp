/*
 * Opens a serial device as a raw, non-blocking descriptor through termios2 and does timed reads
 * and writes on it. The opener configures the descriptor and hands it to the port, which owns it
 * and closes it on destruction. Waiting for data or for room is left to poll, reached through
 * `wait_in_slices`, so that a stop check can run between slices. A write tries first and waits
 * only when the device takes no more; a read waits first and then reads once.
 */
#include "platform/serial_port.hpp"

// termios2 (any baud rate through BOTHER) comes from the kernel's header, which cannot be mixed
// with <termios.h>; the pseudo-terminal pair lives in its own file for that reason.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace velkora::platform {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Caps the time-out at what poll's int can hold: 3000000000 ms becomes 2147483647 instead of
// turning negative, which poll takes as no time limit.
int poll_timeout(std::uint64_t timeout_ms) {
    return timeout_ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
}

// Waits for `events` at most `timeout_ms`; 0 when the time passed, -1 with errno on failure.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

class TermiosSerialPort final : public SerialPort {
public:
    TermiosSerialPort(int fd, std::uint64_t timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
    ~TermiosSerialPort() override {
        (void)::ioctl(fd_, TIOCNXCL);  // the exclusive mark outlives this descriptor while others hold the port
        ::close(fd_);
    }

    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, const SlicedWait& wait) override {
        const long long timeout = poll_timeout(timeout_ms_);
        // Taken once, so the time-out covers the whole call and not each chunk.
        const util::SteadyTime start = wait.now();
        std::size_t written = 0;
        while (written < bytes.size()) {
            // The device may take only part of the bytes; the next round continues behind them.
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(wait.now() - start).count();
            // Only the remaining time is waited: with a time-out of 200 ms and 150 spent, 50 are
            // left. Once it is overspent, 0 still allows one look at the port, whereas a negative
            // value would mean no time limit.
            auto ready = wait_in_slices<bool>(wait, std::max<long long>(timeout - spent, 0),
                                              [this](int slice) { return ready_for(POLLOUT, slice); });
            if (!ready) return std::unexpected(std::move(ready.error()));
            if (!*ready) return std::unexpected(std::string("Operation timed out"));
        }
        return {};
    }

    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer, const SlicedWait& wait) override {
        // Answered before any waiting, since no byte could be stored.
        if (buffer.empty()) return 0;
        auto ready = wait_in_slices<bool>(wait, poll_timeout(timeout_ms_),
                                          [this](int slice) { return ready_for(POLLIN, slice); });
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (!*ready) return 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            // Nothing to read despite poll's answer counts as no data, not as an error.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return std::unexpected(errno_text(errno));
        }
    }

    std::expected<void, std::string> set_timeout(std::uint64_t timeout_ms) override {
        timeout_ms_ = timeout_ms;
        return {};
    }

    std::expected<void, std::string> clear_input() override {
        // Drops the input queue only; output not yet sent stays.
        if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) return std::unexpected(errno_text(errno));
        return {};
    }

private:
    // One slice of a wait for `events`: found once the port is ready, nothing when the slice passed.
    SliceFound<bool> ready_for(short events, int slice_ms) const {
        // poll also reports a hang-up or device error as ready, so a found result does not promise
        // data or room; the read or write that follows shows which it was.
        const int ready = wait_for(fd_, events, slice_ms);
        if (ready < 0) return std::unexpected(errno_text(errno));
        if (ready == 0) return std::nullopt;
        return true;
    }

    int fd_;
    std::uint64_t timeout_ms_;
};

class TermiosSerialOpener final : public SerialOpener {
public:
    std::expected<std::unique_ptr<SerialPort>, std::string> open(const std::string& port_name,
                                                                 const SerialSettings& settings) override {
        // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK
        // keeps open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of
        // programs started later.
        const int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("Failed to open serial port {}: {}", port_name, errno_text(errno)));
        (void)::ioctl(fd, TIOCEXCL);  // one user of the port at a time, as far as the driver allows
        termios2 tty{};
        if (::ioctl(fd, TCGETS2, &tty) != 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(fmt::format("Failed to configure serial port {}: {}", port_name, errno_text(error)));
        }
        // Input bytes must arrive unchanged: ICRNL would turn 0x0D into 0x0A, and IXON would
        // swallow 0x11 and 0x13 as flow control.
        tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                              IXANY | INPCK);
        tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        // Without ICANON bytes are readable before a line ends, and without ISIG a received 0x03
        // raises no signal.
        tty.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // The size and speed fields are cleared before new values are or-ed in, as leftover bits
        // would mix with them.
        tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
        // BOTHER, set for output and (shifted) for input, makes the kernel take the speeds below
        // as plain numbers, such as 250000. CLOCAL ignores the modem control lines.
        tty.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
        tty.c_ispeed = settings.baud_rate;
        tty.c_ospeed = settings.baud_rate;
        tty.c_cc[VMIN] = 0;
        tty.c_cc[VTIME] = 0;
        if (::ioctl(fd, TCSETS2, &tty) != 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(fmt::format("Failed to configure serial port {}: {}", port_name, errno_text(error)));
        }
        return std::make_unique<TermiosSerialPort>(fd, settings.timeout_ms);
    }
};

}  // namespace

std::shared_ptr<SerialOpener> make_termios_serial_opener() { return std::make_shared<TermiosSerialOpener>(); }

}  // namespace velkora::platform
