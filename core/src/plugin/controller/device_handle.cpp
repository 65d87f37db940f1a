/*
 * Gives Lua plugins an object for one controller device, through which they name it, exchange
 * bytes with it over serial or HID, declare its LED outputs and read the colours stored for them.
 * `push_device_handle` puts the object on the stack and fills its metatable the first time;
 * lookups then go through `handle_index`, which tries the methods first and the device's fields
 * second. Methods fetch the shared state from argument 1, use `state.with` for descriptive data
 * and `with_transport` for the hardware. Transfers wait in slices, and when the running call is to
 * end they return `kEndCall`, which `transfer` turns into the end of the call.
 */
#include "plugin/controller/device_handle.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "manager/device_keys.hpp"
#include "platform/sliced_wait.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/vm.hpp"
#include "util/text.hpp"

// Every host function here keeps to the rules of lua_support.hpp: arguments are checked (with
// raising Lua calls) before the function owns any C++ object; after that it only uses Lua calls
// that cannot raise, or protected bodies, and reports a failure by returning `kRaise`.

namespace velkora::plugin::controller {
namespace {

using lua::kRaise;
using lua::raise_text;

// The metatable's name, used both when a handle is pushed and when argument 1 is checked. The two
// must agree, or no handle would be accepted.
constexpr const char* kHandleType = "velkora.DeviceHandle";

// Raises when argument 1 is not a handle, as in `handle.write("x")` with a dot in place of the
// colon. The first dereference reaches the shared pointer inside the userdata, the second the
// state, which stays alive while the argument is on the stack.
ControllerDeviceState& handle_state(lua_State* L) {
    return **static_cast<SharedDeviceState*>(luaL_checkudata(L, 1, kHandleType));
}

// Runs a transfer that can fail under the transport lock; a poisoned state is its failure too.
template <class F>
auto with_transport(ControllerDeviceState& state, F&& fn) {
    // Two results are nested here: the outer one tells whether the transport could be used at all,
    // the inner one how the transfer went. They are folded into the inner type so that callers
    // check one error.
    auto outer = state.with_transport(std::forward<F>(fn));
    using Inner = typename decltype(outer)::value_type;
    if (!outer) return Inner(std::unexpect, std::move(outer.error()));
    return std::move(*outer);
}

using Failure = std::expected<void, std::string>;

// A transfer's count dropped: only its error matters.
Failure done_or_error(const std::expected<std::size_t, std::string>& sent) {
    if (!sent) return std::unexpected(sent.error());
    return {};
}

// ---- argument readers (raising) -------------------------------------------------------------------

// Raises the formatted text as it is (no position in front).
template <class... Args>
[[noreturn]] void raise(lua_State* L, const char* format, Args... args) {
    // `lua_pushfstring` knows a small set of conversions, among them %s, %d and %p as used here,
    // and takes no widths or precisions. A format written for `printf` may raise a different
    // error.
    lua_pushfstring(L, format, args...);
    lua_error(L);
    std::abort();  // lua_error does not return
}

// The handle sits at index 1, so index 2 is reported as argument #1, matching what the plugin
// wrote after the colon. A missing argument is called nil, because Lua's own name for it would be
// "no value".
[[noreturn]] void conversion_error(lua_State* L, int index, const char* function) {
    raise(L, "bad argument #%d to '%s' (error converting Lua %s to String)", index - 1, function,
          lua_isnone(L, index) ? "nil" : luaL_typename(L, index));
}

// A text argument: a string (valid UTF-8) or a number in Lua's own text form.
std::string_view check_text(lua_State* L, int index, const char* function) {
    // The type is tested first because `lua_tolstring` gives null for other types. A number is
    // turned into a string in its stack slot, so the returned view stays valid while the argument
    // remains on the stack.
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) conversion_error(L, index, function);
    std::size_t size = 0;
    const char* bytes = lua_tolstring(L, index, &size);
    if (!util::is_valid_utf8(std::string_view(bytes, size)))
        raise(L, "bad argument #%d to '%s' (invalid UTF-8 in string)", index - 1, function);
    return {bytes, size};
}

std::optional<lua_Integer> strict_integer(lua_State* L, int index) {
    // Accepts Lua's integer subtype and nothing else: 3 passes, while 3.0, "3" and a missing
    // argument give nothing. `integer_at` further down is the lenient counterpart.
    if (!lua_isinteger(L, index)) return std::nullopt;
    return lua_tointeger(L, index);
}

// A number selects by interface number and a string by its text. Nil, a missing argument and other
// types yield the empty choice, which is left to `find_hid_interface` to resolve.
HidInterfaceSelector check_selector(lua_State* L, int index, const char* function) {
    switch (lua_type(L, index)) {
        case LUA_TNUMBER: {
            // Integers keep their low 32 bits, so 4294967297 becomes 1 and -1 stays -1.
            if (lua_isinteger(L, index))
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(lua_tointeger(L, index)));
            // Floats are cut towards zero and then limited: 2.9 becomes 2 and 1e12 becomes
            // 2147483647. NaN is handled first, since clamping would leave it as it is and
            // converting it to an integer is undefined.
            const lua_Number value = lua_tonumber(L, index);
            if (std::isnan(value)) return std::int32_t{0};
            const lua_Number clamped = std::clamp(std::trunc(value), static_cast<lua_Number>(INT32_MIN),
                                                  static_cast<lua_Number>(INT32_MAX));
            return static_cast<std::int32_t>(clamped);
        }
        case LUA_TSTRING: return check_text(L, index, function);
        default: return std::monostate{};
    }
}

// Raises "Unsupported packet type: …" for data that is not nil, a number, a string or a table.
void check_packet(lua_State* L, int index) {
    // Has to run before a `Packet` is built. The packet treats types it does not know as nothing
    // to send, so a boolean would otherwise go out as an empty transfer without an error.
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
        case LUA_TNUMBER:
        case LUA_TSTRING:
        case LUA_TTABLE: return;
        case LUA_TBOOLEAN:
            raise(L, "Unsupported packet type: boolean (%s)", lua_toboolean(L, index) ? "true" : "false");
        default: raise(L, "Unsupported packet type: %s (%p)", luaL_typename(L, index), lua_topointer(L, index));
    }
}

// ---- data to send (`bytes_from_lua`) ---------------------------------------------------------------

std::uint8_t clamp_byte(lua_Integer value) { return static_cast<std::uint8_t>(std::clamp<lua_Integer>(value, 0, 255)); }

// The bytes of checked data: a string is sent from the Lua string itself, so a frame written as
// `get_rgb_bytes` gives it costs no copy.
class Packet {
public:
    // For a string the packet merely points into the Lua string, so it must not outlive the
    // argument at `data`. The calls used here do not run metamethods, so plugin code cannot raise
    // while `owned_` holds memory.
    Packet(lua_State* L, int data, int count_index) {
        std::optional<std::uint64_t> count;
        // A count that is missing, negative or not of the integer subtype means no limit. It is
        // ignored when the data is a single number.
        if (const auto given = strict_integer(L, count_index); given && *given >= 0)
            count = static_cast<std::uint64_t>(*given);
        switch (lua_type(L, data)) {
            case LUA_TNUMBER:
                if (lua_isinteger(L, data)) {
                    owned_.push_back(clamp_byte(lua_tointeger(L, data)));
                } else {
                    const lua_Number value = lua_tonumber(L, data);
                    // A lone float is rounded and then limited: 127.5 gives 128 and 300.2 gives
                    // 255. NaN is sent as 0.
                    owned_.push_back(std::isnan(value) ? 0 : static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0)));
                }
                break;
            case LUA_TSTRING: {
                std::size_t size = 0;
                const char* bytes = lua_tolstring(L, data, &size);
                // The count can shorten a string but not lengthen it: "abcdef" with count 4 sends
                // "abcd", and with count 10 it sends the six bytes it has.
                text_ = std::string_view(bytes, count ? std::min<std::uint64_t>(size, *count) : size);
                break;
            }
            case LUA_TTABLE: {
                const std::uint64_t length = lua_rawlen(L, data);
                const std::uint64_t n = count.value_or(length);
                // Bounded by the table's real length, so an enormous count does not reserve memory
                // for elements that are not there.
                owned_.reserve(static_cast<std::size_t>(std::min(n, length)));
                // Stops at the first element that does not convert to an integer. {10, 300} with
                // count 5 sends 10 and 255 and ends at the nil in third place; {1, 2, "x", 4}
                // sends 1 and 2.
                for (std::uint64_t i = 1; i <= n; ++i) {
                    lua_rawgeti(L, data, static_cast<lua_Integer>(i));
                    int is_integer = 0;
                    const lua_Integer value = lua_tointegerx(L, -1, &is_integer);
                    lua_pop(L, 1);
                    if (!is_integer) break;
                    owned_.push_back(clamp_byte(value));
                }
                break;
            }
            default: break;  // nil: nothing to send
        }
    }

    std::span<const std::uint8_t> bytes() const {
        // An empty Lua string still has a non-null address, so null reliably means that the data
        // was not a string and `owned_` holds the bytes.
        if (text_.data() != nullptr) return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
        return owned_;
    }
    std::string_view text() const {
        const auto b = bytes();
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

private:
    std::string_view text_;
    std::vector<std::uint8_t> owned_;
};

// ---- fields ----------------------------------------------------------------------------------------

enum class Field {
    controller_port,
    manufacturer,
    model,
    serial_id,
    device_id,
    description,
    image_url,
    vendor_id,
    product_id,
    interface_number
};

// The names a plugin can read from a handle besides the methods. A name found in neither place
// reads as nil and raises no error.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"controller_port", Field::controller_port}, {"manufacturer", Field::manufacturer},
    {"model", Field::model},                     {"serial_id", Field::serial_id},
    {"device_id", Field::device_id},             {"description", Field::description},
    {"image_url", Field::image_url},             {"vendor_id", Field::vendor_id},
    {"product_id", Field::product_id},           {"interface_number", Field::interface_number},
};

using FieldValue = std::variant<std::monostate, std::string, lua_Integer>;

// An empty optional becomes `monostate`, which `handle_index` hands to Lua as nil.
template <class T>
FieldValue optional_value(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_same_v<T, std::string>) return *value;
    else return static_cast<lua_Integer>(*value);
}

// Returns a copy, so the lock around the fields is released before the value is given to Lua,
// where a call might raise.
FieldValue read_field(const ControllerDeviceFields& f, Field field) {
    switch (field) {
        case Field::controller_port: return f.port;
        case Field::manufacturer: return f.manufacturer;
        case Field::model: return f.model;
        case Field::serial_id: return f.serial_id;
        // Composed at each read from the three parts, so it follows `set_manufacturer`,
        // `set_model` and `set_serial_id` at once.
        case Field::device_id: return manager::format_device_id(f.manufacturer, f.model, f.serial_id);
        case Field::description: return f.description;
        case Field::image_url: return optional_value(f.image_url);
        case Field::vendor_id: return optional_value(f.vendor_id);
        case Field::product_id: return optional_value(f.product_id);
        case Field::interface_number: return optional_value(f.interface_number);
    }
    return std::monostate{};
}

// __index: a method, else a field read under the lock, else nil. Upvalue: the methods.
int handle_index(lua_State* L) {
    // Non-string keys are turned away before `lua_tolstring` is reached, which would convert a
    // number key in place.
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushvalue(L, 2);
    // `lua_rawget` replaces the key copy with the method, or with a nil that stays on the stack.
    // Methods therefore win over fields of the same name and are found without taking the lock.
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) return 1;
    std::size_t size = 0;
    const char* key = lua_tolstring(L, 2, &size);
    const auto* found = std::find_if(std::begin(kFields), std::end(kFields),
                                     [&](const auto& entry) { return entry.first == std::string_view(key, size); });
    if (found == std::end(kFields)) return 1;  // the nil of the lookup
    lua_pop(L, 1);
    ControllerDeviceState& state = handle_state(L);
    const Field field = found->second;
    const auto value = state.with([field](ControllerDeviceFields& f) { return read_field(f, field); });
    if (!value) return raise_text(L, value.error());
    if (const auto* text = std::get_if<std::string>(&*value)) return lua::push_text(L, *text);
    if (const auto* number = std::get_if<lua_Integer>(&*value)) lua_pushinteger(L, *number);
    else lua_pushnil(L);
    return 1;
}

// ---- naming the device -------------------------------------------------------------------------------

template <std::string ControllerDeviceFields::*Member, const char* Name>
int set_text_field(lua_State* L) {
    // One body serves four setters, with the member and the Lua name as template arguments. The
    // view points into a Lua string, so `assign` copies the text while the argument is still on
    // the stack.
    ControllerDeviceState& state = handle_state(L);
    const std::string_view value = check_text(L, 2, Name);
    const auto done = state.with([value](ControllerDeviceFields& f) { (f.*Member).assign(value); });
    if (!done) return raise_text(L, done.error());
    return 0;
}

int set_image_url(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    std::string_view url;
    // Nil, a missing argument, an empty string and one of nothing but white space all end as an
    // empty view, which clears the stored URL. Other text is kept without its surrounding white
    // space.
    if (!lua_isnoneornil(L, 2)) url = util::trim_unicode_whitespace(check_text(L, 2, "set_image_url"));
    const auto done = state.with([url](ControllerDeviceFields& f) {
        if (url.empty()) f.image_url.reset();
        else f.image_url = std::string(url);
    });
    if (!done) return raise_text(L, done.error());
    return 0;
}

int set_device_type(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const std::string_view name = check_text(L, 2, "set_device_type");
    // Parsed before the state is touched, so an unknown name raises and leaves the earlier device
    // type in place.
    const auto type = manager::parse_device_type(name);
    if (!type) return raise_text(L, fmt::format("Unknown device type: {}", name));
    const auto done = state.with([type](ControllerDeviceFields& f) { f.device_type = *type; });
    if (!done) return raise_text(L, done.error());
    return 0;
}

template <bool IsError>
int device_log(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const std::string_view message = check_text(L, 2, IsError ? "error" : "log");
    // The plugin and port names are copied out under the lock, so the logging itself happens after
    // it is released.
    const auto who = state.with([](ControllerDeviceFields& f) { return std::pair(f.controller_id, f.port); });
    if (!who) return raise_text(L, who.error());
    if constexpr (IsError)
        VLOG_ERROR(kRuntimeTarget, "controller plugin device error",
                   {{"plugin", who->first}, {"port", who->second}, {"msg", message}});
    else
        VLOG_INFO(kRuntimeTarget, "controller plugin device log",
                  {{"plugin", who->first}, {"port", who->second}, {"msg", message}});
    return 0;
}

// ---- talking to the hardware ---------------------------------------------------------------------------

using SerialTransport = std::unique_ptr<platform::SerialPort>;

// What a transfer's body gives when it stopped waiting because the call in progress is to end
// (its runner or its state stopping, or its interrupt due): `transfer` then ends the call, as the
// stop hook would.
constexpr int kEndCall = -2;

// A transfer keeps the time-out the plugin gives but waits in slices, asking between them
// whether its call is to end.
platform::SlicedWait call_wait(lua_State* L) {
    // The predicate captures `L`, so the result is meant for the host call that made it and must
    // not be kept beyond it.
    return {[L] { return lua::call_should_end(L); }, lua::kWaitSlice};
}

// The failure of a transfer: the end of the call when its wait was given up, else the text raised.
int transfer_failed(lua_State* L, const std::string& error) {
    // Giving up a wait travels through the same string error as a real failure. It has to be
    // recognised here, or the plugin would receive the marker as an error it could catch with
    // `pcall`.
    return error == platform::kWaitGivenUp ? kEndCall : raise_text(L, error);
}

// Runs the body, which owns what its transfer needs, and ends the call from this frame, which
// owns nothing, when the body says so.
template <int (*Body)(lua_State*)>
int transfer(lua_State* L) {
    const int results = Body(L);
    // By now the body has returned and its buffers, packets and locks are gone, so ending the call
    // has nothing left to clean up in this frame.
    if (results == kEndCall) lua::end_call(L);
    return results;
}

// Takes the data at index 2 and an optional count at index 3. On a HID device the bytes go to the
// primary interface; other interfaces are reachable through the feature report methods.
int device_write(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    check_packet(L, 2);
    // Built after the last check that can raise, because a Lua error would skip the destructor of
    // its vector.
    const Packet packet(L, 2, 3);
    const platform::SlicedWait wait = call_wait(L);
    const Failure done = with_transport(state, [&packet, &wait](DeviceTransport& t) -> Failure {
        if (auto* serial = std::get_if<SerialTransport>(&t)) return (*serial)->write_all(packet.bytes(), wait);
        return done_or_error(std::get<HidInterfaceSet>(t).primary->write(packet.text(), wait));
    });
    if (!done) return transfer_failed(L, done.error());
    lua_pushboolean(L, 1);
    return 1;
}

std::string read_limit_error(lua_Integer size, std::size_t limit) {
    return fmt::format("Read size {} exceeds the limit of {} bytes", size, limit);
}

int device_read(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    // Anything but a positive integer counts as zero, for the size and the time-out alike: -5,
    // 16.0 and "16" all read as 0.
    const lua_Integer size = std::max<lua_Integer>(strict_integer(L, 2).value_or(0), 0);
    const lua_Integer timeout_ms = std::max<lua_Integer>(strict_integer(L, 3).value_or(0), 0);
    // A zero size is answered with an empty string without taking the transport lock, so it
    // succeeds even when the state could no longer be used.
    if (size == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Declared outside the lambda so that the bytes outlive the lock and can be pushed to Lua
    // after it is released.
    std::vector<std::uint8_t> buffer;
    const platform::SlicedWait wait = call_wait(L);
    const auto got = with_transport(state, [&](DeviceTransport& t) -> std::expected<std::size_t, std::string> {
        if (auto* serial = std::get_if<SerialTransport>(&t)) {
            // Checked before the resize, so an oversized request fails with a message instead of
            // allocating. Serial and HID have limits of their own, hence the check inside each
            // branch.
            if (static_cast<std::uint64_t>(size) > kMaxSerialRead) return std::unexpected(read_limit_error(size, kMaxSerialRead));
            buffer.resize(static_cast<std::size_t>(size));
            // A zero time-out leaves the port's current setting alone. The result is discarded, so
            // a port that refuses the new time-out is still read.
            if (timeout_ms > 0) (void)(*serial)->set_timeout(static_cast<std::uint64_t>(timeout_ms));
            return (*serial)->read_some(buffer, wait);
        }
        if (static_cast<std::uint64_t>(size) > kMaxHidRead) return std::unexpected(read_limit_error(size, kMaxHidRead));
        buffer.resize(static_cast<std::size_t>(size));
        // The HID call takes an int. A time-out of 3,000,000,000 ms is therefore limited to
        // 2,147,483,647 instead of wrapping to a negative number.
        const int timeout = static_cast<int>(std::min<lua_Integer>(timeout_ms, INT_MAX));
        return std::get<HidInterfaceSet>(t).primary->read(buffer.data(), buffer.size(), timeout, wait);
    });
    if (!got) return transfer_failed(L, got.error());
    // The count is limited to the buffer, so the view cannot reach past its end whatever the
    // transport reports.
    return lua::push_text(L, std::string_view(reinterpret_cast<const char*>(buffer.data()), std::min(*got, buffer.size())));
}

int device_clear_input(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const Failure done = with_transport(state, [](DeviceTransport& t) -> Failure {
        // Applies to serial ports. On a HID device the method succeeds without doing anything, so
        // a plugin can call it for both.
        if (auto* serial = std::get_if<SerialTransport>(&t)) return (*serial)->clear_input();
        return {};
    });
    if (!done) return raise_text(L, done.error());
    return 0;
}

// The interface a feature report addresses, or the text of why there is none.
std::expected<platform::HidDevice*, std::string> feature_interface(DeviceTransport& t,
                                                                    const HidInterfaceSelector& selector,
                                                                    std::string_view function) {
    // The returned pointer belongs to the interface set, so it may be used inside the transport
    // lock and not after it. A serial device and a selector that matches nothing give different
    // texts.
    auto* set = std::get_if<HidInterfaceSet>(&t);
    if (set == nullptr) return std::unexpected(fmt::format("{} is only supported for HID devices", function));
    platform::HidDevice* device = find_hid_interface(*set, selector);
    if (device == nullptr) return std::unexpected(std::string("HID interface not found"));
    return device;
}

int hid_send_feature_report(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    // Selector and data type are both checked before the packet is built, because either check can
    // raise. When both are wrong, the plugin sees the selector's error.
    const HidInterfaceSelector selector = check_selector(L, 4, "hid_send_feature_report");
    check_packet(L, 2);
    const Packet packet(L, 2, 3);
    const platform::SlicedWait wait = call_wait(L);
    const Failure done = with_transport(state, [&](DeviceTransport& t) -> Failure {
        const auto device = feature_interface(t, selector, "hid_send_feature_report");
        if (!device) return std::unexpected(device.error());
        return done_or_error((*device)->send_feature_report(packet.text(), wait));
    });
    if (!done) return transfer_failed(L, done.error());
    lua_pushboolean(L, 1);
    return 1;
}

int hid_get_feature_report(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const lua_Integer size = std::max<lua_Integer>(strict_integer(L, 2).value_or(0), 0);
    const auto id = strict_integer(L, 3);
    // An id that is missing, not an integer or outside 0 to 255 falls back to report 0; 300 gives
    // 0 and is not cut to its low byte.
    const std::uint8_t report_id = id && *id >= 0 && *id <= 255 ? static_cast<std::uint8_t>(*id) : 0;
    const HidInterfaceSelector selector = check_selector(L, 4, "hid_get_feature_report");
    // Besides saving a transfer, this guarantees that the buffer has a first byte for the report
    // id below.
    if (size == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    std::vector<std::uint8_t> buffer;
    const platform::SlicedWait wait = call_wait(L);
    const auto got = with_transport(state, [&](DeviceTransport& t) -> std::expected<std::size_t, std::string> {
        const auto device = feature_interface(t, selector, "hid_get_feature_report");
        if (!device) return std::unexpected(device.error());
        if (static_cast<std::uint64_t>(size) > kMaxHidRead) return std::unexpected(read_limit_error(size, kMaxHidRead));
        // The device layer expects the report id in the first byte of the buffer it fills. The
        // rest is zeroed, so no stale memory can reach the plugin.
        buffer.assign(static_cast<std::size_t>(size), 0);
        buffer[0] = report_id;
        return (*device)->get_feature_report(buffer.data(), buffer.size(), wait);
    });
    if (!got) return transfer_failed(L, got.error());
    return lua::push_text(L, std::string_view(reinterpret_cast<const char*>(buffer.data()), std::min(*got, buffer.size())));
}

int hid_interfaces(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    // The table is built while the transport lock is held, since it reads the interface set
    // directly. Creating tables and strings can raise, and a jump out of the lambda would skip the
    // unlocking, so that work runs in a protected call.
    const auto status = state.with_transport([L](DeviceTransport& t) {
        const HidInterfaceSet* set = std::get_if<HidInterfaceSet>(&t);
        return lua::protected_call(L, 0, 1, [set](lua_State* S) {
            // A serial device has no interfaces and yields an empty table, so plugins can loop
            // over the result without testing for nil.
            if (set == nullptr) {
                lua_newtable(S);
                return 1;
            }
            lua_createtable(S, static_cast<int>(1 + set->by_number.size() + set->by_port_key.size()), 0);
            lua_Integer position = 0;
            // Appends one entry at the next array position. An interface without a known number
            // gets no `interface_number` key, which a plugin sees as nil.
            const auto add = [S, &position](const std::string& key, const std::optional<std::int32_t>& number,
                                            bool primary) {
                lua_createtable(S, 0, 3);
                if (number) {
                    lua_pushinteger(S, *number);
                    lua_setfield(S, -2, "interface_number");
                }
                lua_pushlstring(S, key.data(), key.size());
                lua_setfield(S, -2, "port_key");
                lua_pushboolean(S, primary);
                lua_setfield(S, -2, "primary");
                lua_rawseti(S, -2, ++position);
            };
            // Added first, so the primary interface is at index 1. Those known by number follow,
            // then those known by port key alone.
            add(set->primary_port_key, set->primary_interface_number, true);
            for (const auto& [number, entry] : set->by_number) add(entry.port_key, number, false);
            for (const auto& [key, device] : set->by_port_key) add(key, std::nullopt, false);
            return 1;
        });
    });
    // Failure comes in two layers: the state could not be used, or Lua failed while building the
    // table. The first has a text to raise here, the second is passed on through `kRaise`.
    if (!status) return raise_text(L, status.error());
    return *status == LUA_OK ? 1 : kRaise;
}

// ---- outputs ------------------------------------------------------------------------------------------

std::string led_limit_error(std::uint64_t count) {
    return fmt::format("LED count {} exceeds the limit of {}", count, kMaxLedCount);
}

// Accepts whatever Lua converts to an integer without loss: 3, 3.0 and "3" pass, 3.5 and "x" do
// not. Output tables are read this leniently, unlike direct arguments.
std::optional<lua_Integer> integer_at(lua_State* L, int index) {
    int is_integer = 0;
    const lua_Integer value = lua_tointegerx(L, index, &is_integer);
    if (!is_integer) return std::nullopt;
    return value;
}

// Turns negative values into 0 before the cast, since -1 would otherwise become the largest 64-bit
// number.
std::uint64_t non_negative(lua_Integer value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

std::optional<std::string_view> text_at(lua_State* L, int index) {
    // Takes real strings and nothing else, so `lua_tolstring` has no number to convert and cannot
    // raise here. `push_output_slots` has already turned numbers in the text slots into strings.
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    std::size_t size = 0;
    const char* bytes = lua_tolstring(L, index, &size);
    const std::string_view text(bytes, size);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The stack slots of an output table, filled by `push_output_slots` above `base`.
enum Slot : int {
    // Offsets from `base`, starting at 1 because `base` is the stack top before the first push.
    // Their order has to match the key lists in `push_output_slots`; a new key needs a place in
    // both.
    kId = 1, kName, kType, kSize, kMatrix, kCapabilities, kDefaultEffect,
    kWidth, kHeight, kMap, kEditable, kMinLeds, kMaxLeds, kAllowed, kSlotCount = kAllowed
};

// Pushes the values of the table at `table` that an output is read from (metamethods run, so
// this may raise; it owns nothing). Numbers in the text slots become texts, as Lua converts them.
void push_output_slots(lua_State* L, int table) {
    // Room for the 14 slots plus two spare places, which the later loops use for the element they
    // are looking at.
    luaL_checkstack(L, kSlotCount + 2, "output table");
    const int base = lua_gettop(L);
    for (const char* key : {"id", "name", "type", "size", "matrix", "capabilities", "default_effect"})
        lua_getfield(L, table, key);
    // An id of 7 becomes "7" in its slot. The conversion allocates and can raise, so it is done
    // here, before `output_from_slots` owns strings.
    for (const int slot : {kId, kName, kType, kDefaultEffect})
        if (lua_type(L, base + slot) == LUA_TNUMBER) lua_tolstring(L, base + slot, nullptr);
    // When `matrix` is no table, three nils are pushed in its place. This keeps the later slots at
    // their fixed offsets and avoids indexing a value that may not allow it.
    const bool matrix = lua_istable(L, base + kMatrix);
    for (const char* key : {"width", "height", "map"}) {
        if (matrix) lua_getfield(L, base + kMatrix, key);
        else lua_pushnil(L);
    }
    const bool capabilities = lua_istable(L, base + kCapabilities);
    for (const char* key : {"editable", "min_total_leds", "max_total_leds", "allowed_total_leds"}) {
        if (capabilities) lua_getfield(L, base + kCapabilities, key);
        else lua_pushnil(L);
    }
}

// A matrix of width × height cells from the slots; none when a part is unreadable or the matrix is
// larger than the cap.
std::optional<api::MatrixMap> matrix_from_slots(lua_State* L, int base, std::uint64_t size) {
    const auto width = integer_at(L, base + kWidth);
    const auto height = integer_at(L, base + kHeight);
    if (!width || !height || *width < 0 || *height < 0 || !lua_istable(L, base + kMap)) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(*width);
    const auto h = static_cast<std::uint64_t>(*height);
    // Compares by division because w * h could overflow before it was tested. A width of zero
    // skips the division and gives a matrix without cells.
    if (w != 0 && h > kMaxMatrixCells / w) return std::nullopt;
    const std::uint64_t cells = w * h;
    // Cells start as -1, the mark for a place without an LED, and keep it when their map entry is
    // missing or out of range.
    api::MatrixMap matrix{w, h, std::vector<std::int64_t>(static_cast<std::size_t>(cells), -1)};
    for (std::uint64_t i = 0; i < cells; ++i) {
        lua_rawgeti(L, base + kMap, static_cast<lua_Integer>(i + 1));
        const auto led = integer_at(L, -1);
        lua_pop(L, 1);
        // LED numbers in the map count from zero although the Lua table counts from one. With a
        // size of 10, entry 9 is kept and entry 10 leaves the cell at -1.
        if (led && *led >= 0 && static_cast<std::uint64_t>(*led) < size) matrix.map[i] = *led;
    }
    return matrix;
}

std::optional<std::vector<std::uint64_t>> allowed_from_slot(lua_State* L, int index) {
    if (!lua_istable(L, index)) return std::nullopt;
    std::vector<std::uint64_t> allowed;
    // Walks to the first nil and skips entries that are not integers, where a packet would stop at
    // them: {10, "x", 20} gives 10 and 20. Negative entries become 0.
    for (lua_Integer i = 1;; ++i) {
        const bool end = lua_rawgeti(L, index, i) == LUA_TNIL;
        const auto value = end ? std::nullopt : integer_at(L, -1);
        lua_pop(L, 1);
        if (end) break;
        if (value) allowed.push_back(non_negative(*value));
    }
    // A list without a usable entry is treated like a missing one, so it does not turn into an
    // empty set of permitted counts.
    if (allowed.empty()) return std::nullopt;
    return allowed;
}

// The output of the slots above `base`, or the error to raise. Uses no raising Lua call.
std::expected<manager::OutputDescriptor, std::string> output_from_slots(lua_State* L, int base) {
    manager::OutputDescriptor output;
    const auto id = text_at(L, base + kId);
    // The id is the one part that must be readable; the others have a fallback. The message tells
    // a wrong type from a string that is not valid UTF-8.
    if (!id) {
        const bool is_string = lua_type(L, base + kId) == LUA_TSTRING;
        return std::unexpected(fmt::format("error converting Lua {} to String{}", luaL_typename(L, base + kId),
                                           is_string ? " (invalid UTF-8)" : ""));
    }
    output.id = *id;
    output.name = text_at(L, base + kName).value_or(*id);
    // Case does not matter, so "Matrix" works. A missing or unknown type becomes linear without an
    // error.
    const std::string type = util::ascii_lower(text_at(L, base + kType).value_or("linear"));
    output.output_type = type == "single"   ? api::SegmentType::Single
                         : type == "matrix" ? api::SegmentType::Matrix
                                            : api::SegmentType::Linear;
    const std::uint64_t size = non_negative(integer_at(L, base + kSize).value_or(0));
    if (size > kMaxLedCount) return std::unexpected(led_limit_error(size));
    // An unreadable or oversized matrix leaves the output registered as a matrix without a map,
    // and raises nothing.
    if (output.output_type == api::SegmentType::Matrix) output.matrix = matrix_from_slots(L, base, size);

    api::OutputCapabilities& caps = output.capabilities;
    // These are defaults for a fixed output. A `capabilities` table may replace either bound on
    // its own; without that table the size is also the single allowed count.
    caps.min_total_leds = size;
    caps.max_total_leds = size;
    if (lua_istable(L, base + kCapabilities)) {
        // Follows Lua's idea of truth, where anything but nil and false counts as true, including
        // 0.
        caps.editable = lua_toboolean(L, base + kEditable) != 0;
        if (const auto min = integer_at(L, base + kMinLeds)) caps.min_total_leds = non_negative(*min);
        if (const auto max = integer_at(L, base + kMaxLeds)) caps.max_total_leds = non_negative(*max);
        caps.allowed_total_leds = allowed_from_slot(L, base + kAllowed);
    } else {
        caps.allowed_total_leds = std::vector<std::uint64_t>{size};
    }
    // The size was checked above, but the bounds may since have come from the plugin's table, so
    // they are held to the same cap.
    for (const std::uint64_t limit : {caps.min_total_leds, caps.max_total_leds})
        if (limit > kMaxLedCount) return std::unexpected(led_limit_error(limit));
    if (const auto effect = text_at(L, base + kDefaultEffect)) output.default_effect = std::string(*effect);
    // An output declared without a size starts midway between its bounds, rounded down: 10 and 61
    // give 71 / 2 = 35. Both are capped by now, so the sum cannot overflow.
    output.leds_count = size > 0 ? size : (caps.min_total_leds + caps.max_total_leds) / 2;
    return output;
}

// Takes either an id with a count or a table describing the output. Other types at index 2,
// numbers included, return without registering anything.
int add_output(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const int kind = lua_type(L, 2);
    if (kind == LUA_TSTRING) {
        const std::string_view id = check_text(L, 2, "add_output");
        const std::uint64_t count = non_negative(strict_integer(L, 3).value_or(0));
        if (count > kMaxLedCount) return raise_text(L, led_limit_error(count));
        manager::OutputDescriptor output;
        output.id = id;
        output.name = id;
        output.leds_count = count;
        // The short form describes an output that cannot be edited and whose LED count is fixed at
        // `count`.
        output.capabilities = {false, count, count, std::vector<std::uint64_t>{count}};
        const auto done = state.with([&output](ControllerDeviceFields& f) { f.register_output(std::move(output)); });
        if (!done) return raise_text(L, done.error());
        return 0;
    }
    if (kind != LUA_TTABLE) return 0;
    const int base = lua_gettop(L);
    // Reading the table may run metamethods and raise, so it comes before the first C++ object of
    // this branch. The top is saved beforehand because the slots are addressed from it.
    push_output_slots(L, 2);
    auto output = output_from_slots(L, base);
    // Drops the slots. By then the descriptor has its own copies of the texts, so nothing in it
    // refers to the stack.
    lua_settop(L, base);
    if (!output) return raise_text(L, output.error());
    const auto done = state.with([&output](ControllerDeviceFields& f) { f.register_output(std::move(*output)); });
    if (!done) return raise_text(L, done.error());
    return 0;
}

int output_led_count(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const std::string_view id = check_text(L, 2, "output_led_count");
    const auto count = state.with([id](ControllerDeviceFields& f) -> std::uint64_t {
        const auto* output = f.find_output(id);
        // An id that was not registered counts as 0 LEDs and is not an error, so plugins can ask
        // before adding an output.
        return output ? output->leds_count : 0;
    });
    if (!count) return raise_text(L, count.error());
    lua_pushinteger(L, static_cast<lua_Integer>(*count));
    return 1;
}

template <bool AsBytes>
int frame_colors_of(lua_State* L) {
    ControllerDeviceState& state = handle_state(L);
    const std::string_view id = check_text(L, 2, AsBytes ? "get_rgb_bytes" : "get_colors");
    const auto status = state.with([L, id](ControllerDeviceFields& f) {
        // An output for which no colours are stored gives an empty string or an empty table, so a
        // plugin's drawing loop does not have to handle nil.
        const auto it = f.frame_colors.find(id);
        const std::vector<std::uint8_t>* colors = it != f.frame_colors.end() ? &it->second : nullptr;
        // The colours are read in place under the lock. Pushing them allocates in Lua and may
        // raise, so it runs protected and the lock is released either way.
        return lua::protected_call(L, 0, 1, [colors](lua_State* S) {
            if constexpr (AsBytes) {
                if (colors == nullptr) lua_pushliteral(S, "");
                else lua_pushlstring(S, reinterpret_cast<const char*>(colors->data()), colors->size());
            } else {
                const std::size_t n = colors ? colors->size() : 0;
                // The table is flat, with one integer per stored byte: six stored bytes give six
                // elements and not two groups. The string form makes a single Lua value instead,
                // which is cheaper for long outputs.
                lua_createtable(S, static_cast<int>(n), 0);
                for (std::size_t i = 0; i < n; ++i) {
                    lua_pushinteger(S, (*colors)[i]);
                    lua_rawseti(S, -2, static_cast<lua_Integer>(i + 1));
                }
            }
            return 1;
        });
    });
    if (!status) return raise_text(L, status.error());
    return *status == LUA_OK ? 1 : kRaise;
}

// ---- the metatable -----------------------------------------------------------------------------------

constexpr char kSetModel[] = "set_model";
// Named arrays are needed because a string literal cannot be a template argument, and
// `set_text_field` takes its Lua name as one.
constexpr char kSetManufacturer[] = "set_manufacturer";
constexpr char kSetSerialId[] = "set_serial_id";
constexpr char kSetDescription[] = "set_description";

struct Method {
    const char* name;
    lua_CFunction function;
};

// Functions that report errors through `transfer_failed` have to be wrapped in `transfer`, as the
// four waiting ones are. Without it `kEndCall` would reach `host_function` as if it were an
// ordinary result.
constexpr Method kMethods[] = {
    {kSetModel, lua::host_function<set_text_field<&ControllerDeviceFields::model, kSetModel>>},
    {kSetManufacturer, lua::host_function<set_text_field<&ControllerDeviceFields::manufacturer, kSetManufacturer>>},
    {kSetSerialId, lua::host_function<set_text_field<&ControllerDeviceFields::serial_id, kSetSerialId>>},
    {kSetDescription, lua::host_function<set_text_field<&ControllerDeviceFields::description, kSetDescription>>},
    {"set_image_url", lua::host_function<set_image_url>},
    {"set_device_type", lua::host_function<set_device_type>},
    {"log", lua::host_function<device_log<false>>},
    {"error", lua::host_function<device_log<true>>},
    {"write", lua::host_function<transfer<device_write>>},
    {"read", lua::host_function<transfer<device_read>>},
    {"hid_send_feature_report", lua::host_function<transfer<hid_send_feature_report>>},
    {"hid_get_feature_report", lua::host_function<transfer<hid_get_feature_report>>},
    {"hid_interfaces", lua::host_function<hid_interfaces>},
    {"clear_input", lua::host_function<device_clear_input>},
    {"add_output", lua::host_function<add_output>},
    {"output_led_count", lua::host_function<output_led_count>},
    {"get_colors", lua::host_function<frame_colors_of<false>>},
    {"get_rgb_bytes", lua::host_function<frame_colors_of<true>>},
};

}  // namespace

// Leaves exactly one new value on the stack, the handle; the metatable and whatever was pushed
// while filling it are popped again.
void push_device_handle(lua_State* L, const SharedDeviceState& state) {
    lua::push_shared(L, state, kHandleType);
    lua_getmetatable(L, -1);
    // Nil shows that the metatable is new. It is then filled once, and later handles in the same
    // Lua state find `__index` set and share the method table.
    if (lua_getfield(L, -1, "__index") == LUA_TNIL) {
        lua_pop(L, 1);
        lua_createtable(L, 0, static_cast<int>(std::size(kMethods)));
        for (const Method& method : kMethods) {
            lua_pushcfunction(L, method.function);
            lua_setfield(L, -2, method.name);
        }
        // The closure takes the method table off the stack and keeps it as upvalue 1, which is
        // where `handle_index` looks methods up.
        lua_pushcclosure(L, lua::host_function<handle_index>, 1);
        lua_setfield(L, -2, "__index");
    } else {
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

}  // namespace velkora::plugin::controller
