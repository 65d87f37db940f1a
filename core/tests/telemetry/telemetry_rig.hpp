#pragma once
// What the telemetry tests run on: a task pool and a blocking pool of their own, a local HTTP
// server as the analytics service, tickers that tick when told, and a configuration directory.
// The rig ends the telemetry it started before its pools go.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/core_process.hpp"
#include "support/http_test_server.hpp"
#include "support/manual_ticker.hpp"
#include "telemetry/telemetry.hpp"
#include "util/channel.hpp"

namespace velkora::telemetry::test_rig {

inline constexpr const char* kKey = "phc_TestKeyOnlyForTheLocalServer0000000000000";

struct Pool {
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        guard.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};

private:
    std::vector<std::thread> threads_;
};

// The 36-character lowercase form of a UUID of that version (and the RFC 4122 variant).
inline bool is_uuid(std::string_view text, char version) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[14] == version && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

struct SentEvent {
    std::string name;
    nlohmann::json properties;
    std::string distinct_id;
};

class Rig {
public:
    Rig() = default;
    ~Rig() {
        if (started_) {
            (void)set_telemetry_enabled(dir.path(), false);
            release_telemetry_host();
        }
    }

    AnalyticsSettings analytics() const { return AnalyticsSettings{server.url(), kKey}; }

    WorkerSetup worker_setup() const {
        return WorkerSetup{tasks.io.get_executor(), blocking.io.get_executor(), analytics(), batch_ticker.factory()};
    }

    // Probes that report fixed facts, find no other program and never tick on their own.
    TelemetryHost host() const {
        ProbeSources probes;
        probes.hardware = [] { return nlohmann::json{{"cpu_model", "Test CPU"}, {"arch", "test-arch"}}; };
        probes.competitors = [] { return CompetitorReport{}; };
        probes.sample = [] { return std::optional<platform::ProcessSample>(); };
        probes.heartbeat_ticker = heartbeat_ticker.factory();
        return TelemetryHost{tasks.io.get_executor(), blocking.io.get_executor(), analytics(), batch_ticker.factory(),
                             std::move(probes)};
    }

    void init(TelemetryHost with) {
        started_ = true;
        init_telemetry(dir.path(), std::move(with));
    }
    void init() { init(host()); }
    void mark_started() { started_ = true; }

    // The request bodies that have arrived once `count` have, parsed.
    std::vector<nlohmann::json> batches(std::size_t count) const {
        std::vector<nlohmann::json> out;
        for (const auto& request : server.wait_for(count)) out.push_back(nlohmann::json::parse(request.body));
        return out;
    }

    static std::vector<SentEvent> events_of(const nlohmann::json& batch) {
        std::vector<SentEvent> out;
        for (const auto& entry : batch["batch"])
            out.push_back({entry["event"], entry["properties"], entry["$distinct_id"]});
        return out;
    }

    // Every event sent so far, in order.
    std::vector<SentEvent> sent_events() const {
        std::vector<SentEvent> out;
        for (const auto& request : server.requests())
            for (auto& event : events_of(nlohmann::json::parse(request.body))) out.push_back(std::move(event));
        return out;
    }

    std::vector<std::string> sent_names() const {
        std::vector<std::string> names;
        for (const auto& event : sent_events()) names.push_back(event.name);
        return names;
    }

    // Ticks the batch ticker until an event of that name has been sent (or 10 s have passed).
    std::vector<SentEvent> sent_until(std::string_view name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto events = sent_events();
            const bool found = std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
            if (found || std::chrono::steady_clock::now() > deadline) return events;
            const std::size_t count = server.requests().size();
            batch_ticker.tick();
            (void)server.wait_for(count + 1, std::chrono::milliseconds(50));
        }
    }

    // Sends what the worker holds (as the exit sequence does) and waits for it.
    void flush() {
        auto [done, finished] = util::oneshot<bool>();
        boost::asio::co_spawn(tasks.io, shutdown_telemetry_client(),
                              [done = std::move(done)](std::exception_ptr) mutable { (void)std::move(done).send(true); });
        (void)finished.receive_for(std::chrono::seconds(5));
    }

    velkora::test::TempDir dir;
    velkora::test::HttpTestServer server;
    velkora::test::ManualTicker batch_ticker;
    velkora::test::ManualTicker heartbeat_ticker;
    // Last, so they stop first.
    mutable Pool blocking{2};
    mutable Pool tasks{2};

private:
    bool started_ = false;
};

}  // namespace velkora::telemetry::test_rig
