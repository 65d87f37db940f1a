#pragma once
// HID access of an extension script: `ext.hid_enumerate`, `hid_open`, `hid_open_path`,
// `hid_write`, `hid_read`, `hid_send_feature_report`, `hid_get_feature_report` and `hid_close`,
// over the extension's `HidHandleTable` (handles from 1, shared by both opens, never reused).
// Devices still open close with the table.
//
// Reads, writes and feature reports wait without the table's lock, in short slices that end at
// the extension's stop ("interrupted because the extension is stopping" after the call's prefix);
// a write or feature report that the device does not take is left to end on its own.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid_access.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// The largest buffer one read or feature report request may ask for.
inline constexpr std::uint64_t kMaxHidReportBytes = 64 * 1024;

class HidHandleTable {
public:
    HidHandleTable(std::shared_ptr<platform::HidBackend> backend, std::shared_ptr<platform::StopSignal> stop);

    std::expected<std::vector<platform::HidDeviceInfo>, std::string> refresh_devices(
        std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id);
    std::expected<std::int64_t, std::string> open_by_ids(std::uint16_t vendor_id, std::uint16_t product_id,
                                                         const std::optional<std::string>& serial);
    std::expected<std::int64_t, std::string> open_path(std::string_view path);
    // A negative time-out waits until a report arrives (or the stop).
    std::expected<std::string, std::string> read(std::int64_t handle, std::uint64_t size, int timeout_ms);
    std::expected<std::int64_t, std::string> write(std::int64_t handle, std::string_view bytes);
    std::expected<std::int64_t, std::string> send_feature_report(std::int64_t handle, std::string_view bytes);
    std::expected<std::string, std::string> get_feature_report(std::int64_t handle, std::uint64_t size,
                                                               unsigned char report_id);
    std::expected<void, std::string> close(std::int64_t handle);

private:
    std::expected<std::shared_ptr<platform::HidDevice>, std::string> find(std::int64_t handle) const;
    // The wait of a transfer: in slices, until the extension's stop.
    platform::SlicedWait stop_wait() const;
    std::int64_t store(std::unique_ptr<platform::HidDevice> device);

    std::shared_ptr<platform::HidBackend> backend_;
    std::shared_ptr<platform::StopSignal> stop_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<platform::HidDevice>> open_devices_;
    std::uint64_t next_handle_ = 1;
};

// Adds the HID functions to `ext`; `backend` null means hidapi. Fails with
// "Failed to initialise HID API: ..." when the library cannot start.
std::expected<std::shared_ptr<HidHandleTable>, std::string> register_hid_access_api(
    lua_State* L, int ext_index, const ExtensionHostContext& context,
    std::shared_ptr<platform::HidBackend> backend = nullptr);

}  // namespace velkora::plugin::extension::api
