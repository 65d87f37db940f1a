// Screen sampling through a subscription, on a 1920 × 1080 Xvfb screen that this program starts:
// one poll of a 60 × 33 grid ("full" region, default pixel budget 2304) per frame.
//
//   BM_ScreenPoll/<method>/<changing>   the time of one poll that grabs (capture rate 60, the
//                                       clock moved one frame on); changing = 1 repaints a small
//                                       rectangle before each poll (not timed), so damage makes
//                                       the shared-memory methods read the screen; changing = 0
//                                       leaves the screen alone.
//   BM_ScreenAt60Fps/<method>/<changing> polls paced at 60 per second for two seconds of real
//                                       time; `core_cpu_%` is this process's CPU time over the
//                                       wall time (100 = one core), `xvfb_cpu_%` the server's.
//
// Goals: "dxgi" (shared memory) costs < 5 % of one core at 60 FPS and is >= 5 times faster per
// frame than "gdi" (GetImage), the baseline of the same run; an unchanged frame skips sampling.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resource/screen/display_power.hpp"
#include "resource/screen/screen_capture.hpp"
#include "resource/screen/x11_capture.hpp"
#include "support/desktop_session.hpp"
#include "support/x11_canvas.hpp"

namespace {

namespace screen = velkora::resource::screen;
namespace testing = velkora::testing;
namespace util = velkora::util;
using namespace std::chrono_literals;

constexpr std::uint64_t kColumns = 60;
constexpr std::uint64_t kRows = 33;

struct Desk {
    testing::PrivateDisplay display{"1920x1080x24"};
    std::optional<testing::ScopedEnv> env;
    std::optional<testing::X11Canvas> canvas;
    Desk() {
        if (display.name().empty()) return;
        env.emplace("DISPLAY", display.name());
        canvas.emplace(display.name());
        for (int i = 0; i < 16; ++i)
            canvas->fill((i % 4) * 480, (i / 4) * 270, 480, 270, 0x102030u * static_cast<std::uint32_t>(i + 1));
    }
    bool ok() const { return canvas && canvas->ok(); }
    // A small change somewhere on the screen, different every time.
    void repaint(int frame) { canvas->fill(900, 500, 40, 40, frame % 2 ? 0xFF8000u : 0x0080FFu); }
};

Desk& desk() {
    static Desk d;
    return d;
}

screen::CaptureMethod method_of(std::int64_t arg) {
    static constexpr screen::CaptureMethod methods[] = {screen::CaptureMethod::Dxgi, screen::CaptureMethod::Gdi,
                                                        screen::CaptureMethod::Graphics};
    return methods[arg];
}

struct Poller {
    screen::FixedDisplayPower power{screen::kDisplayOn};
    std::shared_ptr<screen::ScreenCapture> capture;
    std::unique_ptr<velkora::resource::ScreenSubscription> subscription;
    std::vector<std::int64_t> output = std::vector<std::int64_t>(kColumns * kRows);
    velkora::resource::ScreenSampleCache cache;
    velkora::resource::ScreenSampleRequest request;

    Poller(screen::CaptureMethod method, util::Clock clock) {
        capture = screen::ScreenCapture::create({screen::x11_capture_backend(), &power, std::move(clock)});
        capture->set_capture_method(method);
        capture->set_capture_fps(60);
        if (auto s = capture->create_subscription(0)) subscription = std::move(*s);
        request.columns = kColumns;
        request.rows = kRows;
        request.output = &output;
        request.cache = &cache;
    }
    bool poll() {
        auto polled = capture->poll(*subscription, request);
        return polled && *polled;
    }
};

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of another process, in seconds.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_ScreenPoll(benchmark::State& state) {
    if (!desk().ok()) return state.SkipWithError("Xvfb could not be started");
    const bool changing = state.range(1) != 0;
    util::ManualClock clock(util::SteadyTime{} + 1h);
    Poller p(method_of(state.range(0)), clock.clock());
    if (!p.subscription || !p.poll()) return state.SkipWithError("no frame");
    int frame = 0;
    std::uint64_t sampled = 0;
    for (auto _ : state) {
        if (changing) {
            state.PauseTiming();
            desk().repaint(++frame);
            state.ResumeTiming();
        }
        clock.advance(17ms);
        const std::uint64_t before = p.cache.last_sequence;
        if (!p.poll()) return state.SkipWithError("poll failed");
        sampled += p.cache.last_sequence != before;
    }
    state.counters["new_frames_%"] = 100.0 * static_cast<double>(sampled) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(screen::capture_method_name(method_of(state.range(0)))) +
                   (changing ? " changing" : " static"));
}
BENCHMARK(BM_ScreenPoll)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMicrosecond);

void BM_ScreenAt60Fps(benchmark::State& state) {
    if (!desk().ok()) return state.SkipWithError("Xvfb could not be started");
    const bool changing = state.range(1) != 0;
    Poller p(method_of(state.range(0)), util::steady_clock());
    if (!p.subscription || !p.poll()) return state.SkipWithError("no frame");
    constexpr int kFrames = 120;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const double server0 = cpu_seconds_of(desk().display.pid());
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (int frame = 0; frame < kFrames; ++frame) {
            if (changing) desk().repaint(frame);
            if (!p.poll()) return state.SkipWithError("poll failed");
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["core_cpu_%"] = 100.0 * (process_cpu_seconds() - cpu0) / wall;
        state.counters["xvfb_cpu_%"] = 100.0 * (cpu_seconds_of(desk().display.pid()) - server0) / wall;
    }
    state.SetLabel(std::string(screen::capture_method_name(method_of(state.range(0)))) +
                   (changing ? " changing" : " static"));
}
BENCHMARK(BM_ScreenAt60Fps)->ArgsProduct({{0, 1, 2}, {1, 0}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
