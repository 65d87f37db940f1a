// The frame update of a plugin-driven device: `update` of a 1,000-LED output whose Lua `on_tick`
// sends the frame's RGB bytes to a serial port (a pseudo-terminal drained by a helper thread),
// against the same bytes written straight to the port from C++ as the baseline.

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "platform/hid_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "plugin/controller/lua_controller.hpp"

namespace {

using namespace velkora;

constexpr std::size_t kControllerUpdateLeds = 1000;

constexpr const char* kSerialStrip = R"(
device:add_output('main', 1000)
return { on_tick = function() device:write(device:get_rgb_bytes('main')) end }
)";

// A pseudo-terminal whose other end a thread reads as fast as the port is written.
class DrainedPort {
public:
    DrainedPort() : pty_(std::move(*platform::PseudoTerminal::open())) {
        reader_ = std::thread([this] {
            while (running_.load()) (void)pty_.read(std::size_t{1} << 16, 20);
        });
    }
    ~DrainedPort() {
        running_.store(false);
        reader_.join();
    }
    const std::string& name() const { return pty_.device_name(); }

private:
    platform::PseudoTerminal pty_;
    std::atomic<bool> running_{true};
    std::thread reader_;
};

manager::Frame rainbow_frame() {
    std::vector<std::uint8_t> colors(3 * kControllerUpdateLeds);
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = static_cast<std::uint8_t>(i * 7);
    return {{"main", std::move(colors)}};
}

void BM_PluginDeviceUpdateToSerial(benchmark::State& state) {
    DrainedPort port;
    const bench::PluginFolder folder(kSerialStrip, "bench.controller");
    plugin::core::ControllerPluginEntry entry;
    entry.meta = folder.meta();
    entry.protocol = plugin::core::MatchProtocol::Serial;
    manager::SerialCandidate candidate;
    candidate.port_name = port.name();
    plugin::controller::ControllerServices services =
        plugin::controller::default_controller_services(std::make_shared<platform::FakeHidEnumerator>());
    auto attempt = plugin::controller::attempt_controller_plugin(entry, candidate, services);
    if (!attempt.device) {
        state.SkipWithError(attempt.error.c_str());
        return;
    }
    auto& device = *attempt.device;
    const manager::Frame frame = rainbow_frame();
    // Warm up: the first frames grow the state's stacks and the device's reused buffers.
    for (int i = 0; i < 3; ++i) (void)device.update(frame);

    std::uint64_t update_allocations = 0;
    for (auto _ : state) {
        manager::Frame next = frame;  // the runner hands over a fresh frame every time
        const std::uint64_t before = bench::thread_allocation_count();
        if (!device.update(std::move(next))) state.SkipWithError("update failed");
        update_allocations += bench::thread_allocation_count() - before;
    }
    state.counters["cpp_allocs_per_update"] =
        benchmark::Counter(static_cast<double>(update_allocations), benchmark::Counter::kAvgIterations);
    state.counters["leds"] = kControllerUpdateLeds;
}
BENCHMARK(BM_PluginDeviceUpdateToSerial)->Unit(benchmark::kMicrosecond);

// The baseline: the frame copied and its bytes written to the port directly.
void BM_SerialFrameWriteBaseline(benchmark::State& state) {
    DrainedPort port;
    auto opened = platform::make_termios_serial_opener()->open(port.name(), {});
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    const manager::Frame frame = rainbow_frame();
    for (auto _ : state) {
        manager::Frame next = frame;
        if (!(*opened)->write_all(next[0].colors)) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_SerialFrameWriteBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
