// Serial-port I/O on pseudo-terminals: the test holds the other end, as the hardware would.

#include "platform/serial_port.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace velkora::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
    PseudoTerminal pty = std::move(*PseudoTerminal::open());
    std::unique_ptr<SerialPort> port;
    explicit Pair(std::uint64_t timeout_ms = 100) {
        auto opened = make_termios_serial_opener()->open(pty.device_name(), {115200, timeout_ms});
        EXPECT_TRUE(opened) << opened.error();
        if (opened) port = std::move(*opened);
    }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SerialPort, WritesEveryByteUnchangedAndReadsWhatArrives) {
    Pair pair;
    ASSERT_TRUE(pair.port);
    const std::string binary("\n\r\x00\x03\x11\x13\xff line\n", 12);
    ASSERT_TRUE(pair.port->write_all(bytes_of(binary)));
    EXPECT_EQ(pair.pty.read(binary.size(), 1000), binary);  // raw: no line endings or flow control

    ASSERT_TRUE(pair.pty.write(binary));
    std::string got;
    std::uint8_t buffer[64];
    while (got.size() < binary.size()) {
        const auto n = pair.port->read_some(buffer);
        ASSERT_TRUE(n) << n.error();
        ASSERT_GT(*n, 0u);
        got.append(reinterpret_cast<const char*>(buffer), *n);
    }
    EXPECT_EQ(got, binary);
}

TEST(SerialPort, AReadEndsAfterTheTimeOutWithNothing) {
    Pair pair(400);
    ASSERT_TRUE(pair.port);
    std::uint8_t buffer[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.port->read_some(buffer), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
    // Without a time-out the read does not wait at all: well below the 400 ms of before, however
    // loaded the machine.
    ASSERT_TRUE(pair.port->set_timeout(0));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.port->read_some(buffer), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

// A sliced wait keeps the port's time-out, measured on the wait's clock, and asks its stop check
// between slices: a read or a write that waits for 30 s gives up at the first check that holds,
// ends by its time-out once the clock has passed it, and takes what comes meanwhile.
TEST(SerialPort, ASlicedWaitEndsAtItsStopOrByItsClock) {
    Pair pair(30000);
    ASSERT_TRUE(pair.port);
    util::ManualClock manual;
    const util::Clock clock = manual.clock();
    int checks = 0;
    const auto sliced = [&](std::function<bool()> check) { return SlicedWait{std::move(check), 5ms, &clock}; };
    std::uint8_t buffer[8];

    const auto stop_at_third = sliced([&] { return ++checks == 3; });
    EXPECT_EQ(pair.port->read_some(buffer, stop_at_third).error(), kWaitGivenUp);
    EXPECT_EQ(checks, 3);

    checks = 0;
    const auto ten_seconds_a_slice = sliced([&] {
        ++checks;
        manual.advance(10s);
        return false;
    });
    EXPECT_EQ(pair.port->read_some(buffer, ten_seconds_a_slice), 0u) << "timed out after 30 s of the clock";
    EXPECT_EQ(checks, 3);

    checks = 0;
    const auto data_at_second = sliced([&] { return ++checks == 2 && !pair.pty.write("ok"); });
    const auto got = pair.port->read_some(buffer, data_at_second);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *got), "ok");

    // A write to a terminal that nobody reads: it fills, and the rest waits.
    const std::string flood(std::size_t{1} << 20, 'x');
    checks = 0;
    EXPECT_EQ(pair.port->write_all(bytes_of(flood), stop_at_third).error(), kWaitGivenUp);
    EXPECT_EQ(checks, 3);
    checks = 0;
    EXPECT_EQ(pair.port->write_all(bytes_of(flood), ten_seconds_a_slice).error(), "Operation timed out");
    EXPECT_EQ(checks, 3);
}

TEST(SerialPort, OpeningFailsWithTheSystemsText) {
    const auto opener = make_termios_serial_opener();
    EXPECT_EQ(opener->open("/nonexistent/ttyUSB0", {}).error(),
              "Failed to open serial port /nonexistent/ttyUSB0: No such file or directory");
    EXPECT_EQ(opener->open("/dev/null", {}).error(),
              "Failed to configure serial port /dev/null: Inappropriate ioctl for device");
}

}  // namespace
}  // namespace velkora::platform
