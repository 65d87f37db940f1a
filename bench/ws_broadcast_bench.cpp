// The event path of the UI API end to end: "device-led-update" for a 1,000-LED device, published
// on the broadcaster, taken by each connection's writer from its receiver and written to real
// loopback WebSocket clients; each client reads on a thread of its own.
//
// BM_LedUpdateToLoopbackClients: the server on one thread (one core). Goal: 10 devices x 60
// frames per second = 600 events per second to 4 clients without lag; the counter `vs_goal` is
// the achieved event rate divided by 600. Baseline in the same run: the event text built through
// a JSON value and the generic writer instead of the direct writer.
//
// BM_FanOutToReaders: four readers, the server on as many worker threads as the machine has
// cores, as the core runs it. Each round publishes 10 events (ten devices' frames) and waits
// until every reader has them, so the readers are at times behind and at times waiting.
// Path `batched`: the server's own, where each connection's writer takes whatever is ready from
// its receiver and sends it in one gathered write of whole frames, woken once per batch.
// Baseline in the same run, `per_event`: the connection path of before, rebuilt here on the same
// broadcaster: per connection an event forwarder task that moves each event into a queue of its
// own and wakes the writer, which sends each message with its own WebSocket write.
//
// Counters:
//   server_cpu_us_per_event  CPU time of the server's threads (user + system) per event sent to
//                            all readers
//   allocs_per_event         C++ allocations of the whole program per event, the text itself
//                            included (its string and its shared control block)
//   cpu_ratio                (per_event only) its server_cpu_us_per_event over batched's, from
//                            the run just before
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "server/event_broadcaster.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"
#include "util/notifier.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using velkora::api::Color;

constexpr int kWsBroadcastLeds = 1000;
constexpr int kBatch = 120;  // events published before the clients are awaited; well below the ring
constexpr double kGoalEventsPerSecond = 10 * 60;

constexpr int kFanOutRound = 10;
constexpr auto kFanOutTuple = asio::as_tuple(asio::use_awaitable);

enum class FanOutPath { batched, per_event };

// ---- the path of before ----

// A connection's queue of event texts, drained by its writer.
class PerEventQueue {
public:
    explicit PerEventQueue(asio::any_io_executor executor) : ready_(std::move(executor)) {}
    bool push(velkora::server::EventText text) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            texts_.push_back(std::move(text));
        }
        ready_.notify();
        return true;
    }
    asio::awaitable<velkora::server::EventText> next() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return nullptr;
                if (!texts_.empty()) {
                    auto text = std::move(texts_.front());
                    texts_.pop_front();
                    co_return text;
                }
            }
            co_await ready_.wait();
        }
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            texts_.clear();
        }
        ready_.notify();
    }

private:
    std::mutex mutex_;
    std::deque<velkora::server::EventText> texts_;
    bool closed_ = false;
    velkora::util::Notifier ready_;
};

using PerEventStream = websocket::stream<tcp::socket>;

asio::awaitable<void> per_event_forwarder(velkora::server::EventReceiver receiver, std::shared_ptr<PerEventQueue> queue) {
    for (;;) {
        auto next = co_await receiver.async_receive();
        if (!next) {
            if (next.error().lagged()) continue;
            co_return;
        }
        if (!queue->push(std::move(*next))) co_return;
    }
}

asio::awaitable<void> per_event_writer(std::shared_ptr<PerEventStream> ws, std::shared_ptr<PerEventQueue> queue) {
    for (;;) {
        auto text = co_await queue->next();
        if (!text) break;
        auto [ec, written] = co_await ws->async_write(asio::buffer(*text), kFanOutTuple);
        (void)written;
        if (ec) break;
    }
    queue->close();
}

asio::awaitable<void> per_event_connection(tcp::socket socket, std::shared_ptr<velkora::server::EventBroadcaster> broadcaster) {
    const auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_shared<PerEventStream>(std::move(socket));
    auto [accept_ec] = co_await ws->async_accept(kFanOutTuple);
    if (accept_ec) co_return;
    ws->text(true);
    ws->auto_fragment(false);
    auto queue = std::make_shared<PerEventQueue>(executor);
    asio::co_spawn(executor, per_event_writer(ws, queue), asio::detached);
    asio::co_spawn(executor, per_event_forwarder(broadcaster->subscribe(), queue), asio::detached);
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, read] = co_await ws->async_read(buffer, kFanOutTuple);
        (void)read;
        if (ec) break;
        // The readers' one request: answered with an empty result.
        const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":null})";
        if (!queue->push(std::make_shared<const std::string>(reply))) break;
    }
    queue->close();
}

asio::awaitable<void> per_event_accept(tcp::acceptor listener, std::shared_ptr<velkora::server::EventBroadcaster> broadcaster) {
    for (;;) {
        asio::any_io_executor strand = asio::make_strand(listener.get_executor());
        auto [ec, socket] = co_await listener.async_accept(strand, kFanOutTuple);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(strand, per_event_connection(std::move(socket), broadcaster), asio::detached);
    }
}

std::uint16_t start_per_event_server(asio::io_context& io, std::shared_ptr<velkora::server::EventBroadcaster> broadcaster) {
    tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    asio::co_spawn(io, per_event_accept(std::move(listener), std::move(broadcaster)), asio::detached);
    return port;
}

double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<Color> frame_colors(int frame) {
    std::vector<Color> colors(kWsBroadcastLeds);
    for (int i = 0; i < kWsBroadcastLeds; ++i)
        colors[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i + frame), static_cast<std::uint8_t>(i * 7),
                                               static_cast<std::uint8_t>(i * 13 + frame)};
    return colors;
}

// A server on `workers` threads and `clients` readers that count what arrives.
class Loopback {
public:
    explicit Loopback(int clients, unsigned workers = 1, FanOutPath path = FanOutPath::batched) {
        context_ = std::make_shared<velkora::server::ServerContext>();
        context_->broadcaster = velkora::server::broadcaster_new(1024);
        port_ = path == FanOutPath::batched ? velkora::server::start_ws_server(io_.get_executor(), context_).value()
                                            : start_per_event_server(io_, context_->broadcaster);
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
        for (int i = 0; i < clients; ++i) readers_.push_back(std::make_unique<Reader>(port_));
        // One request each: its reply means the connection is subscribed.
        for (auto& r : readers_) r->subscribe();
        for (auto& r : readers_) r->thread = std::thread([&r = *r] { r.run(); });
    }
    ~Loopback() {
        for (auto& r : readers_) r->stop();
        for (auto& r : readers_) r->thread.join();
        io_.stop();
        for (auto& t : workers_) t.join();
    }

    // CPU time of the server's threads, user and system.
    double server_cpu_seconds() {
        double total = 0;
        for (auto& t : workers_) total += thread_cpu_seconds(t.native_handle());
        return total;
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
    std::vector<std::thread> workers_;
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

double g_batched_cpu_per_event_us = 0;  // of the batched run before the baseline's

void BM_FanOutToReaders(benchmark::State& state) {
    const auto path = static_cast<FanOutPath>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    Loopback rig(clients, std::max(2u, std::thread::hardware_concurrency()), path);
    std::vector<std::vector<Color>> frames;
    for (int f = 0; f < 8; ++f) frames.push_back(frame_colors(f));
    std::uint64_t sent = 0;
    const auto round = [&] {
        for (int i = 0; i < kFanOutRound; ++i)
            (void)rig.broadcaster().emit_device_led_update("hid:vid=1a86:pid=fe07", frames[sent++ % frames.size()]);
        rig.wait_for(sent);
    };
    for (int i = 0; i < 20; ++i) round();  // buffers and caches grown
    const std::uint64_t first = sent;
    const double cpu_start = rig.server_cpu_seconds();
    const std::uint64_t allocs_start = velkora::bench::allocation_count();
    for (auto _ : state) round();
    const double events = static_cast<double>(sent - first);
    const double cpu_per_event_us = (rig.server_cpu_seconds() - cpu_start) / events * 1e6;
    state.SetItemsProcessed(static_cast<std::int64_t>(sent - first));
    state.counters["server_cpu_us_per_event"] = cpu_per_event_us;
    state.counters["allocs_per_event"] =
        static_cast<double>(velkora::bench::allocation_count() - allocs_start) / events;
    state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    if (path == FanOutPath::batched) {
        g_batched_cpu_per_event_us = cpu_per_event_us;
    } else if (g_batched_cpu_per_event_us > 0) {
        state.counters["cpu_ratio"] = cpu_per_event_us / g_batched_cpu_per_event_us;
    }
}
BENCHMARK(BM_FanOutToReaders)
    ->ArgNames({"per_event", "clients"})
    ->Args({static_cast<int>(FanOutPath::batched), 4})
    ->Args({static_cast<int>(FanOutPath::per_event), 4})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
