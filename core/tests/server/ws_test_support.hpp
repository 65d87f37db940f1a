#pragma once
// Helpers of the server tests: a recording telemetry, the WebSocket clients of support/ws_client
// (real loopback sockets, reads with a deadline), and a running server on its own io_context.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "manager/device_manager.hpp"
#include "server/feature_telemetry.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "server/ws_server.hpp"
#include "support/core_process.hpp"
#include "support/desktop_session.hpp"
#include "support/ws_client.hpp"

namespace velkora::server::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The log of this test program: installed once (files only, debug level for the server), read
// back from core.log. A watch sees the lines written after it was made.
class LogWatch {
public:
    LogWatch() : start_(text().size()) {}

    // Waits up to five seconds for a line with `message` (records come from the server's threads).
    bool saw(std::string_view message) const {
        for (int i = 0; i < 250; ++i) {
            if (text().find(message, start_) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool has(std::string_view message) const { return text().find(message, start_) != std::string::npos; }

private:
    static const std::filesystem::path& dir() {
        static const velkora::test::TempDir logs;
        static const bool installed = [] {
            logging::LogConfig config;
            config.log_dir = logs.path();
            config.console = false;
            config.default_filter = "info,core_lib::server=debug";
            return logging::init_logging(config).has_value();
        }();
        (void)installed;
        return logs.path();
    }
    static std::string text() { return velkora::test::read_file(dir() / "core.log"); }

    std::size_t start_;
};

class RecordingTelemetry final : public FeatureTelemetry {
public:
    struct Event {
        std::string name;
        nlohmann::json properties;
        bool operator==(const Event&) const = default;
    };

    std::atomic<bool> on{true};
    mutable std::atomic<int> enabled_reads{0};
    std::map<std::string, nlohmann::json, std::less<>> devices;  // by port
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> param_kinds;

    bool enabled() const override {
        ++enabled_reads;
        return on;
    }
    void track_event(std::string_view event, nlohmann::json properties) override {
        if (!on) return;
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(properties)});
    }
    std::optional<nlohmann::json> device_view(const ServerContext&, std::string_view port) const override {
        const auto it = devices.find(port);
        return it == devices.end() ? std::nullopt : std::optional(it->second);
    }
    std::size_t device_count(const ServerContext&) const override { return devices.size(); }
    std::optional<std::pair<std::string, std::string>> classify_param_adjustment(std::string_view effect,
                                                                                 std::string_view key) const override {
        const auto it = param_kinds.find({std::string(effect), std::string(key)});
        return it == param_kinds.end() ? std::nullopt : std::optional(it->second);
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

using velkora::test::HandshakeHeaders;
using velkora::test::RawConnection;
using velkora::test::WsClient;

// A server on its own io_context with worker threads, sharing one ServerContext. Its requests
// run on a pool of `pool_threads` threads of their own, as the core runs them on its pool for
// blocking work; with none, on the workers (the listener's executor).
class RunningServer {
public:
    explicit RunningServer(unsigned threads = 2, unsigned pool_threads = 2)
        : telemetry(std::make_shared<RecordingTelemetry>()) {
        context = std::make_shared<ServerContext>();
        context->manager = manager::preload_device_configs(dir.path());
        context->broadcaster = broadcaster_new(1024);
        context->telemetry = telemetry;
        if (pool_threads > 0) context->blocking = pool_.get_executor();
        auto started = start_ws_server(io_.get_executor(), context);
        if (!started) throw std::runtime_error(started.error());
        port = *started;
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
        for (unsigned i = 0; i < pool_threads; ++i) threads_.emplace_back([this] { pool_.run(); });
    }
    ~RunningServer() {
        io_.stop();
        pool_.stop();
        for (auto& t : threads_) t.join();
    }

    std::expected<std::unique_ptr<WsClient>, std::string> connect(HandshakeHeaders headers = {}) const {
        return WsClient::connect(port, std::move(headers));
    }

    velkora::test::TempDir dir;
    std::shared_ptr<RecordingTelemetry> telemetry;
    std::shared_ptr<ServerContext> context;
    std::uint16_t port = 0;

private:
    asio::io_context io_;
    asio::io_context pool_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> pool_guard_{pool_.get_executor()};
    std::vector<std::thread> threads_;
};

// A request text, and what its reply text says: the result, or {"error": message}.
inline std::string request_text(int id, std::string_view method, const nlohmann::json& params) {
    return nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
}
inline nlohmann::json result_or_error(std::string_view reply_text) {
    const nlohmann::json reply = nlohmann::json::parse(reply_text);
    if (reply.contains("error")) return nlohmann::json{{"error", reply["error"]["message"]}};
    return reply["result"];
}

// Calls methods through `handle_ws_request`.
class MethodCaller {
public:
    explicit MethodCaller(ServerContext& context) : context_(context) {}
    nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        return result_or_error(handle_ws_request(context_, request_text(1, method, params)));
    }

private:
    ServerContext& context_;
};

// The events published since the receiver subscribed (or last read), as (name, data).
inline std::vector<std::pair<std::string, nlohmann::json>> take_events(EventReceiver& receiver) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto text = receiver.try_receive()) {
        const auto event = nlohmann::json::parse(**text);
        out.emplace_back(event["params"]["event"], event["params"]["data"]);
    }
    return out;
}
inline std::vector<std::string> event_names(EventReceiver& receiver) {
    std::vector<std::string> out;
    for (auto& [name, data] : take_events(receiver)) out.push_back(name);
    return out;
}

// A file manager `xdg-open` in `bin_dir`, first in PATH while this lives, that records its
// arguments (one a line) beside itself.
class RecordingOpener {
public:
    explicit RecordingOpener(const std::filesystem::path& bin_dir)
        : program_(bin_dir / "xdg-open"), path_("PATH", bin_dir.string() + ":" + std::getenv("PATH")) {
        std::filesystem::create_directories(bin_dir);
        velkora::test::write_script(program_, "printf '%s\\n' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    }

    // The arguments of the next run, once it has run (none after five seconds); read once.
    std::optional<std::string> args() const {
        const std::filesystem::path file = program_.string() + ".args";
        for (int i = 0; i < 250; ++i) {
            if (std::filesystem::exists(file)) {
                std::string text = velkora::test::read_file(file);
                std::filesystem::remove(file);
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool ran() const { return std::filesystem::exists(program_.string() + ".args"); }

private:
    std::filesystem::path program_;
    velkora::testing::ScopedEnv path_;
};

// Runs the core on `root` and talks to it, subscribed to its events; stops it (and checks its
// clean exit) at the end.
class RunningCore {
public:
    explicit RunningCore(const std::filesystem::path& root) : core(root) {
        const auto read = core.read_port();
        if (!read) throw std::runtime_error("no port: " + core.stderr_text());
        port = *read;
        auto connected = WsClient::connect(port);
        if (!connected) throw std::runtime_error(connected.error());
        client = std::move(*connected);
        if (auto subscribed = client->await_subscription(); !subscribed) throw std::runtime_error(subscribed.error());
    }
    ~RunningCore() {
        client->close();
        core.process.signal(SIGINT);
        EXPECT_EQ(core.process.wait(15s), 0) << core.stderr_text();
    }

    // The method's result, or {"error": message}.
    nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        auto reply = client->call(request_text(++id_, method, params));
        if (!reply) return nlohmann::json{{"error", "no reply: " + reply.error()}};
        return result_or_error(*reply);
    }

    velkora::test::CoreUnderTest core;
    std::uint16_t port = 0;
    std::unique_ptr<WsClient> client;

private:
    int id_ = 0;
};

// The JSON text of a file that its writer renames into place, once it is there.
inline std::optional<nlohmann::json> wait_for_json(const std::filesystem::path& path, std::chrono::milliseconds deadline) {
    const auto text = velkora::test::wait_for_file(path, deadline);
    return text ? std::optional<nlohmann::json>(nlohmann::json::parse(*text)) : std::nullopt;
}

// The view of the device on `port` in the core's device list once `accept` holds for it (once it
// is listed, without one); null at the deadline, or at once when the core answers no list.
inline nlohmann::json device_view_when(RunningCore& core, std::string_view port,
                                       const std::function<bool(const nlohmann::json&)>& accept = {},
                                       std::chrono::milliseconds deadline = 20s) {
    for (const auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
        const nlohmann::json devices = core.call("get_devices");
        if (!devices.is_array()) return nullptr;
        for (const nlohmann::json& device : devices)
            if (device.is_object() && device.value("port", "") == port && (!accept || accept(device))) return device;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// Whether the core lists `count` devices whose ports start with `prefix` before the deadline (an
// extension registers its devices after the core has started).
inline bool devices_listed(RunningCore& core, std::string_view prefix, std::size_t count,
                           std::chrono::milliseconds deadline = 20s) {
    for (const auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
        const nlohmann::json devices = core.call("get_devices");
        const auto listed = std::count_if(devices.begin(), devices.end(), [&](const nlohmann::json& device) {
            return device.is_object() && device.value("port", "").starts_with(prefix);
        });
        if (static_cast<std::size_t>(listed) == count) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Whether `data`, of a "device-led-update", is a frame of `count` LEDs that all show `colour`
// ({"r": .., "g": .., "b": ..}).
inline bool all_leds_are(const nlohmann::json& data, std::size_t count, const nlohmann::json& colour) {
    const auto colors = data.find("colors");
    if (colors == data.end() || !colors->is_array() || colors->size() != count) return false;
    return std::all_of(colors->begin(), colors->end(), [&](const nlohmann::json& c) { return c == colour; });
}

}  // namespace velkora::server::test_support
