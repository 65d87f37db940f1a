#pragma once
// The device functions of `ext`, for every extension: `register_device` (an `ExtensionDevice`
// filed with the device manager, its frames handed to the extension's `on_device_frame`),
// `set_device_nickname`, `remove_extension_device` (only devices the calling extension
// registered), `get_devices`, `get_device_info`, `set_output_leds_count` and `update_output`, set
// in this order. Every change is saved with the device's configuration and announced with
// "devices-changed". An extension has at most `kMaxExtensionDevices` devices at a time with at
// most `kMaxExtensionOutputs` outputs together, each device of at most
// `kMaxExtensionDeviceOutputs` outputs and `kMaxExtensionDeviceLeds` LEDs over them; a
// registration or an output change beyond them fails with a text that names the limit, and
// nothing of it is kept or announced.
//
// The readers of the registration table are offered on their own, for the tests.
//
// Log target: core_lib::plugin::extension::api::devices.

#include <lua.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/layout.hpp"
#include "plugin/extension/extension_device.hpp"
#include "plugin/extension/host_context.hpp"

namespace velkora::plugin::extension::api {

// The device description of the table at `index`; the error is the conversion error of a missing
// `controller_port`, more outputs than a device may have (counted before any is read), an output
// whose LED count is above the limit, or outputs whose LED counts together are above the
// device's limit. Never raises.
std::expected<ExtensionDeviceInfo, std::string> read_device_description(lua_State* L, int index,
                                                                 const std::string& extension_id,
                                                                 std::optional<std::string>& nickname);

// The matrix table at `index`; none when it does not qualify (bad sizes, no map, more than
// `kMaxExtensionMatrixCells` cells). Never raises.
std::optional<::velkora::api::MatrixMap> read_matrix_table(lua_State* L, int index);

// "devices-changed" with the views of every device, through the extension's event sink.
void announce_devices_changed(const ExtensionHostContext& context);

std::expected<void, std::string> register_devices_api(lua_State* L, int ext_index, const ExtensionHostContext& context);

}  // namespace velkora::plugin::extension::api
