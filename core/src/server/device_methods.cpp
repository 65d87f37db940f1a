// The device methods of the UI API: the device list, one device and its stored configuration,
// the device nickname, the preferred controller, a manual device scan, the LED locks and
// switching every device on or off.

#include "api/device_config.hpp"
#include "api/device_dto.hpp"
#include "api/params.hpp"
#include "manager/config_store.hpp"
#include "manager/device_manager.hpp"
#include "manager/discovery.hpp"
#include "manager/engine/global_actions.hpp"
#include "manager/inventory.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "server/device_follow_ups.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"

namespace velkora::server {

using api::flag_param;
using api::nullable_string_param;
using api::optional_string_param;
using api::require_string_param;
namespace {

using nlohmann::json;

MethodResult get_devices(ServerContext& context, const json&) {
    return json(manager::get_devices(*context.manager));
}

MethodResult get_device(ServerContext& context, const json& params) {
    // The port is read before anything else is touched, and its error text becomes the method's
    // answer.
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    // The engine's answer, value or error, is passed on as it comes.
    return context.manager->lighting()->get_device(*context.manager, *port);
}

MethodResult get_device_config(ServerContext& context, const json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    // Clients name a device by port, but its configuration is stored under the device id. The
    // device is therefore looked up first, and a port the engine can't resolve ends the call here.
    auto device = context.manager->lighting()->get_device(*context.manager, *port);
    if (!device) return std::unexpected(device.error());
    const std::string device_id = device->value("id", std::string());
    // The result has two layers: an error when loading failed, and otherwise a value that may be
    // empty because nothing is stored.
    auto stored = manager::load_device_config(context.manager->config_dir(), device_id);
    if (!stored) return std::unexpected(stored.error());
    // A device without a stored configuration is no error: the answer then has a null "config"
    // beside the id and the port. The first star opens the result, the second the stored record.
    return json{{"config", *stored ? api::persisted_device_config_to_value(**stored) : json(nullptr)},
                {"deviceId", device_id},
                {"port", *port}};
}

MethodResult set_device_nickname(ServerContext& context, const json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    // Null is a legal nickname value, so it has to be told apart from a value of the wrong type,
    // which ends the call with the given text.
    auto nickname = nullable_string_param(params, "nickname", "Invalid params: nickname must be a string or null");
    if (!nickname) return std::unexpected(nickname.error());
    if (auto set = manager::set_device_nickname(*context.manager, *port, *nickname); !set)
        return std::unexpected(set.error());
    // Reached only when the manager accepted the nickname. Saving comes before publishing, so a
    // client that answers the event by reading the stored configuration finds the new state once
    // the save has worked.
    save_device(context, *port);
    publish_devices_changed(context);
    return nullptr;
}

MethodResult set_device_controller(ServerContext& context, const json& params) {
    auto port = require_string_param(params, "port");
    if (!port) return std::unexpected(port.error());
    auto controller_id =
        nullable_string_param(params, "controllerId", "Invalid params: controllerId must be a string or null");
    if (!controller_id) return std::unexpected(controller_id.error());
    // The manager gets the broadcaster as well, so it can publish on its own while it switches;
    // the save and the general event still follow here, in the same order as for the nickname.
    auto set = manager::set_preferred_controller(*context.manager, *port, *controller_id, context.broadcaster);
    if (!set) return std::unexpected(set.error());
    save_device(context, *port);
    publish_devices_changed(context);
    return nullptr;
}

MethodResult scan_devices(ServerContext& context, const json&) {
    // The scan publishes what it changed itself and answers once the probe is done.
    manager::manual_device_scan(*context.manager, context.broadcaster);
    // Extensions are optional in the context. They are asked to scan only after the manager's own
    // scan has returned, and the answer is null with or without them.
    if (context.extensions) plugin::extension::broadcast_scan_devices(*context.extensions);
    return nullptr;
}

MethodResult get_led_locks(ServerContext& context, const json& params) {
    // Both filters may be left out, and each is handed on as it was read, so a missing one is not
    // an error.
    return api::led_locks_to_value(context.manager->led_locks->get_led_locks(optional_string_param(params, "port"),
                                                                            optional_string_param(params, "outputId")));
}

// The result of the operation is dropped, so the client gets null however it went. The flag is
// named for the off state: true switches the devices off.
MethodResult set_all_devices_power(ServerContext& context, const json& params) {
    // Saves each switched device and publishes "devices-changed" once itself.
    (void)manager::engine::set_all_devices_power(*context.manager, flag_param(params, "off"), context.broadcaster);
    return nullptr;
}

// The handlers are private to this file, so this table is what makes them reachable by name. It is
// a namespace-scope object, so the registration happens during static initialisation, and a
// handler without an entry could never be called.
const MethodRegistration device_methods(MethodSet::core, {
    {"get_devices", get_devices},
    {"get_device", get_device},
    {"get_device_config", get_device_config},
    {"set_device_nickname", set_device_nickname},
    {"set_device_controller", set_device_controller},
    {"scan_devices", scan_devices},
    {"get_led_locks", get_led_locks},
    {"set_all_devices_power", set_all_devices_power},
});

}  // namespace
}  // namespace velkora::server
