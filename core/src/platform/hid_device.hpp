#pragma once
// HID I/O: one interface opened by the path that the enumeration keeps for opening it
// (`HidInterfaceInfo::path_bytes`), with output and input reports and feature reports. The first
// byte of every report sent or received is its report id (0 for devices without numbered
// reports). Errors are the HID layer's own texts.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkora::platform {

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // One output report.
    virtual std::expected<void, std::string> write(std::span<const std::uint8_t> report) = 0;
    // One input report into `buffer`, waiting at most `timeout_ms` (0: no wait); 0 bytes when
    // none came.
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
    virtual std::expected<void, std::string> send_feature_report(std::span<const std::uint8_t> report) = 0;
    // `buffer[0]` holds the report id asked for; the answer (report id first) replaces it.
    virtual std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) = 0;
};

class HidOpener {
public:
    virtual ~HidOpener() = default;
    // `path_bytes` as the enumeration gave it (terminating zero byte included).
    virtual std::expected<std::unique_ptr<HidDevice>, std::string> open(const std::string& path_bytes) = 0;
};

// hidapi (hidraw).
std::shared_ptr<HidOpener> make_hidapi_opener();

// Devices for tests: each path that was added opens (once or many times) onto one shared record
// of what the code did with it; any other path fails with "Failed to open HID device <path>".
class FakeHidOpener final : public HidOpener {
public:
    struct Record {
        std::vector<std::vector<std::uint8_t>> written;        // output reports
        std::vector<std::vector<std::uint8_t>> features_sent;  // feature reports sent
        std::deque<std::vector<std::uint8_t>> input;           // input reports still to read
        std::vector<int> read_timeouts;                        // of every read
        std::vector<std::uint8_t> feature_requests;            // report ids asked for
        std::vector<std::uint8_t> feature_answer;              // after the report id
        std::optional<std::string> error;                      // every transfer fails with it
        int open_count = 0;                                    // devices open now
    };

    // The record of the opening path `path` (without its zero byte).
    std::shared_ptr<Record> add(const std::string& path);
    std::expected<std::unique_ptr<HidDevice>, std::string> open(const std::string& path_bytes) override;
    // Every path opened so far, in order.
    std::vector<std::string> opened() const;
    // Guards every record of this opener.
    std::mutex& mutex() const { return *mutex_; }

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::map<std::string, std::shared_ptr<Record>> records_;
    std::vector<std::string> opened_;
};

}  // namespace velkora::platform
