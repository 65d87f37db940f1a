// The event path of the UI API end to end: "device-led-update" for a 1,000-LED device, published
// on the broadcaster, moved by each connection's forwarder into its queue and written by its
// writer to real loopback WebSocket clients. The server runs on one thread (one core); each
// client reads on a thread of its own.
//
// Goal: 10 devices x 60 frames per second = 600 events per second to 4 clients without lag; the
// counter `vs_goal` is the achieved event rate divided by 600. Baseline in the same run: the
// event text built through a JSON value and the generic writer instead of the direct writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/event_broadcaster.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using velkora::api::Color;

constexpr int kWsBroadcastLeds = 1000;
constexpr int kBatch = 120;  // events published before the clients are awaited; well below the ring
constexpr double kGoalEventsPerSecond = 10 * 60;

std::vector<Color> frame_colors(int frame) {
    std::vector<Color> colors(kWsBroadcastLeds);
    for (int i = 0; i < kWsBroadcastLeds; ++i)
        colors[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i + frame), static_cast<std::uint8_t>(i * 7),
                                               static_cast<std::uint8_t>(i * 13 + frame)};
    return colors;
}

// A server on one thread and `clients` readers that count what arrives.
class Loopback {
public:
    explicit Loopback(int clients) {
        context_ = std::make_shared<velkora::server::ServerContext>();
        context_->broadcaster = velkora::server::broadcaster_new(1024);
        port_ = velkora::server::start_ws_server(io_.get_executor(), context_).value();
        server_thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i < clients; ++i) readers_.push_back(std::make_unique<Reader>(port_));
        // One request each: its reply means the connection is subscribed.
        for (auto& r : readers_) r->subscribe();
        for (auto& r : readers_) r->thread = std::thread([&r = *r] { r.run(); });
    }
    ~Loopback() {
        for (auto& r : readers_) r->stop();
        for (auto& r : readers_) r->thread.join();
        io_.stop();
        server_thread_.join();
    }

    velkora::server::EventBroadcaster& broadcaster() { return *context_->broadcaster; }

    // Waits until every client has read `events` events.
    void wait_for(std::uint64_t events) {
        for (auto& r : readers_)
            while (r->events.load(std::memory_order_acquire) < events) std::this_thread::yield();
    }

private:
    struct Reader {
        explicit Reader(std::uint16_t port) : ws(io) {
            ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port});
            ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        }
        void subscribe() {
            ws.write(asio::buffer(std::string(R"({"id":1,"method":"bench.none"})")));
            boost::beast::flat_buffer buffer;
            ws.read(buffer);
        }
        void run() {
            boost::beast::flat_buffer buffer;
            for (;;) {
                boost::system::error_code ec;
                buffer.clear();
                ws.read(buffer, ec);
                if (ec) return;
                events.fetch_add(1, std::memory_order_release);
            }
        }
        void stop() {
            boost::system::error_code ignored;
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        }
        asio::io_context io;
        websocket::stream<tcp::socket> ws;
        std::atomic<std::uint64_t> events{0};
        std::thread thread;
    };

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::shared_ptr<velkora::server::ServerContext> context_;
    std::uint16_t port_ = 0;
    std::thread server_thread_;
    std::vector<std::unique_ptr<Reader>> readers_;
};

void BM_LedUpdateToLoopbackClients(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Loopback loopback(clients);
    std::vector<std::vector<Color>> frames;
    for (int f = 0; f < 8; ++f) frames.push_back(frame_colors(f));
    const std::size_t event_bytes = velkora::server::device_led_update_text("hid:vid=1a86:pid=fe07", frames[0]).size();

    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            (void)loopback.broadcaster().emit_device_led_update("hid:vid=1a86:pid=fe07", frames[sent++ % frames.size()]);
        loopback.wait_for(sent);
    }
    const auto events = static_cast<std::int64_t>(sent);
    state.SetItemsProcessed(events);
    state.SetBytesProcessed(events * clients * static_cast<std::int64_t>(event_bytes));
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["vs_goal"] =
        benchmark::Counter(static_cast<double>(sent) / kGoalEventsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LedUpdateToLoopbackClients)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The event text alone: the direct writer of the broadcaster ...
void BM_LedUpdateText(benchmark::State& state) {
    const auto colors = frame_colors(0);
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = velkora::server::device_led_update_text("hid:vid=1a86:pid=fe07", colors);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LedUpdateText);

// ... against the baseline: a JSON value of the colours, then the generic envelope writer.
void BM_LedUpdateTextThroughJsonValue(benchmark::State& state) {
    const auto colors = frame_colors(0);
    std::size_t size = 0;
    for (auto _ : state) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& c : colors) list.push_back({{"r", c.r}, {"g", c.g}, {"b", c.b}});
        auto text = velkora::server::event_notification_text(
            "device-led-update", {{"colors", std::move(list)}, {"port", "hid:vid=1a86:pid=fe07"}});
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LedUpdateTextThroughJsonValue);

}  // namespace
