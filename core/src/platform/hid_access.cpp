/*
 * Provides two HID backends behind one interface: one over hidapi and one in memory that tests
 * control. The hidapi side lists, opens and closes devices under one process-wide mutex, and
 * passes each device's transfers through its `TransferThread`. The fake side keeps a shared
 * `DeviceState` per device: tests fill and inspect it, and opened handles read from it and record
 * into it. On both sides a blocking call takes a `SlicedWait`, which can end it with an error.
 */
#include "platform/hid_access.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/hid_enumeration.hpp"
#include "platform/hidapi_support.hpp"
#include "platform/transfer_thread.hpp"
#include "util/text.hpp"

namespace velkora::platform {

namespace {

// Each byte that starts no valid character becomes one U+FFFD and the scan moves on by one, so
// malformed text cannot stall the loop: "A", 0xFF, "B" gives three wide characters.
std::wstring wide_from_utf8(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        if (auto c = util::decode_utf8_at(text, i)) {
            out += static_cast<wchar_t>(c->code_point);
            i += c->length;
        } else {
            out += L'\uFFFD';
            ++i;
        }
    }
    return out;
}

// hidapi returns a negative number on failure and a byte count otherwise. The error text is
// fetched right away, before another call on the device can replace it.
std::expected<std::size_t, std::string> counted(hid_device* device, int result) {
    if (result < 0) return std::unexpected(last_hid_error(device));
    return static_cast<std::size_t>(result);
}

class HidapiDevice final : public HidDevice {
public:
    // The handle is closed by the function given to `transfers_`, not by a destructor here. That
    // function takes the same mutex as opening and listing, so a close never overlaps them.
    explicit HidapiDevice(hid_device* device)
        : device_(device), transfers_("hid-transfer", [device] {
              std::lock_guard lock(hidapi_mutex());
              hid_close(device);
          }) {}

    std::expected<std::size_t, std::string> read(unsigned char* buffer, std::size_t size, int timeout_ms,
                                                 const SlicedWait& wait) override {
        return transfers_.here(wait, [&]() -> std::expected<std::size_t, std::string> {
            auto got = wait_in_slices<std::size_t>(wait, timeout_ms, [&](int slice) -> SliceFound<std::size_t> {
                const int result = hid_read_timeout(device_, buffer, size, slice);
                // Zero means that this slice passed without a report, so the wait goes on; a count
                // or an error ends it.
                if (result == 0) return std::nullopt;
                return counted(device_, result);
            });
            if (!got) return std::unexpected(std::move(got.error()));
            // When the whole timeout passes without a report the result is 0 bytes, not an error.
            return got->value_or(0);
        });
    }
    std::expected<std::size_t, std::string> write(std::string_view bytes, const SlicedWait& wait) override {
        // The job captures the handle itself rather than `this`, and works on the data pointer it
        // is given instead of the caller's `bytes`. The empty argument says that nothing is to be
        // copied back.
        return transfers_.run(wait, bytes, bytes.size(), {}, [device = device_](unsigned char* data, std::size_t size) {
            return counted(device, hid_write(device, data, size));
        });
    }
    std::expected<std::size_t, std::string> send_feature_report(std::string_view bytes, const SlicedWait& wait) override {
        return transfers_.run(wait, bytes, bytes.size(), {}, [device = device_](unsigned char* data, std::size_t size) {
            return counted(device, hid_send_feature_report(device, data, size));
        });
    }
    std::expected<std::size_t, std::string> get_feature_report(unsigned char* buffer, std::size_t size,
                                                               const SlicedWait& wait) override {
        // The buffer serves both ways: its first byte names the report to ask for, and the answer
        // comes back into the same memory.
        const std::string_view request(reinterpret_cast<const char*>(buffer), size);
        return transfers_.run(wait, request, size, {buffer, size}, [device = device_](unsigned char* data, std::size_t n) {
            return counted(device, hid_get_feature_report(device, data, n));
        });
    }

private:
    hid_device* device_;
    // Closes the device once no call runs on it any more.
    TransferThread transfers_;
};

// Every method takes the mutex and makes sure that hidapi is initialised, so a caller may list or
// open without calling `init` first.
class HidapiBackend final : public HidBackend {
public:
    std::expected<void, std::string> init() override {
        std::lock_guard lock(hidapi_mutex());
        return init_hidapi_locked();
    }

    std::expected<std::vector<HidDeviceInfo>, std::string> enumerate() override {
        std::lock_guard lock(hidapi_mutex());
        if (auto ready = init_hidapi_locked(); !ready) return std::unexpected(ready.error());
        // Zero for both ids matches any device. A null list simply yields an empty vector.
        hid_device_info* list = hid_enumerate(0, 0);
        std::vector<HidDeviceInfo> out;
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            HidDeviceInfo info;
            // The list owns its strings, so all of them are converted to copies before it is
            // freed.
            info.path = lossy_utf8(d->path != nullptr ? d->path : "");
            info.vendor_id = d->vendor_id;
            info.product_id = d->product_id;
            info.serial_number = utf8_from_wide(d->serial_number);
            info.manufacturer = utf8_from_wide(d->manufacturer_string);
            info.product = utf8_from_wide(d->product_string);
            info.interface_number = d->interface_number;
            info.usage = d->usage;
            info.usage_page = d->usage_page;
            out.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return out;
    }

    std::expected<std::unique_ptr<HidDevice>, std::string> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                                const std::optional<std::string>& serial) override {
        std::lock_guard lock(hidapi_mutex());
        if (auto ready = init_hidapi_locked(); !ready) return std::unexpected(ready.error());
        // Kept in a variable because `hid_open` gets a pointer into it. No serial is passed as
        // null, which accepts any device with these ids, while an empty serial is still passed as
        // a string.
        const std::wstring wide = serial ? wide_from_utf8(*serial) : std::wstring();
        hid_device* device = hid_open(vendor_id, product_id, serial ? wide.c_str() : nullptr);
        // There is no device to ask, so the general error is read, still under the mutex so that
        // no other open through this backend can replace it.
        if (device == nullptr) return std::unexpected(last_hid_error());
        return std::make_unique<HidapiDevice>(device);
    }

    std::expected<std::unique_ptr<HidDevice>, std::string> open_path(const std::string& path) override {
        std::lock_guard lock(hidapi_mutex());
        if (auto ready = init_hidapi_locked(); !ready) return std::unexpected(ready.error());
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) return std::unexpected(last_hid_error());
        return std::make_unique<HidapiDevice>(device);
    }
};

// A handle on a device state that it shares with the test and with other handles. `open_handles`
// goes up and down with its lifetime, which lets a test see whether a device was closed.
class FakeDevice final : public HidDevice {
public:
    explicit FakeDevice(std::shared_ptr<FakeHidBackend::DeviceState> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->open_handles;
    }
    ~FakeDevice() override {
        std::lock_guard lock(state_->mutex);
        --state_->open_handles;
    }

    std::expected<std::size_t, std::string> read(unsigned char* buffer, std::size_t size, int timeout_ms,
                                                 const SlicedWait& wait) override {
        std::unique_lock lock(state_->mutex);
        // Recorded before the failure check, so a test also sees the timeouts of reads that fail.
        state_->read_timeouts.push_back(timeout_ms);
        if (state_->fail) return std::unexpected(*state_->fail);
        auto got = wait_in_slices<std::string>(wait, timeout_ms, [&](int slice) -> SliceFound<std::string> {
            // The lock is handed over because `push_input` needs the same mutex to deliver the
            // report being waited for.
            if (!await_condition(lock, state_->arrived, slice, [&] { return !state_->input.empty(); }))
                return std::nullopt;
            std::string report = std::move(state_->input.front());
            state_->input.pop_front();
            return report;
        });
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return 0;
        // One read takes one report off the queue and drops what does not fit: a 64-byte report
        // read into 8 bytes loses the other 56.
        const std::size_t n = std::min(size, (*got)->size());
        std::memcpy(buffer, (*got)->data(), n);
        return n;
    }
    std::expected<std::size_t, std::string> write(std::string_view bytes, const SlicedWait& wait) override {
        std::unique_lock lock(state_->mutex);
        // A write that fails or is given up returns here, so `written` holds only what the device
        // took.
        if (auto taken = taken_up(lock, wait); !taken) return std::unexpected(std::move(taken.error()));
        state_->written.emplace_back(bytes);
        return bytes.size();
    }
    std::expected<std::size_t, std::string> send_feature_report(std::string_view bytes, const SlicedWait& wait) override {
        std::unique_lock lock(state_->mutex);
        if (auto taken = taken_up(lock, wait); !taken) return std::unexpected(std::move(taken.error()));
        state_->features_sent.emplace_back(bytes);
        // The limit imitates a device that accepts less than it was sent: with a limit of 3, an
        // 8-byte report returns 3, though all 8 bytes are recorded.
        return std::min(bytes.size(), state_->feature_send_limit.value_or(bytes.size()));
    }
    std::expected<std::size_t, std::string> get_feature_report(unsigned char* buffer, std::size_t size,
                                                               const SlicedWait& wait) override {
        std::unique_lock lock(state_->mutex);
        if (auto taken = taken_up(lock, wait); !taken) return std::unexpected(std::move(taken.error()));
        // Must come before the copy below, which overwrites the request in the buffer.
        state_->feature_requests.emplace_back(reinterpret_cast<const char*>(buffer), size);
        // The first byte selects the report; an empty buffer counts as id 0.
        const unsigned char id = size > 0 ? buffer[0] : 0;
        auto it = state_->features.find(id);
        if (it == state_->features.end()) return std::unexpected(std::string("no such feature report"));
        const std::size_t n = std::min(size, it->second.size());
        std::memcpy(buffer, it->second.data(), n);
        return n;
    }

private:
    // The wait of a write or feature report until the device takes it (the fake's failure first).
    std::expected<void, std::string> taken_up(std::unique_lock<std::mutex>& lock, const SlicedWait& wait) {
        // Expects the caller to hold the lock, and returns with it held so that the caller can
        // record the transfer.
        if (state_->fail) return std::unexpected(*state_->fail);
        auto taken = wait_in_slices<bool>(wait, -1, [&](int slice) {
            return await_condition(lock, state_->arrived, slice, [&] { return !state_->hold_transfers; });
        });
        if (!taken) return std::unexpected(std::move(taken.error()));
        // Looked at again because a test may set the failure while the transfer is held.
        if (state_->fail) return std::unexpected(*state_->fail);
        return {};
    }

    std::shared_ptr<FakeHidBackend::DeviceState> state_;
};

}  // namespace

// All callers share one backend, created on first use.
std::shared_ptr<HidBackend> hidapi_backend() {
    static const std::shared_ptr<HidBackend> backend = std::make_shared<HidapiBackend>();
    return backend;
}

void FakeHidBackend::DeviceState::push_input(std::string report) {
    {
        std::lock_guard lock(mutex);
        input.push_back(std::move(report));
    }
    // Readers and held transfers wait on the same condition, so waking just one could pick a
    // thread that this report does not concern. Notifying after the unlock lets the woken thread
    // take the mutex at once.
    arrived.notify_all();
}

// The flag stays cleared, so later transfers pass without waiting until a test sets it again.
void FakeHidBackend::DeviceState::release_transfers() {
    {
        std::lock_guard lock(mutex);
        hold_transfers = false;
    }
    arrived.notify_all();
}

// The returned state is the one that opened handles use, so a test can steer the device before and
// after it is opened. Opening a device twice gives two handles on one input queue.
std::shared_ptr<FakeHidBackend::DeviceState> FakeHidBackend::add(HidDeviceInfo info) {
    std::lock_guard lock(mutex_);
    auto state = std::make_shared<DeviceState>();
    devices_.emplace_back(std::move(info), state);
    return state;
}

// The error stays for all later `init` calls. It affects only `init`: listing and opening do not
// look at it.
void FakeHidBackend::fail_init(std::string error) {
    std::lock_guard lock(mutex_);
    init_error_ = std::move(error);
}

void FakeHidBackend::fail_enumerate(std::string error) {
    std::lock_guard lock(mutex_);
    enumerate_error_ = std::move(error);
}

int FakeHidBackend::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// Holds only the paths given to `open_path`; devices opened by ids count in `opened` alone, so
// that number can be larger.
std::vector<std::string> FakeHidBackend::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_paths_;
}

std::expected<void, std::string> FakeHidBackend::init() {
    std::lock_guard lock(mutex_);
    if (init_error_) return std::unexpected(*init_error_);
    return {};
}

std::expected<std::vector<HidDeviceInfo>, std::string> FakeHidBackend::enumerate() {
    std::lock_guard lock(mutex_);
    if (enumerate_error_) return std::unexpected(*enumerate_error_);
    std::vector<HidDeviceInfo> out;
    // Devices are listed in the order they were added.
    for (const auto& [info, state] : devices_) out.push_back(info);
    return out;
}

std::expected<std::unique_ptr<HidDevice>, std::string> FakeHidBackend::open(std::uint16_t vendor_id,
                                                                            std::uint16_t product_id,
                                                                            const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    // The first added device that matches wins, and without a serial only the ids are compared.
    // Failed attempts are not counted.
    for (const auto& [info, state] : devices_) {
        if (info.vendor_id != vendor_id || info.product_id != product_id) continue;
        if (serial && info.serial_number != *serial) continue;
        ++opened_;
        // The new handle locks the device's mutex while `mutex_` is held. Code that holds a
        // device's mutex must therefore not call into the backend, or the two locks could
        // deadlock.
        return std::make_unique<FakeDevice>(state);
    }
    return std::unexpected(std::string("No HID devices with requested VID/PID found in the system."));
}

std::expected<std::unique_ptr<HidDevice>, std::string> FakeHidBackend::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& [info, state] : devices_) {
        if (info.path != path) continue;
        ++opened_;
        opened_paths_.push_back(path);
        return std::make_unique<FakeDevice>(state);
    }
    return std::unexpected(std::string("No such file or directory"));
}

}  // namespace velkora::platform
