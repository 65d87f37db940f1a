// The core under load, as a user with many LEDs runs it: ten extension devices of 1,000 LEDs, a
// Lua rainbow (`set_hsv` per LED) on each at 60 FPS, the extension event bridge, and 0 or 4
// WebSocket clients on loopback that read every "device-led-update".
//
// The core side runs in a child process of its own, built as VelkoraCore builds it: the
// allocator settings of its entry first, one worker thread per core for the tasks, the real
// WebSocket server and event broadcaster, the engine's runner threads with the Lua effect, and
// devices of the kind an extension registers (their frames handed to the extension's thread).
// The clients run in this process, so the child's CPU time (utime + stime of /proc/<pid>/stat,
// all its threads) is the core's alone.
//
// Counters of BM_CoreLoad (goals of 10 x 1,000 LEDs at 60 FPS):
//   cpu_share           CPU of one core (< 0.25 with no client, < 0.50 with four)
//   min_fps             the slowest device on the slowest client (>= 59)
//   gap_p99_ms          99th percentile of the gap between two frames of one device on a client (<= 25)
//   *_full_parse        the same with the bridge of before: every event text parsed in full
//   cpu_ratio           cpu_share_full_parse / cpu_share
//   rss_MiB             resident size of the core at the end of the window
//
// BM_CoreLargeRequests: the resident size of the core after 100 requests of 1 MB, each answered
// "Method not found", against the size before (goal: within 10 MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/runner.hpp"
#include "manager/node_effects.hpp"
#include "platform/allocator_tuning.hpp"
#include "plugin/extension/extension_device.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "runtime/extension_bridge.hpp"
#include "server/event_broadcaster.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"

namespace {

using namespace velkora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kCoreLoadDevices = 10;
constexpr std::uint64_t kCoreLoadLeds = 1000;
constexpr std::string_view kCoreLoadRainbow = "bench.rainbow";
constexpr auto kWarmUp = 1500ms;

enum class BridgePath { by_name, full_parse };

// ---- the core, in the child ----

// The bridge as it was: every text parsed in full before its event name is looked at.
asio::awaitable<void> run_full_parse_bridge(server::EventReceiver receiver, runtime::ExtensionEventTarget target) {
    for (;;) {
        auto text = co_await receiver.async_receive();
        if (!text) {
            if (text.error().lagged()) continue;
            co_return;
        }
        if (!*text) continue;
        if (auto parsed = runtime::parse_event_envelope(**text, target.is_extension_event))
            target.dispatch(parsed->first, parsed->second);
    }
}

struct CoreLoadDevice {
    std::string port;
    manager::SharedController controller;
    std::shared_ptr<manager::SharedEffectConfig> settings = std::make_shared<manager::SharedEffectConfig>();
    std::shared_ptr<manager::engine::LedLockTable> locks = std::make_shared<manager::engine::LedLockTable>();
    std::shared_ptr<manager::engine::EditPreviewStore> previews = std::make_shared<manager::engine::EditPreviewStore>();
    manager::RunnerEventQueue events = manager::RunnerEventQueue::make();
};

// Serves until `stop_fd` reaches its end; writes the WebSocket port to `port_fd` once ready.
[[noreturn]] void run_core_child(BridgePath path, bool with_devices, int port_fd, int stop_fd) {
    (void)platform::tune_allocator();  // first, as the core's entry does

    asio::io_context workers;
    auto guard = asio::make_work_guard(workers);
    auto broadcaster = server::broadcaster_new(1024);
    auto context = std::make_shared<server::ServerContext>();
    context->broadcaster = broadcaster;
    const auto port = server::start_ws_server(workers.get_executor(), context);
    if (!port) std::_Exit(2);

    runtime::ExtensionEventTarget target{
        [](std::string_view event) { return plugin::extension::runtime::is_extension_event(event); },
        [](std::string_view, const nlohmann::json&) {},
    };
    if (path == BridgePath::by_name)
        runtime::spawn_extension_event_bridge(workers.get_executor(), *broadcaster, target);
    else
        asio::co_spawn(workers, run_full_parse_bridge(broadcaster->subscribe(), target), asio::detached);

    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&workers] { workers.run(); });

    // The extension: one thread that takes the frames of its devices.
    auto queues = plugin::extension::runtime::make_extension_queues();
    std::thread extension([&queues] {
        for (;;) {
            auto work = queues.receiver.wait();
            if (!std::holds_alternative<plugin::extension::runtime::ExtensionFrame>(work)) return;
        }
    });

    std::optional<bench::BenchPlugin> plugin;
    auto catalog = std::make_shared<manager::FakeEffectCatalog>();
    std::vector<std::unique_ptr<CoreLoadDevice>> devices;
    std::vector<manager::RunnerHandle> runners;
    if (with_devices) {
        plugin.emplace(bench::kLuaRainbow, std::vector<std::string>{});
        catalog->add(std::string(kCoreLoadRainbow), {{"speed", 1}});
        manager::install_effect_catalog(catalog);
        manager::install_plugin_effect_factory(
            [&plugin](std::string_view) -> manager::EffectResult { return plugin->create(); });
        for (int d = 0; d < kCoreLoadDevices; ++d) {
            auto device = std::make_unique<CoreLoadDevice>();
            device->port = "bench:" + std::to_string(d);
            plugin::extension::ExtensionDeviceInfo info;
            info.port = device->port;
            info.owner_extension_id = "bench.ext";
            info.device_type = api::DeviceType::LedStrip;
            plugin::extension::ExtensionOutput output;
            output.id = "strip";
            output.leds_count = kCoreLoadLeds;
            info.outputs = {output};
            device->controller = manager::make_controller_handle(
                std::make_unique<plugin::extension::ExtensionDevice>(std::move(info), queues.frames));
            device->settings->config = manager::new_effect_config({bench::bench_strip(kCoreLoadLeds)}, manager::Instant{});
            (void)manager::select_node_effect(device->settings->config.outputs[0].node.selection, kCoreLoadRainbow,
                                              manager::Instant{});
            devices.push_back(std::move(device));
        }
        for (auto& d : devices) {
            auto runner = manager::engine::spawn_device_runner(d->port, d->controller, d->settings, broadcaster,
                                                               d->events.sender, d->locks, d->previews);
            if (!runner) std::_Exit(4);
            runners.push_back(std::move(*runner));
        }
    }

    const std::uint16_t announced = *port;
    if (::write(port_fd, &announced, sizeof announced) != sizeof announced) std::_Exit(3);
    char byte;
    while (::read(stop_fd, &byte, 1) > 0) {
    }
    std::_Exit(0);  // the parent has what it measured; nothing of the child needs an orderly end
}

// ---- the parent: the core as a child, and its clients ----

class CoreChild {
public:
    CoreChild(BridgePath path, bool with_devices) {
        int port_pipe[2], stop_pipe[2];
        if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            ::close(stop_pipe[1]);
            run_core_child(path, with_devices, port_pipe[1], stop_pipe[0]);
        }
        ::close(port_pipe[1]);
        ::close(stop_pipe[0]);
        stop_fd_ = stop_pipe[1];
        pollfd ready{port_pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 10'000) == 1 && ::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(port_pipe[0]);
    }
    ~CoreChild() {
        ::close(stop_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    CoreChild(const CoreChild&) = delete;
    CoreChild& operator=(const CoreChild&) = delete;

    std::uint16_t port() const { return port_; }

    // utime + stime of every thread, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) != 0) continue;
            std::istringstream fields(line.substr(6));
            long kib = 0;
            fields >> kib;
            return kib;
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
};

// A client that reads every message and notes when each device's frames arrive.
class LoadClient {
public:
    explicit LoadClient(std::uint16_t port) : ws_(io_) {
        ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.read_message_max(std::size_t{64} << 20);
        for (auto& s : stamps_) s.reserve(4096);
    }

    // One request; its reply means the connection gets every event from here on.
    std::string call(const std::string& request) {
        ws_.write(asio::buffer(request));
        boost::beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            ws_.read(buffer);
            std::string text = boost::beast::buffers_to_string(buffer.cdata());
            if (text.find(R"("method":"event")") == std::string::npos) return text;
        }
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void record(bool on) { recording_.store(on, std::memory_order_release); }
    void stop() {
        boost::system::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        if (thread_.joinable()) thread_.join();
    }

    const std::vector<Clock::time_point>& stamps(int device) const { return stamps_[static_cast<std::size_t>(device)]; }

private:
    void run() {
        boost::beast::flat_buffer buffer;
        constexpr std::string_view kPortHead = R"("port":"bench:)";
        for (;;) {
            boost::system::error_code ec;
            buffer.clear();
            ws_.read(buffer, ec);
            if (ec) return;
            const auto now = Clock::now();
            if (!recording_.load(std::memory_order_acquire)) continue;
            const auto data = buffer.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            const auto at = text.rfind(kPortHead);
            if (at == std::string_view::npos) continue;
            const int device = std::atoi(text.data() + at + kPortHead.size());
            if (device >= 0 && device < kCoreLoadDevices) stamps_[static_cast<std::size_t>(device)].push_back(now);
        }
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::array<std::vector<Clock::time_point>, kCoreLoadDevices> stamps_;
    std::atomic<bool> recording_{false};
    std::thread thread_;
};

struct LoadFigures {
    double cpu_share = 0;
    double min_fps = 0;
    double gap_p99_ms = 0;
    double gap_max_ms = 0;
    double rss_mib = 0;
};

LoadFigures measure_load(BridgePath path, int clients, std::chrono::milliseconds window) {
    CoreChild core(path, true);
    LoadFigures figures;
    if (core.port() == 0) return figures;
    std::vector<std::unique_ptr<LoadClient>> readers;
    for (int i = 0; i < clients; ++i) {
        readers.push_back(std::make_unique<LoadClient>(core.port()));
        (void)readers.back()->call(R"({"id":1,"method":"bench.none"})");
        readers.back()->start();
    }
    std::this_thread::sleep_for(kWarmUp);  // the effects are created and past their fade-in

    const double cpu_start = core.cpu_seconds();
    const auto wall_start = Clock::now();
    for (auto& r : readers) r->record(true);
    std::this_thread::sleep_for(window);
    for (auto& r : readers) r->record(false);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    figures.cpu_share = (core.cpu_seconds() - cpu_start) / wall;
    figures.rss_mib = static_cast<double>(core.resident_kib()) / 1024.0;
    for (auto& r : readers) r->stop();

    std::vector<double> gaps_ms;
    double min_fps = clients == 0 ? 0 : 1e9;
    for (auto& r : readers)
        for (int d = 0; d < kCoreLoadDevices; ++d) {
            const auto& stamps = r->stamps(d);
            min_fps = std::min(min_fps, static_cast<double>(stamps.size()) / wall);
            for (std::size_t i = 1; i < stamps.size(); ++i)
                gaps_ms.push_back(std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
        }
    figures.min_fps = min_fps;
    if (!gaps_ms.empty()) {
        std::sort(gaps_ms.begin(), gaps_ms.end());
        figures.gap_p99_ms = gaps_ms[(gaps_ms.size() - 1) * 99 / 100];
        figures.gap_max_ms = gaps_ms.back();
    }
    return figures;
}

void BM_CoreLoad(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const auto window = std::chrono::milliseconds(state.range(1));
    for (auto _ : state) {
        const auto now = measure_load(BridgePath::by_name, clients, window);
        const auto before = measure_load(BridgePath::full_parse, clients, window);
        state.counters["cpu_share"] = now.cpu_share;
        state.counters["cpu_share_full_parse"] = before.cpu_share;
        state.counters["cpu_ratio"] = before.cpu_share / std::max(now.cpu_share, 1e-3);
        state.counters["rss_MiB"] = now.rss_mib;
        if (clients > 0) {
            state.counters["min_fps"] = now.min_fps;
            state.counters["gap_p99_ms"] = now.gap_p99_ms;
            state.counters["gap_max_ms"] = now.gap_max_ms;
            state.counters["min_fps_full_parse"] = before.min_fps;
            state.counters["gap_p99_ms_full_parse"] = before.gap_p99_ms;
        }
    }
}
BENCHMARK(BM_CoreLoad)
    ->ArgNames({"clients", "ms"})
    ->Args({0, 5000})
    ->Args({4, 5000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The smallest of a few readings over a second: the workers may still be freeing the last
// request's buffers when its reply arrives.
long settled_resident_kib(const CoreChild& core) {
    long least = core.resident_kib();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        least = std::min(least, core.resident_kib());
    }
    return least;
}

void BM_CoreLargeRequests(benchmark::State& state) {
    for (auto _ : state) {
        CoreChild core(BridgePath::by_name, false);
        if (core.port() == 0) {
            state.SkipWithError("the core did not start");
            return;
        }
        LoadClient client(core.port());
        const std::string pad(1 << 20, 'x');
        const auto request = [&](int id) {
            return R"({"id":)" + std::to_string(id) + R"(,"method":"no_such_method","params":{"pad":")" + pad + R"("}})";
        };
        // The connection's read buffer may keep the size of one message: that is not a leak.
        for (int id = 0; id < 2; ++id) (void)client.call(request(id));
        const long before = settled_resident_kib(core);
        bool answered = true;
        for (int id = 2; id < 102; ++id)
            answered = client.call(request(id)).find("Method not found") != std::string::npos && answered;
        const long after = settled_resident_kib(core);
        client.stop();
        if (!answered) state.SkipWithError("a request was not answered \"Method not found\"");
        state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
        state.counters["rss_growth_MiB"] = static_cast<double>(after - before) / 1024.0;
    }
}
BENCHMARK(BM_CoreLargeRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
