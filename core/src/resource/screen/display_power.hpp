#pragma once
// The display power state that screen subscriptions read on every poll: while the displays are
// off or dimmed they serve black frames and leave the capturers alone.
//
// The process-wide state is kept up to date by the display power monitor, a thread named
// "screen-power-monitor" started by the first poll of any subscription and kept until the
// process ends. It reads the X server's DPMS level about once a second.

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/display_power_reader.hpp"

namespace velkora::resource::screen {

inline constexpr std::uint8_t kDisplayOff = 0;
inline constexpr std::uint8_t kDisplayOn = 1;
inline constexpr std::uint8_t kDisplayDimmed = 2;
inline constexpr std::uint8_t kDisplayPowerUnknown = 255;

// On → 1, Standby → 2 (dimmed), Suspend and Off → 0; power saving switched off → 1; a server
// without DPMS → 255.
std::uint8_t display_power_from_dpms(const platform::DpmsReading& reading);

// Where subscriptions read the power state.
class DisplayPower {
public:
    virtual ~DisplayPower() = default;
    // Called by every poll before it reads the state.
    virtual void ensure_monitor() = 0;
    virtual std::uint8_t state() const = 0;
};

// A state set by hand and no monitor.
class FixedDisplayPower final : public DisplayPower {
public:
    explicit FixedDisplayPower(std::uint8_t state = kDisplayPowerUnknown) : state_(state) {}
    void ensure_monitor() override {}
    std::uint8_t state() const override { return state_.load(std::memory_order_relaxed); }
    void set(std::uint8_t state) { state_.store(state, std::memory_order_relaxed); }

private:
    std::atomic<std::uint8_t> state_;
};

// The process-wide state (255 until the monitor has read the displays) and its monitor.
DisplayPower& process_display_power();

}  // namespace velkora::resource::screen
