#pragma once
// A UI API rig for the device, scope and preview methods: `handle_ws_request` over a device
// manager with the real lighting engine (runners, views, scope operations), fake controllers on
// fake enumerators, fake effects, a real event broadcaster and a recording telemetry.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../manager/discovery_fakes.hpp"
#include "../manager/engine/fake_effects.hpp"
#include "api/shared_startup_status.hpp"
#include "manager/engine/runner.hpp"
#include "manager/logical_device.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "ws_test_support.hpp"

namespace velkora::server::test_support {

struct MethodRig {
    manager::testing::FakeEffects effects;
    manager::testing::TestManager t{[](manager::DeviceManagerServices& s) {
        s.lighting = manager::engine::make_engine_lighting_services();
    }};
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    ServerContext context;
    EventReceiver receiver;

    MethodRig() : context(make_context(t.manager, telemetry)), receiver(subscribe_events(*context.broadcaster)) {
        manager::set_led_locks_listener(t.manager, context.broadcaster);
        manager::set_edit_preview_listener(t.manager, context.broadcaster);
    }
    ~MethodRig() { manager::engine::stop_all_device_runners(*t.manager); }

    // A fake controller with these outputs attached (as a native device) at `port`; its log.
    std::shared_ptr<manager::testing::FakeControllerLog> attach(const std::string& port,
                                                               std::vector<manager::OutputDescriptor> outputs) {
        auto c = std::make_unique<manager::testing::FakeController>();
        c->port_ = port;
        c->model_ = "Model " + port;
        c->outputs_ = std::move(outputs);
        auto log = c->log;
        EXPECT_TRUE(manager::attach_controller(t.manager->table, std::move(c), manager::ControllerOrigin::native));
        return log;
    }

    // The whole reply, as JSON.
    nlohmann::json reply(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        const nlohmann::json request{{"id", 1}, {"method", method}, {"params", params}};
        return nlohmann::json::parse(handle_ws_request(context, request.dump()));
    }
    // The method's result, or {"error": message}.
    nlohmann::json answer(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
        const nlohmann::json r = reply(method, params);
        if (r.contains("error")) return error(r["error"]["message"].get<std::string>());
        return r["result"];
    }
    static nlohmann::json error(std::string_view message) { return nlohmann::json{{"error", message}}; }

    // The events published since the last call, as (name, data); "device-led-update" left out
    // unless asked for.
    std::vector<std::pair<std::string, nlohmann::json>> events(bool frames = false) {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        while (auto text = receiver.try_receive()) {
            const auto event = nlohmann::json::parse(**text);
            std::string name = event["params"]["event"];
            if (!frames && name == "device-led-update") continue;
            out.emplace_back(std::move(name), event["params"]["data"]);
        }
        return out;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& [name, data] : events()) out.push_back(name);
        return out;
    }

    // Waits (the runner is a real thread) for a "device-led-update" of `port` whose colours pass
    // `accept`; its colours as [r, g, b] triples, or null at the deadline.
    template <class Accept>
    nlohmann::json wait_for_frame(const std::string& port, Accept accept,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            while (auto text = receiver.try_receive()) {
                const auto event = nlohmann::json::parse(**text);
                if (event["params"]["event"] != "device-led-update") continue;
                const auto& data = event["params"]["data"];
                if (data["port"] != port) continue;
                nlohmann::json triples = nlohmann::json::array();
                for (const auto& c : data["colors"]) triples.push_back({c["r"], c["g"], c["b"]});
                if (accept(triples)) return triples;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
    nlohmann::json wait_for_colors(const std::string& port, const nlohmann::json& colors) {
        return wait_for_frame(port, [&](const nlohmann::json& c) { return c == colors; });
    }

    bool runs(const std::string& port) {
        std::lock_guard lock(t.manager->table.mutex);
        return t.manager->table.devices.at(port).runner.has_value();
    }

private:
    static ServerContext make_context(std::shared_ptr<manager::DeviceManager> manager,
                                      std::shared_ptr<RecordingTelemetry> telemetry) {
        ServerContext context;
        context.manager = std::move(manager);
        context.broadcaster = broadcaster_new(4096);
        context.shortcuts = shortcut::new_shortcut_state().state;
        context.startup_status = std::make_shared<api::SharedStartupStatus>();
        context.telemetry = std::move(telemetry);
        return context;
    }
};

// `count` copies of one colour as [r, g, b] triples.
inline nlohmann::json repeated(std::size_t count, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back({r, g, b});
    return out;
}

}  // namespace velkora::server::test_support
