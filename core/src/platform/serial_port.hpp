#pragma once
// Serial-port I/O: a port opened by name with a baud rate, 8 data bits, no parity, one stop bit,
// no flow control and a time-out that bounds every read and write. A read returns as soon as at
// least one byte is there (at most the buffer's size) or after the time-out with none, which is
// no error. Errors are the system's own texts.
//
// A read or write may be given a `SlicedWait`: it then waits in its slices, measures the time-out
// on its clock, and gives up with `kWaitGivenUp` once its stop check holds (a write may have sent
// part of the bytes by then).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sliced_wait.hpp"

namespace velkora::platform {

struct SerialSettings {
    std::uint32_t baud_rate = 115200;
    std::uint64_t timeout_ms = 200;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Writes every byte, waiting at most the time-out (from the call on) for the port to take
    // more; "Operation timed out" when it does not.
    virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                                       const SlicedWait& wait = {}) = 0;
    // One read: the number of bytes read into `buffer`, 0 when the time-out passed first.
    virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer,
                                                              const SlicedWait& wait = {}) = 0;
    virtual std::expected<void, std::string> set_timeout(std::uint64_t timeout_ms) = 0;
    // Discards what was received and not read yet.
    virtual std::expected<void, std::string> clear_input() = 0;
};

class SerialOpener {
public:
    virtual ~SerialOpener() = default;
    virtual std::expected<std::unique_ptr<SerialPort>, std::string> open(const std::string& port_name,
                                                                         const SerialSettings& settings) = 0;
};

// termios on the device file, with poll for the time-outs; any baud rate the driver takes.
std::shared_ptr<SerialOpener> make_termios_serial_opener();

// A pseudo-terminal pair for tests and benchmarks: the device end has a name that opens as a
// serial port, the other end is read and written here as the hardware would.
class PseudoTerminal {
public:
    static std::expected<PseudoTerminal, std::string> open();
    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&&) = delete;
    ~PseudoTerminal();

    // The device end, e.g. "/dev/pts/4".
    const std::string& device_name() const { return name_; }
    // Reads until `count` bytes have come or `timeout_ms` passed without a byte; what came.
    std::string read(std::size_t count, int timeout_ms);
    // Everything that arrives until `timeout_ms` passes without a byte.
    std::string drain(int timeout_ms);
    bool write(std::string_view bytes);

private:
    PseudoTerminal(int controller, int device, std::string name);
    int controller_ = -1;
    int device_ = -1;  // kept open so that the pair lives while the port is reopened
    std::string name_;
};

}  // namespace velkora::platform
