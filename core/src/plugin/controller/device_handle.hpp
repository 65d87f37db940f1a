#pragma once
// The global `device` of a controller plugin: a userdata over the device's shared state through
// which the script names the device, registers its outputs, talks to the hardware (serial port or
// HID interfaces) and, inside `on_tick`, reads the colours of the frame just stored.
//
// Fields (read-only): controller_port, manufacturer, model, serial_id, device_id, description,
// image_url, vendor_id, product_id, interface_number. Methods: set_model, set_manufacturer,
// set_serial_id, set_description, set_image_url, set_device_type, log, error, write, read,
// hid_send_feature_report, hid_get_feature_report, hid_interfaces, clear_input, add_output,
// output_led_count, get_colors, get_rgb_bytes. Each takes the device lock for its whole work,
// except the transfers (write, read, the HID calls, clear_input), which take the transport lock
// instead, so that a transfer waiting for its time-out holds up no reader of the device; a
// failure raises a Lua error with the core's or the transport's text.
//
// A transfer keeps the time-out the plugin gives but waits in slices of `lua::kWaitSlice`. Once
// the call in progress is to end (the device's runner or the plugin's state stopping, or the
// call's interrupt due, such as the probe's time limit), it stops waiting and ends the call as
// the stop hook does: the script gets the Lua error "plugin is stopping" (or "plugin call
// interrupted"), and should it catch that, its next instruction raises it again.
//
// Limits that keep a plugin from exhausting the core: one read takes at most 1 MiB from a serial
// port and 65,536 bytes from a HID interface; a declared LED count above 65,535 is refused; a
// matrix of more than 1,048,576 cells counts as absent.

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "plugin/controller/device_state.hpp"

namespace velkora::plugin::controller {

inline constexpr std::size_t kMaxSerialRead = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHidRead = 65536;
inline constexpr std::uint64_t kMaxLedCount = 65535;
inline constexpr std::uint64_t kMaxMatrixCells = std::uint64_t{1} << 20;

// Pushes a new handle on the state. Raises on a memory error: call it inside a protected body.
void push_device_handle(lua_State* L, const SharedDeviceState& state);

}  // namespace velkora::plugin::controller
