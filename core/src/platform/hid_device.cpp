/*
 * Carries reports between a caller and one HID interface, either through a hidapi handle or
 * against a record held in memory. An opener turns an opening path into a device, which then owns
 * its hidapi handle or shares the record and the mutex guarding it. Failures come back as text in
 * the `expected`. Fake devices opened on the same path share one input queue, so a report goes to
 * whichever reads first.
 */
#include "platform/hid_device.hpp"

#include <algorithm>
#include <utility>

#include <hidapi/hidapi.h>

#include "platform/hid_enumeration.hpp"
#include "platform/hidapi_lock.hpp"

namespace velkora::platform {
namespace {

// hidapi owns the text it returns, so it is converted to a separate string at once. A null
// `device` asks for the error of the last failed open. The fallback keeps the message from being
// blank when the text is null or empty.
std::string device_error(hid_device* device, const char* fallback) {
    const wchar_t* text = hid_error(device);
    if (text == nullptr || *text == L'\0') return fallback;
    return utf8_from_wide(text);
}

class HidapiDevice final : public HidDevice {
public:
    // Takes over a non-null handle; nothing else may close it, since the destructor does.
    explicit HidapiDevice(hid_device* device) : device_(device) {}
    ~HidapiDevice() override { hid_close(device_); }

    std::expected<void, std::string> write(std::span<const std::uint8_t> report) override {
        if (hid_write(device_, report.data(), report.size()) < 0)
            return std::unexpected(device_error(device_, "HID write failed"));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms) override {
        const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
        // A time-out gives 0, a successful read of no bytes. Negative values must leave here, as
        // the cast below would turn -1 into a huge count.
        if (n < 0) return std::unexpected(device_error(device_, "HID read failed"));
        return static_cast<std::size_t>(n);
    }

    std::expected<void, std::string> send_feature_report(std::span<const std::uint8_t> report) override {
        if (hid_send_feature_report(device_, report.data(), report.size()) < 0)
            return std::unexpected(device_error(device_, "HID feature report failed"));
        return {};
    }

    std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) override {
        const int n = hid_get_feature_report(device_, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(device_error(device_, "HID feature report failed"));
        return static_cast<std::size_t>(n);
    }

private:
    hid_device* device_;
};

class HidapiOpener final : public HidOpener {
public:
    std::expected<std::unique_ptr<HidDevice>, std::string> open(const std::string& path_bytes) override {
        // Held until the error text is read too: a failed open leaves it in process-wide state,
        // which another open could overwrite.
        std::lock_guard lock(hidapi_mutex());
        hid_device* device = hid_open_path(path_bytes.c_str());
        if (device == nullptr) return std::unexpected(device_error(nullptr, "Failed to open HID device"));
        return std::make_unique<HidapiDevice>(device);
    }
};

class FakeHidDevice final : public HidDevice {
public:
    FakeHidDevice(std::shared_ptr<std::mutex> mutex, std::shared_ptr<FakeHidOpener::Record> record)
        : mutex_(std::move(mutex)), record_(std::move(record)) {
        // Runs under the mutex that `FakeHidOpener::open` holds while constructing; locking it
        // again here would deadlock.
        ++record_->open_count;
    }
    ~FakeHidDevice() override {
        std::lock_guard lock(*mutex_);
        --record_->open_count;
    }

    std::expected<void, std::string> write(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(*mutex_);
        if (record_->error) return std::unexpected(*record_->error);
        record_->written.emplace_back(report.begin(), report.end());
        return {};
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, int timeout_ms) override {
        std::lock_guard lock(*mutex_);
        // Logged ahead of the error check, so failing reads count too. The fake never waits: an
        // empty queue answers 0 at once.
        record_->read_timeouts.push_back(timeout_ms);
        if (record_->error) return std::unexpected(*record_->error);
        if (record_->input.empty()) return 0;
        const auto report = std::move(record_->input.front());
        record_->input.pop_front();
        // The whole report has left the queue by now: a 64-byte report read into 8 bytes returns 8
        // and drops the other 56.
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return n;
    }

    std::expected<void, std::string> send_feature_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(*mutex_);
        if (record_->error) return std::unexpected(*record_->error);
        record_->features_sent.emplace_back(report.begin(), report.end());
        return {};
    }

    std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(*mutex_);
        if (record_->error) return std::unexpected(*record_->error);
        if (buffer.empty()) return 0;
        record_->feature_requests.push_back(buffer[0]);
        // The id stays in `buffer[0]` and the answer follows it: a 4-byte answer and a 3-byte
        // buffer copy 2 bytes and return 3. The empty check above keeps this subtraction from
        // wrapping.
        const std::size_t n = std::min(record_->feature_answer.size(), buffer.size() - 1);
        std::copy_n(record_->feature_answer.begin(), n, buffer.begin() + 1);
        return n + 1;
    }

private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<FakeHidOpener::Record> record_;
};

}  // namespace

std::shared_ptr<HidOpener> make_hidapi_opener() { return std::make_shared<HidapiOpener>(); }

std::shared_ptr<FakeHidOpener::Record> FakeHidOpener::add(const std::string& path) {
    std::lock_guard lock(*mutex_);
    // A new path gets a null pointer here, filled on the next line; adding a path again returns
    // its existing record.
    auto& record = records_[path];
    if (!record) record = std::make_shared<Record>();
    return record;
}

std::expected<std::unique_ptr<HidDevice>, std::string> FakeHidOpener::open(const std::string& path_bytes) {
    // The copy stops at the terminating zero byte, so the path matches the key that `add` was
    // given without one.
    const std::string path(path_bytes.c_str());
    std::lock_guard lock(*mutex_);
    opened_.push_back(path);
    const auto it = records_.find(path);
    if (it == records_.end()) return std::unexpected("Failed to open HID device " + path);
    return std::make_unique<FakeHidDevice>(mutex_, it->second);
}

std::vector<std::string> FakeHidOpener::opened() const {
    std::lock_guard lock(*mutex_);
    return opened_;
}

}  // namespace velkora::platform
