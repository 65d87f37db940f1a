#pragma once
// Raw access to HID interfaces for extension scripts: listing them with the fields hidapi
// reports, opening one by ids (and serial number) or by its path, and input, output and
// feature reports. `make_hidapi_backend` is the real back-end (hidraw); `FakeHidBackend` stands
// in where a machine has no HID device.
//
// Every transfer may be given a `SlicedWait`: its waits then go in the slices, a read's time-out
// is measured on the wait's clock, and the transfer gives up with `kWaitGivenUp` once the stop
// check holds. hidapi's writes and feature reports are single calls that only the kernel ends
// (within its own transfer time-out): with a sliced wait they run on the device's
// `TransferThread`, so the caller can stop waiting for them while they end there alone.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sliced_wait.hpp"

namespace velkora::platform {

struct HidDeviceInfo {
    std::string path;  // the opening path, invalid UTF-8 replaced
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial_number;  // empty when the device reports none
    std::string manufacturer;
    std::string product;
    int interface_number = -1;
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
};

// One open device. Errors are the library's texts.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    // Waits at most `timeout_ms` (0: not at all, negative: until one comes) for an input report;
    // 0 bytes on time-out.
    virtual std::expected<std::size_t, std::string> read(unsigned char* buffer, std::size_t size, int timeout_ms,
                                                         const SlicedWait& wait = {}) = 0;
    virtual std::expected<std::size_t, std::string> write(std::string_view bytes, const SlicedWait& wait = {}) = 0;
    virtual std::expected<std::size_t, std::string> send_feature_report(std::string_view bytes,
                                                                        const SlicedWait& wait = {}) = 0;
    // `buffer[0]` holds the report id.
    virtual std::expected<std::size_t, std::string> get_feature_report(unsigned char* buffer, std::size_t size,
                                                                       const SlicedWait& wait = {}) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    virtual std::expected<void, std::string> init() = 0;
    // Every interface, in the library's order.
    virtual std::expected<std::vector<HidDeviceInfo>, std::string> enumerate() = 0;
    // The first device with these ids (and this serial number, when given).
    virtual std::expected<std::unique_ptr<HidDevice>, std::string> open(std::uint16_t vendor_id,
                                                                        std::uint16_t product_id,
                                                                        const std::optional<std::string>& serial) = 0;
    virtual std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) = 0;
};

// hidapi; one for the whole process.
std::shared_ptr<HidBackend> hidapi_backend();

// Devices given by the test. Thread-safe; a device's state is shared by every handle opened on
// it and by the test.
class FakeHidBackend final : public HidBackend {
public:
    struct DeviceState {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<std::string> input;              // reports to read, oldest first
        std::vector<std::string> written;           // output reports, as given
        std::vector<std::string> features_sent;     // feature reports, as given
        std::vector<std::string> feature_requests;  // the buffers of feature report requests
        std::map<unsigned char, std::string> features;  // reply per report id
        std::optional<std::string> fail;            // every operation fails with this
        std::optional<std::size_t> feature_send_limit;  // sends at most this many bytes
        std::vector<int> read_timeouts;             // of every input report read
        int open_handles = 0;                       // handles open on it now
        // While set, writes and feature reports wait, as at a device that takes none; each wait
        // goes in its caller's slices.
        bool hold_transfers = false;

        void push_input(std::string report);
        // Lets held transfers go on.
        void release_transfers();
    };

    // Adds a device; its path is `info.path`.
    std::shared_ptr<DeviceState> add(HidDeviceInfo info);
    void fail_init(std::string error);
    void fail_enumerate(std::string error);
    int opened() const;
    // The path of every device opened by path so far, in order.
    std::vector<std::string> opened_paths() const;

    std::expected<void, std::string> init() override;
    std::expected<std::vector<HidDeviceInfo>, std::string> enumerate() override;
    std::expected<std::unique_ptr<HidDevice>, std::string> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                                const std::optional<std::string>& serial) override;
    std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<HidDeviceInfo, std::shared_ptr<DeviceState>>> devices_;
    std::optional<std::string> init_error_;
    std::optional<std::string> enumerate_error_;
    int opened_ = 0;
    std::vector<std::string> opened_paths_;
};

}  // namespace velkora::platform
