/*
 * Lets an extension script list, open and use HID devices through integer handles, which a
 * HidHandleTable maps to open devices. register_hid_access_api starts the backend, then build_hid
 * sets the script functions on the given Lua table, with the handle table as their shared upvalue.
 * A call takes its arguments from the Lua stack, runs a method of the table inside call_host and
 * pushes the result. The mutex covers the map and the backend's listing and opening, while a
 * transfer works on a shared_ptr fetched under the lock and runs after its release.
 */
#include "plugin/extension/api/hid.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/stop_signal.hpp"
#include "plugin/extension/api/lua_support.hpp"
#include "plugin/lua/vm.hpp"

namespace velkora::plugin::extension::api {

namespace {

// Shared by find and close, so a handle that was never given out and one already closed read the
// same: "Invalid HID handle 7".
std::string hid_handle_error(std::int64_t handle) { return "Invalid HID handle " + std::to_string(handle); }

// The failure of a transfer, after `prefix`: a wait given up for the stop says so.
std::string transfer_error(std::string_view prefix, const std::string& error) {
    std::string text(prefix);
    // The stop is recognised by its text, so a backend has to return exactly kWaitGivenUp for the
    // replacement to happen. Other errors follow the prefix unchanged.
    text += error == platform::kWaitGivenUp ? platform::kInterruptedText : std::string_view(error);
    return text;
}

}  // namespace

// Neither pointer may be null, because the methods use both without a check.
HidHandleTable::HidHandleTable(std::shared_ptr<platform::HidBackend> backend,
                               std::shared_ptr<platform::StopSignal> stop)
    : backend_(std::move(backend)), stop_(std::move(stop)) {}

// Lists everything the backend finds and filters afterwards. An absent id becomes 0, and 0 matches
// every device: with vendor 0x1234 and no product, only the vendor is compared.
std::expected<std::vector<platform::HidDeviceInfo>, std::string> HidHandleTable::refresh_devices(
    std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id) {
    std::lock_guard lock(mutex_);
    auto all = backend_->enumerate();
    if (!all) return std::unexpected("Failed to refresh HID device list: " + all.error());
    const std::uint16_t vid = vendor_id.value_or(0);
    const std::uint16_t pid = product_id.value_or(0);
    std::erase_if(*all, [&](const platform::HidDeviceInfo& d) {
        return (vid != 0 && d.vendor_id != vid) || (pid != 0 && d.product_id != pid);
    });
    return all;
}

// Takes ownership of the device and files it under the next number. The caller must hold mutex_,
// as the counter and the map change here without a lock of their own. The counter only rises, so a
// handle kept after close cannot reach a device opened later.
std::int64_t HidHandleTable::store(std::unique_ptr<platform::HidDevice> device) {
    const auto handle = static_cast<std::int64_t>(next_handle_++);
    open_devices_.emplace(handle, std::move(device));
    return handle;
}

std::expected<std::int64_t, std::string> HidHandleTable::open_by_ids(std::uint16_t vendor_id,
                                                                     std::uint16_t product_id,
                                                                     const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    auto device = backend_->open(vendor_id, product_id, serial);
    // A failed open uses up no handle, since the counter moves only in store. The ids are padded
    // to four hex digits: 4660 and 171 read as 0x1234:0x00ab.
    if (!device)
        return std::unexpected(
            fmt::format("Failed to open HID device ({:#06x}:{:#06x}): {}", vendor_id, product_id, device.error()));
    return store(std::move(*device));
}

std::expected<std::int64_t, std::string> HidHandleTable::open_path(std::string_view path) {
    // A Lua string may contain a nul byte, at which a C path would end and so name something else.
    // The position counts from 0, so a nul after "ab" is reported at 2.
    if (auto zero = path.find('\0'); zero != std::string_view::npos)
        return std::unexpected(
            fmt::format("Invalid HID path: nul byte found in provided data at position: {}", zero));
    std::lock_guard lock(mutex_);
    const std::string text(path);
    auto device = backend_->open_path(text);
    if (!device) return std::unexpected(fmt::format("Failed to open HID device at '{}': {}", text, device.error()));
    return store(std::move(*device));
}

// The lambda captures a raw pointer, so the wait must not be used after the signal that stop_
// keeps alive is gone.
platform::SlicedWait HidHandleTable::stop_wait() const {
    return {[stop = stop_.get()] { return stop->requested(); }, lua::kWaitSlice};
}

// Hands out a second owner of the device, so a transfer can go on while close removes the entry.
// The lock ends with this function, so a read that waits long holds up neither an open nor a
// close.
std::expected<std::shared_ptr<platform::HidDevice>, std::string> HidHandleTable::find(std::int64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = open_devices_.find(handle);
    if (it == open_devices_.end()) return std::unexpected(hid_handle_error(handle));
    return it->second;
}

std::expected<std::string, std::string> HidHandleTable::read(std::int64_t handle, std::uint64_t size, int timeout_ms) {
    auto device = find(handle);
    if (!device) return std::unexpected(device.error());
    // The script chooses the size, so it is checked before the buffer of that size is allocated.
    if (auto ok = check_request_size(size, kMaxHidReportBytes, "HID read failed"); !ok)
        return std::unexpected(ok.error());
    std::string buffer(size, '\0');
    auto got = (*device)->read(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), timeout_ms, stop_wait());
    if (!got) return std::unexpected(transfer_error("HID read failed: ", got.error()));
    // Cuts the buffer to what arrived: 64 bytes asked for and 8 received give a string of 8. The
    // min keeps a larger count from extending the string with zero bytes.
    buffer.resize(std::min<std::size_t>(*got, buffer.size()));
    return buffer;
}

std::expected<std::int64_t, std::string> HidHandleTable::write(std::int64_t handle, std::string_view bytes) {
    auto device = find(handle);
    if (!device) return std::unexpected(device.error());
    if (bytes.empty()) return std::unexpected(std::string("HID write failed: Zero buffer/length"));
    auto written = (*device)->write(bytes, stop_wait());
    if (!written) return std::unexpected(transfer_error("HID write failed: ", written.error()));
    // A count below the length of the data is passed on as a success, so the script has to compare
    // it itself. send_feature_report treats a difference as an error.
    return static_cast<std::int64_t>(*written);
}

std::expected<std::int64_t, std::string> HidHandleTable::send_feature_report(std::int64_t handle,
                                                                             std::string_view bytes) {
    auto device = find(handle);
    if (!device) return std::unexpected(device.error());
    if (bytes.empty()) return std::unexpected(std::string("HID send_feature_report failed: Zero buffer/length"));
    auto sent = (*device)->send_feature_report(bytes, stop_wait());
    if (!sent) return std::unexpected(transfer_error("HID send_feature_report failed: ", sent.error()));
    // A feature report counts only as a whole: 5 bytes taken out of 8 fail with "sent 5 of 8
    // bytes".
    if (*sent != bytes.size())
        return std::unexpected(
            fmt::format("HID send_feature_report failed: sent {} of {} bytes", *sent, bytes.size()));
    return static_cast<std::int64_t>(bytes.size());
}

std::expected<std::string, std::string> HidHandleTable::get_feature_report(std::int64_t handle, std::uint64_t size,
                                                                           unsigned char report_id) {
    auto device = find(handle);
    if (!device) return std::unexpected(device.error());
    if (auto ok = check_request_size(size, kMaxHidReportBytes, "HID get_feature_report failed"); !ok)
        return std::unexpected(ok.error());
    std::string buffer(size, '\0');
    // hidapi expects the report id in the first byte of the buffer, so the id takes up one byte of
    // the requested size. A size of 0 leaves no byte to set, hence the check.
    if (!buffer.empty()) buffer[0] = static_cast<char>(report_id);
    auto got = (*device)->get_feature_report(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(),
                                             stop_wait());
    if (!got) return std::unexpected(transfer_error("HID get_feature_report failed: ", got.error()));
    buffer.resize(std::min<std::size_t>(*got, buffer.size()));
    return buffer;
}

std::expected<void, std::string> HidHandleTable::close(std::int64_t handle) {
    // Declared before the lock and therefore destroyed after it, so the table's reference is
    // dropped with the mutex already released. If a transfer still holds the device, it lives on
    // until that transfer lets go.
    std::shared_ptr<platform::HidDevice> closing;
    std::lock_guard lock(mutex_);
    auto it = open_devices_.find(handle);
    if (it == open_devices_.end()) return std::unexpected(hid_handle_error(handle));
    closing = std::move(it->second);
    open_devices_.erase(it);
    return {};
}

namespace {

HidHandleTable& hid_table(lua_State* L) { return shared_upvalue<HidHandleTable>(L); }

// The bounds are those of uint16_t, so the cast loses no bits. An omitted id stays empty and
// filters nothing.
std::optional<std::uint16_t> opt_id(lua_State* L, int arg) {
    auto id = opt_integer_in(L, arg, 0, 65535);
    return id ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*id)) : std::nullopt;
}

int push_devices(lua_State* L, const std::vector<platform::HidDeviceInfo>& devices) {
    // The size is only a hint for the allocation, capped because lua_createtable takes an int.
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(devices.size(), INT32_MAX)), 0);
    lua_Integer i = 0;
    for (const auto& d : devices) {
        lua_createtable(L, 0, 9);
        lua_pushlstring(L, d.path.data(), d.path.size());
        lua_setfield(L, -2, "path");
        lua_pushinteger(L, d.vendor_id);
        lua_setfield(L, -2, "vid");
        lua_pushinteger(L, d.product_id);
        lua_setfield(L, -2, "pid");
        lua_pushlstring(L, d.serial_number.data(), d.serial_number.size());
        lua_setfield(L, -2, "serial");
        lua_pushlstring(L, d.manufacturer.data(), d.manufacturer.size());
        lua_setfield(L, -2, "manufacturer");
        lua_pushlstring(L, d.product.data(), d.product.size());
        lua_setfield(L, -2, "product");
        lua_pushinteger(L, d.interface_number);
        lua_setfield(L, -2, "interface_number");
        lua_pushinteger(L, d.usage);
        lua_setfield(L, -2, "usage");
        lua_pushinteger(L, d.usage_page);
        lua_setfield(L, -2, "usage_page");
        // Counting up before the store makes the list start at 1, as Lua expects. The call also
        // pops the record and leaves the list on top for the next round.
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int l_enumerate(lua_State* L) {
    const auto vid = opt_id(L, 1);
    const auto pid = opt_id(L, 2);
    auto& table = hid_table(L);
    return call_host(L, [&] { return table.refresh_devices(vid, pid); }, push_devices);
}

int l_open(lua_State* L) {
    const auto vid = static_cast<std::uint16_t>(arg_integer_in(L, 1, 0, 65535));
    const auto pid = static_cast<std::uint16_t>(arg_integer_in(L, 2, 0, 65535));
    const auto serial = opt_bytes(L, 3);
    auto& table = hid_table(L);
    return call_host(
        L,
        [&] {
            return table.open_by_ids(vid, pid, serial ? std::optional<std::string>(*serial) : std::nullopt);
        },
        push_integer);
}

int l_open_path(lua_State* L) {
    const std::string_view path = arg_bytes(L, 1);
    auto& table = hid_table(L);
    return call_host(L, [&] { return table.open_path(path); }, push_integer);
}

// One body serves write and send_feature_report, which have the same signature. With the method as
// a template argument each use is a plain function that Lua can call, and nothing has to be looked
// up at run time.
template <auto Method>
int l_send(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    // A view into the Lua string, not a copy. It stays valid during the transfer because the
    // argument remains on the stack.
    const std::string_view data = arg_bytes(L, 2);
    auto& table = hid_table(L);
    return call_host(L, [&] { return (table.*Method)(handle, data); }, push_integer);
}

int l_hid_read(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    const std::uint64_t size = arg_unsigned(L, 2);
    // Left out, the time-out is 0 and not a negative value, so a script must ask explicitly to
    // wait until a report arrives.
    const int timeout = static_cast<int>(opt_integer_in(L, 3, INT32_MIN, INT32_MAX).value_or(0));
    auto& table = hid_table(L);
    return call_host(L, [&] { return table.read(handle, size, timeout); }, push_bytes);
}

int l_get_feature_report(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    const std::uint64_t size = arg_unsigned(L, 2);
    const auto report_id = static_cast<unsigned char>(opt_integer_in(L, 3, 0, 255).value_or(0));
    auto& table = hid_table(L);
    return call_host(L, [&] { return table.get_feature_report(handle, size, report_id); }, push_bytes);
}

int l_hid_close(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    auto& table = hid_table(L);
    return call_host(L, [&] { return table.close(handle); }, push_nothing);
}

// Runs under protected_build with the target table at stack index 1. The pointer in data leads to
// a local variable of register_hid_access_api, so it is good only during this call.
void build_hid(lua_State* L, void* data) {
    constexpr int ext = 1;
    push_shared(L, static_cast<const std::shared_ptr<HidHandleTable>*>(data));
    const int shared = lua_gettop(L);
    set_closure(L, ext, "hid_enumerate", &l_enumerate, shared);
    set_closure(L, ext, "hid_open", &l_open, shared);
    set_closure(L, ext, "hid_open_path", &l_open_path, shared);
    set_closure(L, ext, "hid_write", &l_send<&HidHandleTable::write>, shared);
    set_closure(L, ext, "hid_read", &l_hid_read, shared);
    set_closure(L, ext, "hid_send_feature_report", &l_send<&HidHandleTable::send_feature_report>, shared);
    set_closure(L, ext, "hid_get_feature_report", &l_get_feature_report, shared);
    set_closure(L, ext, "hid_close", &l_hid_close, shared);
}

}  // namespace

std::expected<std::shared_ptr<HidHandleTable>, std::string> register_hid_access_api(
    lua_State* L, int ext_index, const ExtensionHostContext& context, std::shared_ptr<platform::HidBackend> backend) {
    if (!backend) backend = platform::hidapi_backend();
    // Started before the Lua table is touched, so a failure here leaves no functions behind that
    // lack a working backend.
    if (auto ready = backend->init(); !ready) return std::unexpected("Failed to initialise HID API: " + ready.error());
    auto table = std::make_shared<HidHandleTable>(std::move(backend), context.stop);
    if (auto built = protected_build(L, ext_index, &build_hid, &table); !built) return std::unexpected(built.error());
    return table;
}

}  // namespace velkora::plugin::extension::api
