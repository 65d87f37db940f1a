// The lighting engine's frame loop.
//
// - One frame of a 1,000-LED device: plan, tick of a rainbow effect (C++, or the Lua plugin),
//   mapping with brightness, LED locks, controller update and the "device-led-update" event.
//   Goal: well under 1 ms (`vs_goal` = 1 ms / time per frame) and no allocation per frame in
//   steady state (`allocs_per_frame`). With a WebSocket receiver subscribed the event text itself
//   is written once per frame (that text is what every connection shares).
// - Planning one unit: the allocation-free plan head the runner uses, against the baseline of the
//   full plan with its params copied every frame.
// - 10 devices x 1,000 LEDs (C++ or Lua rainbow) on real runner threads at 60 FPS for a few
//   seconds: the process CPU share of one core (goal < 25 %), frame pacing (p50, p99 and largest
//   frame interval, ms) and the growth of the resident size (goal < 10 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "manager/effect.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/frame_loop.hpp"
#include "manager/engine/runner.hpp"
#include "manager/node_effects.hpp"
#include "server/event_broadcaster.hpp"

namespace {

using namespace velkora;
using namespace std::chrono_literals;
using manager::Instant;

constexpr std::uint64_t kEngineFrameLeds = 1000;
constexpr std::string_view kRainbow = "bench.rainbow";

// A rainbow that moves along the strip: HSV to RGB for every LED.
class RainbowEffect final : public manager::Effect {
public:
    std::string id() const override { return std::string(kRainbow); }
    std::string name() const override { return "Rainbow"; }
    void tick(std::chrono::nanoseconds elapsed, std::span<std::uint8_t> rgb) override {
        const std::size_t leds = rgb.size() / 3;
        const float shift = std::chrono::duration<float>(elapsed).count() * 0.25f;
        for (std::size_t i = 0; i < leds; ++i) {
            float h = static_cast<float>(i) / static_cast<float>(leds) + shift;
            h = (h - std::floor(h)) * 6.0f;
            const int sector = static_cast<int>(h);
            const float f = h - static_cast<float>(sector);
            const auto up = static_cast<std::uint8_t>(255.0f * f);
            const auto down = static_cast<std::uint8_t>(255.0f * (1.0f - f));
            std::uint8_t r = 0, g = 0, b = 0;
            switch (sector % 6) {
                case 0: r = 255, g = up; break;
                case 1: r = down, g = 255; break;
                case 2: g = 255, b = up; break;
                case 3: g = down, b = 255; break;
                case 4: r = up, b = 255; break;
                default: r = 255, b = down; break;
            }
            rgb[i * 3] = r;
            rgb[i * 3 + 1] = g;
            rgb[i * 3 + 2] = b;
        }
    }
    void resize(std::uint32_t, std::uint32_t) override {}
    void set_params(const nlohmann::json&) override {}
    bool is_ready() override { return true; }
};

// A controller that reads the frame it is given (as a driver would) and notes when it came.
class BenchController final : public manager::Controller {
public:
    std::vector<Instant> stamps;  // reserved up front; written only while there is room

    std::string port() const override { return "bench"; }
    std::string device_path() const override { return "bench"; }
    std::string manufacturer() const override { return "Bench"; }
    std::string model() const override { return "Strip"; }
    std::string description() const override { return ""; }
    std::string serial_id() const override { return ""; }
    std::string controller_id() const override { return "bench"; }
    std::string controller_name() const override { return "Bench"; }
    api::DeviceType device_type() const override { return api::DeviceType::LedStrip; }
    std::optional<std::string> image_url() const override { return std::nullopt; }
    std::vector<manager::OutputDescriptor> outputs() const override { return {}; }
    manager::ControllerResult update(const manager::Frame& frame) override {
        unsigned sum = 0;
        for (const auto& output : frame)
            for (std::uint8_t byte : output.colors) sum += byte;
        checksum += sum;
        if (stamps.size() < stamps.capacity()) stamps.push_back(std::chrono::steady_clock::now());
        return {};
    }
    manager::ControllerResult set_output_led_count(const std::string&, std::uint64_t) override { return {}; }
    std::optional<std::string> owner_plugin_id() const override { return std::nullopt; }

    unsigned checksum = 0;
};

enum class Rainbow { cpp, lua };

// The rainbow (in C++, or the Lua plugin) known to the catalogue and built by the factory while
// this lives.
struct BenchEffects {
    explicit BenchEffects(Rainbow kind = Rainbow::cpp) : catalog(std::make_shared<manager::FakeEffectCatalog>()) {
        catalog->add(std::string(kRainbow), {{"speed", 1}});
        manager::install_effect_catalog(catalog);
        if (kind == Rainbow::lua) {
            auto plugin = std::make_shared<bench::BenchPlugin>(bench::kLuaRainbow, std::vector<std::string>{});
            manager::install_plugin_effect_factory(
                [plugin](std::string_view) -> manager::EffectResult { return plugin->create(); });
        } else {
            manager::install_plugin_effect_factory([](std::string_view) -> manager::EffectResult {
                return std::make_unique<RainbowEffect>();
            });
        }
    }
    ~BenchEffects() {
        manager::install_plugin_effect_factory({});
        manager::install_effect_catalog(nullptr);
    }
    std::shared_ptr<manager::FakeEffectCatalog> catalog;
};

// One device: a 1,000-LED strip running the rainbow at 80 % with ten locked LEDs.
struct BenchDevice {
    BenchDevice(std::string port_name, std::shared_ptr<api::EventSink> sink_in)
        : port(std::move(port_name)), sink(std::move(sink_in)) {
        auto c = std::make_unique<BenchController>();
        c->stamps.reserve(1024);
        bench = c.get();
        controller = manager::make_controller_handle(std::move(c));
        settings->config = manager::new_effect_config({bench::bench_strip(kEngineFrameLeds)}, Instant{});
        auto& node = settings->config.outputs[0].node;
        (void)manager::select_node_effect(node.selection, kRainbow, Instant{});
        node.brightness = 80;
        std::vector<std::uint64_t> locked;
        for (std::uint64_t i = 0; i < 10; ++i) locked.push_back(i * 97);
        locks->lock_leds("ext.bench", port, "strip", locked, {255, 255, 255});
    }

    manager::engine::RunnerContext context(manager::engine::RunnerTiming timing = {}) {
        return {port, running, previews, settings, locks, controller, events.sender, sink, std::move(timing)};
    }

    std::string port;
    std::shared_ptr<api::EventSink> sink;
    BenchController* bench = nullptr;
    manager::SharedController controller;
    std::shared_ptr<manager::SharedEffectConfig> settings = std::make_shared<manager::SharedEffectConfig>();
    std::shared_ptr<manager::engine::LedLockTable> locks = std::make_shared<manager::engine::LedLockTable>();
    std::shared_ptr<manager::engine::EditPreviewStore> previews = std::make_shared<manager::engine::EditPreviewStore>();
    manager::RunnerEventQueue events = manager::RunnerEventQueue::make();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

void run_frames(benchmark::State& state, Rainbow kind, bool with_receiver) {
    BenchEffects effects(kind);
    auto broadcaster = server::broadcaster_new(1024);
    // A receiver that never reads: the broadcaster's ring keeps the newest texts and frees the rest.
    std::optional<server::EventReceiver> receiver;
    if (with_receiver) receiver.emplace(broadcaster->subscribe());
    BenchDevice device("COM1", broadcaster);
    manager::engine::DeviceFrames frames(device.context());
    Instant now = Instant{} + 1s;
    // Past the fade-in; the effect instance exists from here on.
    for (int i = 0; i < 20; ++i, now += 16666us) (void)frames.render(now);

    std::uint64_t allocations = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        now += 16666us;
        const std::uint64_t before = bench::allocation_count();
        benchmark::DoNotOptimize(frames.render(now));
        allocations += bench::allocation_count() - before;
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const double frames_run = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames_run;
    state.counters["vs_goal"] = frames_run / elapsed_ms;  // the 1 ms goal over the time of one frame
    state.SetItemsProcessed(state.iterations());
}

void BM_DeviceFrame1000Leds(benchmark::State& state) { run_frames(state, Rainbow::cpp, false); }
BENCHMARK(BM_DeviceFrame1000Leds)->Unit(benchmark::kMicrosecond);

void BM_DeviceFrame1000LedsLuaRainbow(benchmark::State& state) { run_frames(state, Rainbow::lua, false); }
BENCHMARK(BM_DeviceFrame1000LedsLuaRainbow)->Unit(benchmark::kMicrosecond);

void BM_DeviceFrame1000LedsWithReceiver(benchmark::State& state) { run_frames(state, Rainbow::cpp, true); }
BENCHMARK(BM_DeviceFrame1000LedsWithReceiver)->Unit(benchmark::kMicrosecond);

// Planning one unit under the settings lock, as the runner does, against the full plan.
void BM_PlanUnitHead(benchmark::State& state) {
    BenchEffects effects;
    BenchDevice device("COM1", nullptr);
    const auto& tree = device.settings->config;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::allocation_count();
        auto head = manager::effective_plan_head({nullptr, &tree.outputs[0].node, &tree.node}, Instant{});
        benchmark::DoNotOptimize(head);
        allocations += bench::allocation_count() - before;
    }
    state.counters["allocs_per_plan"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlanUnitHead);

void BM_PlanUnitBaselineFullPlan(benchmark::State& state) {
    BenchEffects effects;
    BenchDevice device("COM1", nullptr);
    const auto& tree = device.settings->config;
    const auto scope = manager::Scope::output("strip");
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::allocation_count();
        auto plan = manager::effective_plan(tree, "COM1", scope, Instant{});
        benchmark::DoNotOptimize(plan);
        allocations += bench::allocation_count() - before;
    }
    state.counters["allocs_per_plan"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlanUnitBaselineFullPlan);

// The resident size of the process, from the kernel's status text; 0 when it cannot be read.
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        double kib = 0;
        fields >> kib;
        return kib / 1024.0;
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// Ten runner threads (the engine's own spawn) for a few seconds of wall time each iteration.
void BM_TenDevicesAt60Fps(benchmark::State& state) {
    BenchEffects effects(state.range(1) == 0 ? Rainbow::cpp : Rainbow::lua);
    auto broadcaster = server::broadcaster_new(1024);  // nobody listens: the engine's own cost
    constexpr int kDevices = 10;
    const auto window = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        const double rss_before = resident_mib();
        std::vector<std::unique_ptr<BenchDevice>> devices;
        std::vector<manager::RunnerHandle> runners;
        for (int d = 0; d < kDevices; ++d) devices.push_back(std::make_unique<BenchDevice>("COM" + std::to_string(d), broadcaster));
        const std::clock_t cpu_start = std::clock();
        const auto wall_start = std::chrono::steady_clock::now();
        for (auto& device : devices) {
            auto runner = manager::engine::spawn_device_runner(device->port, device->controller, device->settings,
                                                               broadcaster, device->events.sender, device->locks,
                                                               device->previews);
            if (!runner) {
                state.SkipWithError(("no runner thread: " + runner.error()).c_str());
                break;
            }
            runners.push_back(std::move(*runner));
        }
        std::this_thread::sleep_for(window);
        const double rss_running = resident_mib();
        for (auto& runner : runners) manager::stop_device_runner(std::move(runner));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;

        std::vector<double> intervals_ms;
        std::size_t frames = 0;
        for (auto& device : devices) {
            const auto& stamps = device->bench->stamps;
            frames += stamps.size();
            for (std::size_t i = 1; i < stamps.size(); ++i)
                intervals_ms.push_back(std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
        }
        state.counters["cpu_share_of_one_core"] = cpu / wall;
        state.counters["fps_per_device"] = static_cast<double>(frames) / kDevices / wall;
        state.counters["interval_p50_ms"] = percentile(intervals_ms, 0.50);
        state.counters["interval_p99_ms"] = percentile(intervals_ms, 0.99);
        state.counters["interval_max_ms"] = percentile(intervals_ms, 1.0);
        state.counters["rss_growth_MiB"] = rss_running - rss_before;
    }
}
BENCHMARK(BM_TenDevicesAt60Fps)
    ->ArgNames({"ms", "lua"})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
