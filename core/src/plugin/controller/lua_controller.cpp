/*
 * Turns a detected device into a controller that a Lua plugin drives. The registry's entries are
 * tried in order, and the first enabled, matching one whose attempt succeeds supplies the
 * controller. An attempt opens the transport, puts it with the identity texts into a shared state,
 * gives a new Lua state its globals, then runs the entry script, on_validate and on_init in that
 * order. The `device` global works on that same shared state, which is how outputs registered by
 * the script are found at the end. An attempt that stops early lets go of its Lua state and
 * transport on return.
 */
#include "plugin/controller/lua_controller.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin/controller/device_handle.hpp"
#include "plugin/controller/matching.hpp"
#include "plugin/lua/entry_script.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/stringify.hpp"
#include "resource/system_inventory_forms.hpp"
#include "util/text.hpp"

namespace velkora::plugin::controller {
namespace {

constexpr std::uint32_t kDefaultBaudRate = 115200;
constexpr std::uint64_t kDefaultTimeoutMs = 200;

// ---- print and host.log ------------------------------------------------------------------------

// Upvalue: the plugin id. Never raises.
int controller_print(lua_State* L) {
    // A failure to build or log the text drops the line and lets the script go on.
    try {
        const std::string text = lua::stringify_lua_value(L, 1, lua_gettop(L));
        VLOG_INFO(kRuntimeTarget, "controller plugin lua print", {{"plugin", lua_tostring(L, lua_upvalueindex(1))}, {"msg", text}});
    } catch (...) {
    }
    return 0;
}

// Upvalue: the plugin id.
int host_log(lua_State* L) {
    // The type is tested first, so a number is logged as its text (12 gives "12"), while nil, a
    // table, a boolean or a missing argument raises. A string that is not valid UTF-8 raises the
    // same error.
    const int type = lua_type(L, 1);
    std::size_t size = 0;
    const char* bytes = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, 1, &size) : nullptr;
    if (bytes == nullptr || !util::is_valid_utf8(std::string_view(bytes, size)))
        return luaL_error(L, "bad argument #1 to 'log' (expected string or number)");
    VLOG_INFO(kRuntimeTarget, "controller plugin log",
              {{"plugin", lua_tostring(L, lua_upvalueindex(1))}, {"msg", std::string_view(bytes, size)}});
    return 0;
}

// ---- transports --------------------------------------------------------------------------------

// The opening path without the zero byte that ends it.
std::string opening_path(std::string_view path_bytes) {
    // With no zero byte, find gives npos and substr takes the whole path; "/dev/hidraw0" followed
    // by a zero byte gives the 12 characters before it.
    return std::string(path_bytes.substr(0, path_bytes.find('\0')));
}

std::expected<HidInterfaceSet, std::string> open_hid_transport(const manager::HidCandidate& candidate,
                                                               const ControllerServices& services) {
    // Listing comes before opening, so a failed listing ends the attempt with no interface opened.
    auto listed = services.hid_enumerator->enumerate();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto primary = services.hid_backend->open_path(opening_path(candidate.path_bytes));
    if (!primary) return std::unexpected(std::move(primary.error()));
    HidInterfaceSet set{candidate.path, candidate.interface_number, std::move(*primary), {}, {}};
    // Vendor and product ids alone cannot tell two identical units apart. A non-empty serial
    // number decides which interfaces are siblings; without one, the key derived from the path
    // does. With serial "A1", an interface of the same ids but serial "B2" is left out.
    const bool by_serial = candidate.serial_number && !candidate.serial_number->empty();
    const std::string physical_key = by_serial ? std::string() : hid_physical_key(candidate.path);
    for (const platform::HidInterfaceInfo& info : *listed) {
        if (info.vendor_id != candidate.vendor_id || info.product_id != candidate.product_id) continue;
        if (info.path == candidate.path) continue;
        if (by_serial ? info.serial_number != candidate.serial_number : hid_physical_key(info.path) != physical_key)
            continue;
        // Only the primary interface is required. A sibling that does not open is skipped, and a
        // selector naming it later finds null.
        auto opened = services.hid_backend->open_path(opening_path(info.path_bytes));
        if (!opened) continue;
        // A negative number means the interface has none, so it is filed under its path. Of two
        // siblings with the same number, the later in the listing stays.
        if (info.interface_number >= 0)
            set.by_number[info.interface_number] = HidInterfaceEntry{info.path, std::move(*opened)};
        else
            set.by_port_key[info.path] = std::move(*opened);
    }
    return set;
}

// The transport of the entry's protocol for the candidate; none when the two do not go together.
std::optional<std::expected<DeviceTransport, std::string>> open_transport(const core::ControllerPluginEntry& entry,
                                                                          const manager::DeviceCandidate& candidate,
                                                                          const ControllerServices& services) {
    using Opened = std::expected<DeviceTransport, std::string>;
    if (const auto* hid = std::get_if<manager::HidCandidate>(&candidate); hid && entry.protocol == core::MatchProtocol::Hid) {
        auto set = open_hid_transport(*hid, services);
        if (!set) return Opened(std::unexpect, std::move(set.error()));
        return Opened(std::in_place, std::move(*set));
    }
    if (const auto* serial = std::get_if<manager::SerialCandidate>(&candidate);
        serial && entry.protocol == core::MatchProtocol::Serial) {
        // Each setting falls back on its own: an entry that gives only a baud rate of 9600 opens
        // the port at 9600 with the 200 ms time-out.
        const platform::SerialSettings settings{entry.baud_rate.value_or(kDefaultBaudRate),
                                                entry.timeout_ms.value_or(kDefaultTimeoutMs)};
        auto port = services.serial_opener->open(serial->port_name, settings);
        if (!port) return Opened(std::unexpect, std::move(port.error()));
        return Opened(std::in_place, std::move(*port));
    }
    // A HID candidate with a serial entry, or the reverse, ends here. This is kept apart from an
    // opening error, which makes the attempt `failed`.
    return std::nullopt;
}

ControllerDeviceFields initial_fields(const core::PluginMeta& meta, const manager::DeviceCandidate& candidate) {
    ControllerDeviceFields f;
    f.controller_id = meta.id;
    f.controller_name = meta.name;
    f.description = meta.description.value_or(meta.name);
    if (const auto* hid = std::get_if<manager::HidCandidate>(&candidate)) {
        f.port = hid->path;
        f.device_path = hid->path;
        f.manufacturer = hid->manufacturer.value_or("");
        f.model = hid->product.value_or("");
        f.serial_id = hid->serial_number.value_or("");
        f.interface_number = hid->interface_number;
        f.vendor_id = hid->vendor_id;
        f.product_id = hid->product_id;
    } else {
        // std::get throws for any other kind of candidate; open_transport has already let only HID
        // and serial ones through.
        const auto& serial = std::get<manager::SerialCandidate>(candidate);
        f.port = serial.port_name;
        f.device_path = serial.port_name;
        f.manufacturer = serial.manufacturer.value_or("");
        // A serial port without a product text takes the plugin's name as model, whereas a HID
        // device's model stays empty. The serial_id is left empty on this branch until the script
        // sets one.
        f.model = serial.product.value_or(meta.name);
        if (serial.interface_number) f.interface_number = *serial.interface_number;
        f.vendor_id = serial.vendor_id;
        f.product_id = serial.product_id;
    }
    return f;
}

ControllerAttempt failed(std::string error) { return {AttemptOutcome::failed, nullptr, std::move(error)}; }

// One call of the probe into the plugin, ended by the state's stop hook once it has run
// kProbeCallLimit of the services' clock.
lua::CallInterrupt probe_call_limit(const ControllerServices& services) {
    // The deadline is fixed when this is called, so the entry script, on_validate and on_init each
    // get the full limit. The interrupt points at the services' clock, so the services must
    // outlive the call it guards.
    return {nullptr, 0, &services.clock, services.clock() + kProbeCallLimit};
}

ControllerAttempt over_limit(std::string_view call) {
    return failed(fmt::format("Controller plugin {} did not return within {} seconds", call, kProbeCallLimit.count()));
}

}  // namespace

ControllerServices default_controller_services(std::shared_ptr<platform::HidEnumerator> hid) {
    ControllerServices services;
    services.hid_enumerator = std::move(hid);
    services.hid_backend = platform::hidapi_backend();
    services.serial_opener = platform::make_termios_serial_opener();
    return services;
}

ControllerAttempt attempt_controller_plugin(const core::ControllerPluginEntry& entry,
                                            const manager::DeviceCandidate& candidate,
                                            const ControllerServices& services) {
    const core::PluginMeta& meta = entry.meta;

    // 1-2. The transport and the shared state.
    auto transport = open_transport(entry, candidate, services);
    if (!transport) return {};
    if (!*transport) return failed(std::move(transport->error()));
    // The state now owns the transport, so no return below has to close it explicitly.
    auto state = std::make_shared<ControllerDeviceState>(initial_fields(meta, candidate), std::move(**transport));

    // 3. The plugin's own state; it goes first when the attempt ends, and the device's transport
    // with the handle it held.
    auto created = lua::create_plugin_lua_vm(meta.id, meta.dir, "plugins", nullptr, services.limits);
    if (!created) return failed(std::move(created.error()));
    auto lua = std::make_shared<lua::PluginLuaVm>(std::move(*created));

    // 4. print, host (log, system) and device.
    {
        // No time limit is given, as only host code runs in this step. The block ends the guard
        // before the next step enters the Lua state again.
        auto entered = lua->enter();
        lua_State* L = entered.state();
        struct Globals {
            const std::string& id;
            bool system;
            const SharedDeviceState& state;
        } globals{meta.id, meta.has_permission("system:info"), state};
        // Creating tables, closures and the handle can raise a memory error, which needs a
        // protected body. Such a raise may leave by longjmp, so the body keeps no C++ object whose
        // destructor would have to run.
        const int status = lua::protected_call(L, 0, 0, [&globals](lua_State* S) {
            lua_newtable(S);
            lua_pushlstring(S, globals.id.data(), globals.id.size());
            lua_pushcclosure(S, lua::host_function<controller_print>, 1);
            lua_setglobal(S, "print");
            lua_pushlstring(S, globals.id.data(), globals.id.size());
            lua_pushcclosure(S, lua::host_function<host_log>, 1);
            lua_setfield(S, -2, "log");
            // Without the permission, `host.system` stays nil. With it, the inventory is fetched
            // once here, and the script reads that one result.
            if (globals.system) {
                lua_pushcfunction(S, resource::system_inventory_to_lua);
                lua_call(S, 0, 1);
                lua_setfield(S, -2, "system");
            }
            lua_setglobal(S, "host");
            push_device_handle(S, globals.state);
            lua_setglobal(S, "device");
            return 0;
        });
        if (status != LUA_OK) return failed(lua::pop_error_text(L, status));
    }

    // 5.
    std::expected<int, std::string> module;
    {
        auto entered = lua->enter(probe_call_limit(services));
        module = lua::run_entry_script(*lua, meta.entry_path);
        // Tested ahead of the result, so that the attempt reports the limit and not the error text
        // the interrupt raised in the script.
        if (entered.stopped()) return over_limit("entry script");
    }
    if (!module) return failed(module.error());

    // 6. on_validate decides.
    {
        auto entered = lua->enter(probe_call_limit(services));
        lua_State* L = entered.state();
        struct Validation {
            int module;
            bool accepted = true;
        } validation{*module};
        const int status = lua::protected_call(
            L, 0, 0,
            [&validation](lua_State* S) {
                // A module without on_validate leaves `accepted` true, so the manifest match alone
                // is enough.
                if (lua::push_module_callback(S, validation.module, "on_validate") != 1) return 0;
                lua_call(S, 0, 1);
                // Lua truth applies: false and nil refuse, while 0 and an empty string accept. A
                // function that returns nothing also refuses, since lua_call fills the one result
                // asked for with nil.
                validation.accepted = lua_toboolean(S, -1) != 0;
                lua_pop(S, 1);
                return 0;
            },
            true);
        const std::string error = status != LUA_OK ? lua::pop_error_text(L, status) : std::string();
        // Ended by the limit, even when the script caught that and gave a value.
        if (entered.stopped()) return over_limit("on_validate");
        // An error raised in on_validate counts as a refusal, not a failure. It is logged here
        // because the outcome carries no text and create_lua_controller logs nothing for a
        // refusal.
        if (status != LUA_OK) {
            VLOG_DEBUG(kRuntimeTarget, "controller plugin validate failed",
                       {{"plugin", meta.id}, {"port", manager::candidate_location(candidate)}, {"err", error}});
            return {AttemptOutcome::refused, nullptr, {}};
        }
        if (!validation.accepted) return {AttemptOutcome::refused, nullptr, {}};
    }

    // 7. on_init prepares the device.
    {
        auto entered = lua->enter(probe_call_limit(services));
        lua_State* L = entered.state();
        const int module_ref = *module;
        const int status = lua::protected_call(
            L, 0, 0,
            [module_ref](lua_State* S) {
                // on_init is optional and its return values are dropped; only a raised error or
                // the time limit fails the attempt.
                if (lua::push_module_callback(S, module_ref, "on_init") == 1) lua_call(S, 0, 0);
                return 0;
            },
            true);
        const std::string error = status != LUA_OK ? lua::pop_error_text(L, status) : std::string();
        if (entered.stopped()) return over_limit("on_init");
        if (status != LUA_OK) return failed(error);
    }

    // 8.
    const auto has_outputs = state->with([](ControllerDeviceFields& f) { return !f.outputs.empty(); });
    // Two layers are tested: first whether the state could be read at all, then its answer. A
    // transfer that threw during the script poisons the state too, and the attempt then fails with
    // that text.
    if (!has_outputs) return failed(has_outputs.error());
    if (!*has_outputs) return failed("Controller plugin did not register any outputs");

    // 9. The module table stays referenced from the registry, as the entry script left it.
    return {AttemptOutcome::created, std::make_unique<PluginDevice>(std::move(lua), *module, std::move(state), services.clock),
            {}};
}

std::unique_ptr<manager::Controller> create_lua_controller(const manager::DeviceCandidate& candidate,
                                                           const core::ControllerRegistry& registry,
                                                           const core::PluginEnabledStates& enabled,
                                                           const ControllerServices& services) {
    // Registry order decides between several matches. If the first refuses, the second fails and
    // the third creates a device, the third is used. Each attempt opens the hardware anew, after
    // the one before has let go of it.
    for (const core::ControllerPluginEntry& entry : registry.entries) {
        if (!enabled.is_plugin_enabled(entry.meta.id)) continue;
        if (!matches_controller_manifest(entry, candidate)) continue;
        ControllerAttempt attempt = attempt_controller_plugin(entry, candidate, services);
        switch (attempt.outcome) {
            case AttemptOutcome::created: return std::move(attempt.device);
            case AttemptOutcome::failed:
                // The failure goes no further than this log line, and the next entry gets its
                // turn.
                VLOG_DEBUG(kRuntimeTarget, "controller plugin failed to create controller",
                           {{"plugin", entry.meta.id}, {"port", manager::candidate_location(candidate)}, {"err", attempt.error}});
                break;
            case AttemptOutcome::refused:
            case AttemptOutcome::not_applicable: break;
        }
    }
    // Null covers both cases: no entry matched, or none of those that did produced a device.
    return nullptr;
}

// `enabled` is kept as a plain pointer and dereferenced for each candidate, so it must be non-null
// and outlive the factory.
LuaControllerFactory::LuaControllerFactory(ControllerServices services, RegistrySource registry,
                                           const core::PluginEnabledStates* enabled)
    : services_(std::move(services)), registry_(std::move(registry)), enabled_(enabled) {}

manager::ControllerCreation LuaControllerFactory::create_controller(const manager::DeviceCandidate& candidate) {
    // The registry is asked for anew for each candidate, and the local keeps the result until the
    // attempts, which refer to its entries, are over.
    const auto registry = registry_();
    return create_lua_controller(candidate, *registry, *enabled_, services_);
}

}  // namespace velkora::plugin::controller
