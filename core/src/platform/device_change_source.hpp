#pragma once
// Device-change notifications of the system: a device came or went (udev events of the
// `hidraw`, `tty` and `usb` subsystems; the event's content is not used), the machine is about to
// sleep, or it has resumed (logind's PrepareForSleep signal on the system bus: true before the
// sleep, false after the resume).
//
// Without a system bus (or without logind's signal being reachable) the source still reports
// device changes; `sleep_watch_error` tells why sleep and resume are not reported, and
// `sleep_watch_failed` whether that is a fault (a bus was there and the watch on it failed) or
// only a machine without one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora::platform {

enum class DeviceChange : std::uint8_t { devices_changed, suspending, resumed };

class DeviceChangeSource {
public:
    virtual ~DeviceChangeSource() = default;
    // Blocks until the next notification; none once the source is closed.
    virtual std::optional<DeviceChange> next() = 0;
    // Ends a waiting `next` and every later one. Any thread.
    virtual void close() = 0;
    // Why suspend and resume are not reported; none when they are.
    virtual std::optional<std::string> sleep_watch_error() const = 0;
    // True when the watch was tried and failed: a bus was there, and subscribing on it failed or
    // the bus broke later. No bus at all, or no watch asked for, is no failure.
    virtual bool sleep_watch_failed() const = 0;
};

struct DeviceChangeSourceOptions {
    // The bus on which logind's signal is awaited; none: the system bus.
    std::optional<std::string> bus_address;
    bool watch_sleep = true;
    // The udev event source: "udev" (events after udevd has processed them) or "kernel". None:
    // "udev" when udevd runs, else "kernel".
    std::optional<std::string> uevent_source;
};

// The udev monitor and the logind signal. The error is the monitor's: without it nothing can be
// reported.
std::expected<std::unique_ptr<DeviceChangeSource>, std::string> open_device_change_source(
    const DeviceChangeSourceOptions& options = {});

// Hands out what a test pushes. `wait_until_waiting` lets a test continue once the consumer has
// handled everything pushed so far and waits for more.
class FakeDeviceChangeSource final : public DeviceChangeSource {
public:
    explicit FakeDeviceChangeSource(std::optional<std::string> sleep_error = std::nullopt, bool sleep_failed = false)
        : sleep_error_(std::move(sleep_error)), sleep_failed_(sleep_failed) {}

    void push(DeviceChange change);
    bool wait_until_waiting(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::optional<DeviceChange> next() override;
    void close() override;
    std::optional<std::string> sleep_watch_error() const override { return sleep_error_; }
    bool sleep_watch_failed() const override { return sleep_failed_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DeviceChange> queue_;
    bool closed_ = false;
    bool waiting_ = false;
    std::optional<std::string> sleep_error_;
    bool sleep_failed_ = false;
};

}  // namespace velkora::platform
