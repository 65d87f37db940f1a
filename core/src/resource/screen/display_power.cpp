/*
 * Turns the X server's DPMS readings into one process-wide byte that other threads read without a
 * lock. The first ensure_monitor call starts a detached thread, which opens a reader, maps each
 * reading through display_power_from_dpms, stores the result and sleeps. Callers of state() only
 * load the atomic, so a poll does not wait for the X server.
 */
#include "resource/screen/display_power.hpp"

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log.hpp"
#include "platform/thread_name.hpp"

namespace velkora::resource::screen {

namespace {

constexpr std::string_view kDisplayPowerTarget = "core_lib::resource::screen::screen::power";
constexpr auto kPollInterval = std::chrono::seconds(1);

// Reads the displays' power until the X server cannot be reached any more.
std::expected<void, std::string> run_display_power_monitor(std::atomic<std::uint8_t>& state) {
    auto reader = platform::DisplayPowerReader::open();
    if (!reader) return std::unexpected(reader.error());
    for (;;) {
        auto reading = (*reader)->read();
        if (!reading) return std::unexpected(reading.error());
        // Relaxed order is enough: the byte stands alone and no other data is published with it.
        state.store(display_power_from_dpms(*reading), std::memory_order_relaxed);
        std::this_thread::sleep_for(kPollInterval);
    }
}

class ProcessDisplayPower final : public DisplayPower {
public:
    void ensure_monitor() override {
        std::call_once(started_, [this] {
            auto thread = platform::spawn_named_thread("screen-power-monitor", [this] {
                if (auto ran = run_display_power_monitor(state_); !ran)
                    VLOG_WARN(kDisplayPowerTarget, "screen power monitor exited", {{"err", ran.error()}});
            });
            // Returning normally completes the call_once, so a failed spawn is not tried again and
            // the state stays 255, which a poll does not treat as dark.
            if (!thread) {
                VLOG_WARN(kDisplayPowerTarget, "failed to spawn screen power monitor", {{"err", thread.error()}});
                return;
            }
            thread->detach();
        });
    }
    std::uint8_t state() const override { return state_.load(std::memory_order_relaxed); }

private:
    std::once_flag started_;
    std::atomic<std::uint8_t> state_{kDisplayPowerUnknown};
};

}  // namespace

std::uint8_t display_power_from_dpms(const platform::DpmsReading& reading) {
    // The order matters: the level decides only when DPMS is both present and enabled.
    if (!reading.capable) return kDisplayPowerUnknown;
    if (!reading.enabled) return kDisplayOn;
    switch (reading.level) {
    case platform::DpmsLevel::on: return kDisplayOn;
    case platform::DpmsLevel::standby: return kDisplayDimmed;
    case platform::DpmsLevel::suspend:
    case platform::DpmsLevel::off: break;
    }
    return kDisplayOff;
}

DisplayPower& process_display_power() {
    // Never destroyed: the detached monitor thread uses it until the process ends.
    static auto* power = new ProcessDisplayPower();
    return *power;
}

}  // namespace velkora::resource::screen
