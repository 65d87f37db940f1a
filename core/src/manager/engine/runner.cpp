#include "manager/engine/runner.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "manager/effect.hpp"
#include "manager/engine/device_views.hpp"
#include "manager/engine/linked_control.hpp"

namespace velkora::manager::engine {
namespace {

constexpr std::string_view kRunnerTarget = "core_lib::manager::engine";

// Takes every runner out under the table lock (with those retired and not yet joined) and stops
// them side by side without it; how many of the devices had one.
std::size_t stop_runners(DeviceManager& manager) {
    std::vector<RunnerHandle> stopping;
    std::size_t taken = 0;
    {
        std::lock_guard lock(manager.table.mutex);
        stopping.swap(manager.table.retired_runners);
        for (auto& [port, device] : manager.table.devices) {
            if (!device.runner) continue;
            stopping.push_back(std::move(*device.runner));
            device.runner.reset();
            ++taken;
        }
    }
    stop_device_runners(std::move(stopping));
    return taken;
}

bool runner_ended(const RunnerHandle& handle) { return handle.ended && handle.ended->load(); }

// The engine's services: real runners, the device views and linked control.
class EngineLightingServices final : public LightingServices {
public:
    EngineLightingServices(RunnerTiming timing, platform::ThreadStart start)
        : timing_(std::move(timing)), start_(std::move(start)) {}

    std::expected<void, std::string> ensure_device_runner(DeviceManager& manager, LogicalDevice& device,
                                                          std::string_view port, const SharedSink& sink) override {
        return engine::ensure_device_runner(manager, device, port, sink, timing_, start_);
    }
    std::expected<nlohmann::json, std::string> get_device(DeviceManager& manager, std::string_view port) override {
        return get_device_value(manager, port);
    }
    std::vector<nlohmann::json> get_devices(DeviceManager& manager) override { return get_device_values(manager); }
    void sync_linked_new_device(DeviceManager& manager, const std::vector<std::string>& ports,
                                const SharedSink& sink) override {
        engine::sync_linked_new_device(manager, ports, sink);
    }

private:
    RunnerTiming timing_;
    platform::ThreadStart start_;
};

}  // namespace

std::expected<RunnerHandle, std::string> spawn_device_runner(std::string port, SharedController controller,
                                                             std::shared_ptr<SharedEffectConfig> settings,
                                                             SharedSink sink, util::BoundedSender<RunnerEvent> events,
                                                             std::shared_ptr<LedLockTable> led_locks,
                                                             std::shared_ptr<EditPreviewStore> edit_previews,
                                                             RunnerTiming timing, const platform::ThreadStart& start) {
    RunnerHandle handle;
    handle.running = std::make_shared<std::atomic<bool>>(true);
    handle.ended = std::make_shared<std::atomic<bool>>(false);
    RunnerContext context{std::move(port),      handle.running,        std::move(edit_previews),
                          std::move(settings),  std::move(led_locks),  std::move(controller),
                          std::move(events),    std::move(sink),       std::move(timing)};
    // Runner threads have no name of their own.
    auto thread = platform::start_thread(start, {}, [context = std::move(context), ended = handle.ended]() mutable {
        mark_device_runner_thread();
        // A controller plugin's frame made here sees the flag, so a script that loops on is ended
        // a grace after it drops (the effects hear the stop through the frame loop's watch).
        set_thread_runner_flag(context.running);
        const std::string port = context.port;
        try {
            run_device_frames(std::move(context));
        } catch (const std::exception& e) {
            VLOG_ERROR(kRunnerTarget, "device runner ended by an internal error", {{"port", port}, {"err", e.what()}});
        } catch (...) {
            VLOG_ERROR(kRunnerTarget, "device runner ended by an internal error", {{"port", port}});
        }
        ended->store(true);
    });
    if (!thread) return std::unexpected(std::move(thread.error()));
    handle.thread = std::move(*thread);
    return handle;
}

std::expected<void, std::string> ensure_device_runner(DeviceManager& manager, LogicalDevice& device,
                                                      std::string_view port, const SharedSink& sink,
                                                      const RunnerTiming& timing, const platform::ThreadStart& start) {
    bool demanded = false;
    {
        std::lock_guard lock(device.effect_config->mutex);
        const auto& tree = device.effect_config->config;
        demanded = std::any_of(manager.demand_sources.begin(), manager.demand_sources.end(),
                               [&](const auto& source) { return source->needs_runner(port, tree); });
    }
    if (device.runner && (!demanded || runner_ended(*device.runner))) retire_device_runner(manager.table, device);
    if (!demanded || device.runner) return {};
    auto spawned = spawn_device_runner(std::string(port), active_controller(device).controller, device.effect_config,
                                       sink, device.runner_events.sender, manager.led_locks, manager.edit_previews,
                                       timing, start);
    // A thread the system will not give is this device's trouble alone: it stays without a
    // runner, and the next change that asks for one tries again.
    if (!spawned) {
        VLOG_ERROR(kRunnerTarget, "failed to start device runner", {{"port", port}, {"err", spawned.error()}});
        return {};
    }
    device.runner = std::move(*spawned);
    return {};
}

void stop_all_device_runners(DeviceManager& manager) { (void)stop_runners(manager); }

void restart_runners_after_reload(DeviceManager& manager, const SharedSink& sink) {
    const std::size_t stopped = stop_runners(manager);

    // Every device is asked, not only those that had a runner: a plugin that came or was enabled
    // can give a device its first effect.
    auto lighting = manager.lighting();
    std::uint64_t devices = 0;
    std::uint64_t running = 0;
    {
        TableLock lock(manager.table);
        for (auto& [port, device] : manager.table.devices) {
            if (auto ensured = lighting->ensure_device_runner(manager, device, port, sink); !ensured)
                VLOG_WARN(kRunnerTarget, "failed to restart device runner after plugin reload",
                          {{"port", port}, {"err", ensured.error()}});
            ++devices;
            if (device.runner) ++running;
        }
    }
    VLOG_DEBUG(kRunnerTarget, "device runners restarted after plugin reload",
               {{"devices", devices}, {"running", running}, {"stopped", static_cast<std::uint64_t>(stopped)}});
}

std::shared_ptr<LightingServices> make_engine_lighting_services(RunnerTiming timing, platform::ThreadStart start) {
    return std::make_shared<EngineLightingServices>(std::move(timing), std::move(start));
}

}  // namespace velkora::manager::engine
