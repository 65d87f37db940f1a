/*
 * Lets a Lua extension register, rename, resize, remove and list devices through the device
 * manager. `build_devices` binds the script functions to one shared `ExtensionHostContext`; a
 * function takes its arguments and then works inside `call_host`, whose outcome is pushed back to
 * Lua. For a registration, `read_device_description` copies the Lua table into C++ values and
 * checks its sizes, `check_device_share` applies the limits per extension, and only then is the
 * manager's device table changed. Changes that succeed end in `announce_devices_changed`. Direct
 * reads of the device table are made under `manager.table.mutex`.
 */
#include "plugin/extension/api/devices.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/device_manager.hpp"
#include "manager/inventory.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/api/lua_support.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

constexpr std::string_view kDevicesDevicesTarget = "core_lib::plugin::extension::api::devices";

using Field = OptionReader::Field;

// ---- reading the tables (raw reads, never raising) ------------------------------------------------

// A string, or a number in its Lua text form.
std::optional<std::string> field_text(lua_State* L, int table, const char* key) {
    // The value read is on top of the stack, hence index -1. `lua_tolstring` rewrites a number as
    // text in place, which here touches only the stack copy and not the script's table: 5 is read
    // as "5".
    Field field(L, table, key);
    if (field.type() != LUA_TSTRING && field.type() != LUA_TNUMBER) return std::nullopt;
    std::size_t length = 0;
    const char* data = lua_tolstring(L, -1, &length);
    return std::string(data, length);
}

std::optional<std::int64_t> field_integer(lua_State* L, int table, const char* key) {
    Field field(L, table, key);
    return to_integer(L, -1);
}

bool field_flag(lua_State* L, int table, const char* key) {
    Field field(L, table, key);
    // Lua's truth applies: only nil and false give false, so 0 and "" count as set.
    return lua_toboolean(L, -1) != 0;
}

// Missing, zero and negative values give 0, so -3 cannot wrap round to a huge unsigned count.
std::uint64_t positive_or_zero(std::optional<std::int64_t> value) {
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// One cell of a matrix map: an LED index, or -1 for a cell without LED.
std::int64_t matrix_cell(lua_State* L, int index) {
    // The type is compared exactly, so the text "3" is no index and gives -1, as does nil for a
    // hole in the list.
    if (lua_type(L, index) != LUA_TNUMBER) return -1;
    if (lua_isinteger(L, index)) return std::max<std::int64_t>(lua_tointeger(L, index), -1);
    const lua_Number value = lua_tonumber(L, index);
    // NaN, the infinities and negative fractions mean no LED, so -0.5 gives -1 and is not cut to
    // 0; 2.7 is cut to 2.
    if (!std::isfinite(value) || value < 0) return -1;
    // As a double the literal rounds up to 2^63, the first value `std::int64_t` cannot hold;
    // casting from there on would be undefined, so the result is capped.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::vector<std::uint64_t>> allowed_totals(lua_State* L, int table) {
    Field field(L, table, "allowed_total_leds");
    if (field.type() != LUA_TTABLE) return std::nullopt;
    const int list = lua_gettop(L);
    std::vector<std::uint64_t> out;
    for (lua_Integer i = 1; lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
        // Negative entries are skipped, not refused: {60, -1, 120} gives 60 and 120.
        if (auto value = to_integer(L, -1); value && *value >= 0) out.push_back(static_cast<std::uint64_t>(*value));
        lua_pop(L, 1);
    }
    // The nil that ended the loop is still on the stack and must go, so that the value of `field`
    // is on top again.
    lua_pop(L, 1);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<::velkora::api::MatrixMap> matrix_field(lua_State* L, int table) {
    Field field(L, table, "matrix");
    if (field.type() != LUA_TTABLE) return std::nullopt;
    return read_matrix_table(L, lua_gettop(L));
}

std::expected<ExtensionOutput, std::string> read_output(lua_State* L, int table) {
    ExtensionOutput output;
    output.id = field_text(L, table, "id").value_or("default");
    output.name = field_text(L, table, "name").value_or(output.id);
    output.leds_count = positive_or_zero(field_integer(L, table, "leds_count"));
    const std::string type = util::ascii_lower(field_text(L, table, "output_type").value_or("linear"));
    // The text was lowered before, so "Matrix" matches; an unknown type is treated as linear, not
    // refused.
    output.output_type = type == "single"   ? ::velkora::api::SegmentType::Single
                         : type == "matrix" ? ::velkora::api::SegmentType::Matrix
                                            : ::velkora::api::SegmentType::Linear;
    output.editable = field_flag(L, table, "editable");
    output.min_total_leds = positive_or_zero(field_integer(L, table, "min_total_leds"));
    if (auto max = field_integer(L, table, "max_total_leds")) output.max_total_leds = positive_or_zero(max);
    output.allowed_total_leds = allowed_totals(L, table);
    output.matrix = matrix_field(L, table);
    output.default_effect = field_text(L, table, "default_effect");
    // Comes last because `reported_leds_count` works from the filled-in output. One refused output
    // fails the whole description, and the message names it by its id.
    if (auto refused = check_extension_leds_count(reported_leds_count(output)))
        return std::unexpected(fmt::format("Output '{}': {}", output.id, *refused));
    return output;
}

// The entries of the list at `list` that are tables, up to the first nil.
std::size_t table_entries(lua_State* L, int list) {
    std::size_t count = 0;
    for (lua_Integer i = 1;; ++i) {
        // `lua_rawgeti` returns the type, so the entry can be popped before it is judged and the
        // stack is level at the return. For {t1, 5, t2, nil, t3}, with tables t1 to t3, the count
        // is 2.
        const int type = lua_rawgeti(L, list, i);
        lua_pop(L, 1);
        if (type == LUA_TNIL) return count;
        if (type == LUA_TTABLE) ++count;
    }
}

std::expected<std::vector<ExtensionOutput>, std::string> read_outputs(lua_State* L, int device_table,
                                                                      std::string_view port) {
    Field field(L, device_table, "outputs");
    std::vector<ExtensionOutput> outputs;
    // A missing `outputs`, or one that is no table, gives a device without outputs and no error.
    if (field.type() != LUA_TTABLE) return outputs;
    const int list = lua_gettop(L);
    // Counted before any is read: too many outputs cost nothing.
    const std::size_t count = table_entries(L, list);
    if (auto refused = check_extension_device_outputs(port, count)) return std::unexpected(std::move(*refused));
    outputs.reserve(count);
    for (lua_Integer i = 1;; ++i) {
        const int type = lua_rawgeti(L, list, i);
        if (type == LUA_TNIL) break;
        if (type == LUA_TTABLE) {
            auto output = read_output(L, lua_gettop(L));
            if (!output) {
                lua_pop(L, 1);
                return std::unexpected(std::move(output.error()));
            }
            outputs.push_back(std::move(*output));
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return outputs;
}

// ---- the functions ----------------------------------------------------------------------------------

ExtensionHostContext& context_of(lua_State* L) { return shared_upvalue<ExtensionHostContext>(L); }

// The outputs of a controller, without copying them where it is an extension device.
std::size_t output_count(const manager::ControllerCandidate& candidate) {
    if (!candidate.controller) return 0;
    auto count = candidate.controller->with([](manager::Controller& c) {
        if (const auto* device = dynamic_cast<const ExtensionDevice*>(&c)) return device->output_count();
        return c.outputs().size();
    });
    return count ? *count : 0;
}

// Refuses a new device beyond the extension's share of devices or of outputs. A port that is
// known already is no new device: it goes on to keep its device as before, unless an earlier run
// of this extension left it, whose device this run's replaces; that one is counted without the
// device it replaces.
std::optional<std::string> check_device_share(manager::DeviceManager& manager, const ExtensionHostContext& context,
                                              const std::string& port, std::size_t outputs) {
    const std::string& extension_id = context.extension_id;
    std::size_t owned = 0;
    std::size_t owned_outputs = 0;
    std::lock_guard lock(manager.table.mutex);
    for (const auto& [logical, device] : manager.table.devices) {
        for (const auto& [candidate_port, candidate] : device.candidates) {
            const bool own = candidate.origin == manager::ControllerOrigin::extension &&
                             candidate.owner_plugin_id == extension_id;
            if (candidate_port == port) {
                // A port held by something else, or by this run already, ends the check with no
                // refusal. A device of another run of this extension on the same port is passed
                // over and not counted: with 3 own devices, one of them on this port, `owned` ends
                // at 2.
                if (!own || candidate.owner_run == context.run) return std::nullopt;
                continue;
            }
            if (own) {
                ++owned;
                owned_outputs += output_count(candidate);
            }
        }
    }
    // The new device is not in `owned`, hence `>=`: when the count equals the limit, one more
    // would exceed it.
    if (owned >= kMaxExtensionDevices)
        return fmt::format("Device '{}': extension '{}' already has {} devices, the limit per extension", port,
                           extension_id, kMaxExtensionDevices);
    return check_extension_outputs(port, extension_id, owned_outputs, outputs);
}

// Runs are numbered in the order they start, so an earlier run has the smaller number.
bool registered_by_earlier_run(manager::DeviceManager& manager, const ExtensionHostContext& context,
                               const std::string& port) {
    // With run 4 holding the port, run 5 gets true and may replace the device, while a late call
    // from run 3 gets false and leaves it.
    std::lock_guard lock(manager.table.mutex);
    for (const auto& [logical, device] : manager.table.devices)
        if (const auto it = device.candidates.find(port); it != device.candidates.end())
            return it->second.origin == manager::ControllerOrigin::extension &&
                   it->second.owner_plugin_id == context.extension_id && it->second.owner_run < context.run;
    return false;
}

std::expected<std::string, std::string> register_device(lua_State* L, const ExtensionHostContext& context) {
    std::optional<std::string> nickname;
    auto info = read_device_description(L, 1, context.extension_id, nickname);
    if (!info) return std::unexpected(std::move(info.error()));
    info->owner_run = context.run;
    // Copied, since `info` is moved into the device below while the port is still needed for the
    // result.
    std::string port = info->port;
    manager::DeviceManager& manager = *context.manager;
    // Only this extension's thread registers its devices, so the count cannot grow meanwhile.
    if (auto refused = check_device_share(manager, context, port, info->outputs.size()))
        return std::unexpected(std::move(*refused));
    // A device that an earlier run of this extension left (its thread still winding down) gives
    // way to this run's: that run's clean-up then finds nothing of its own to remove here. A late
    // registration of that earlier run never takes the port from a later one.
    if (registered_by_earlier_run(manager, context, port))
        (void)manager::remove_candidate(manager, port, context.event_sink);
    auto device = std::make_unique<ExtensionDevice>(std::move(*info), context.frame_sender);
    // A port that is known already keeps its device; the new description is dropped.
    if (auto attached = manager::attach_and_restore(manager, std::move(device), manager::ControllerOrigin::extension,
                                                    context.event_sink)) {
        // Runs only for a device that was attached. A nickname that is refused is logged and the
        // registration still succeeds; one that is accepted is saved at once.
        if (nickname) {
            if (auto named = manager::set_device_nickname(manager, attached->port, nickname); named)
                manager::save_device_config(manager, attached->port);
            else
                VLOG_WARN(kDevicesDevicesTarget, "failed to apply registered device nickname",
                          {{"port", attached->port}, {"err", named.error()}});
        }
        if (auto view = manager.lighting()->get_device(manager, attached->port); view && manager.services.telemetry)
            manager.services.telemetry->device_connected(*view);
    }
    // Reached also when the port was known and nothing was attached, so the script gets its port
    // back and the announcement goes out in both cases.
    announce_devices_changed(context);
    return port;
}

int l_register_device(lua_State* L) {
    arg_table(L, 1);
    auto& context = context_of(L);
    return call_host(L, [&] { return register_device(L, context); }, push_bytes);
}

int l_set_device_nickname(lua_State* L) {
    // The view points into the Lua string in the argument slot, which stays on the stack, and so
    // alive, until the function returns.
    const std::string_view port = arg_bytes(L, 1);
    const auto nickname = opt_bytes(L, 2);
    auto& context = context_of(L);
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            const auto text = nickname ? std::optional<std::string>(*nickname) : std::nullopt;
            if (auto named = manager::set_device_nickname(*context.manager, port, text); !named) {
                VLOG_WARN(kDevicesDevicesTarget, "set_device_nickname failed", {{"port", port}, {"err", named.error()}});
                // Leaves before the save and the announcement, so a refused change is neither
                // stored nor made known.
                return named;
            }
            manager::save_device_config(*context.manager, port);
            announce_devices_changed(context);
            return {};
        },
        push_nothing);
}

int l_remove_extension_device(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    auto& context = context_of(L);
    return call_host(
        L,
        [&]() -> std::expected<void, std::string> {
            manager::DeviceManager& manager = *context.manager;
            // Looked up before the detach, since the entry may be gone afterwards and telemetry
            // wants the id. It stays empty if no device has the port.
            std::string device_id;
            {
                std::lock_guard lock(manager.table.mutex);
                if (auto logical = manager::logical_port_of_candidate(manager.table.devices, port))
                    device_id = manager.table.devices.at(*logical).device_id;
            }
            // Only the extension that registered a device removes it.
            auto removed = manager::detach_extension_device(manager, port, context.event_sink, context.extension_id);
            if (!removed) return std::unexpected(std::move(removed.error()));
            if (manager.services.telemetry) manager.services.telemetry->device_disconnected(*removed, device_id);
            announce_devices_changed(context);
            return {};
        },
        push_nothing);
}

int l_get_devices(lua_State* L) {
    auto& context = context_of(L);
    return call_host(
        L, [&]() -> std::expected<nlohmann::json, std::string> { return nlohmann::json(manager::get_devices(*context.manager)); },
        push_json_result);
}

int l_get_device_info(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    auto& context = context_of(L);
    return call_host(L, [&] { return context.manager->lighting()->get_device(*context.manager, port); },
                     push_json_result);
}

// Changes the output, saves the device that holds it and announces the change.
std::expected<void, std::string> apply_output_update(const ExtensionHostContext& context, std::string_view port,
                                                     std::string_view output_id, std::uint64_t count,
                                                     std::optional<::velkora::api::MatrixMap> matrix) {
    // Refused before the manager is touched, so an excessive count changes nothing.
    if (auto refused = check_extension_leds_count(count)) return std::unexpected(std::move(*refused));
    auto logical = manager::update_device_output(*context.manager, port, std::string(output_id), count, std::move(matrix));
    if (!logical) return std::unexpected(std::move(logical.error()));
    // Saved under the logical port that the update returned, which need not be the port the script
    // named.
    manager::save_device_config(*context.manager, *logical);
    announce_devices_changed(context);
    return {};
}

int l_set_output_leds_count(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    const std::string_view output_id = arg_bytes(L, 2);
    const std::int64_t count = arg_integer(L, 3);
    auto& context = context_of(L);
    return call_host(
        L,
        [&] { return apply_output_update(context, port, output_id, count > 0 ? static_cast<std::uint64_t>(count) : 0, std::nullopt); },
        push_nothing);
}

int l_update_output(lua_State* L) {
    const std::string_view port = arg_bytes(L, 1);
    const std::string_view output_id = arg_bytes(L, 2);
    arg_table(L, 3);
    auto& context = context_of(L);
    return call_host(
        L,
        [&] {
            // Nothing is merged with earlier values here: without a positive `leds_count` the
            // count passed on is 0, and without a valid `matrix` no matrix is passed. A script
            // that changes only the matrix has to repeat the count.
            const std::uint64_t count = positive_or_zero(field_integer(L, 3, "leds_count"));
            return apply_output_update(context, port, output_id, count, matrix_field(L, 3));
        },
        push_nothing);
}

void build_devices(lua_State* L, void* data) {
    constexpr int ext = 1;
    // `data` points at the caller's `shared_ptr`, and the pushed object is the upvalue that
    // `context_of` reads back when a script calls one of the functions.
    push_shared(L, static_cast<const std::shared_ptr<ExtensionHostContext>*>(data));
    const int shared = lua_gettop(L);
    set_closure(L, ext, "register_device", &l_register_device, shared);
    set_closure(L, ext, "set_device_nickname", &l_set_device_nickname, shared);
    set_closure(L, ext, "remove_extension_device", &l_remove_extension_device, shared);
    set_closure(L, ext, "get_devices", &l_get_devices, shared);
    set_closure(L, ext, "get_device_info", &l_get_device_info, shared);
    set_closure(L, ext, "set_output_leds_count", &l_set_output_leds_count, shared);
    set_closure(L, ext, "update_output", &l_update_output, shared);
}

}  // namespace

void announce_devices_changed(const ExtensionHostContext& context) {
    if (context.manager && context.event_sink) manager::emit_devices_changed(*context.manager, *context.event_sink);
}

// Gives no value unless width and height are positive, the area is within the limit and `map` is a
// table. The area is tested by division: were the limit 100 and the width 30, a height of 3 would
// pass (100 / 30 = 3, 90 cells) and 4 would not.
std::optional<::velkora::api::MatrixMap> read_matrix_table(lua_State* L, int index) {
    index = lua_absindex(L, index);
    const auto width = field_integer(L, index, "width");
    const auto height = field_integer(L, index, "height");
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(*width);
    const auto h = static_cast<std::uint64_t>(*height);
    // Also keeps the product inside 64 bits.
    if (w > kMaxExtensionMatrixCells || h > kMaxExtensionMatrixCells / w) return std::nullopt;
    Field map(L, index, "map");
    if (map.type() != LUA_TTABLE) return std::nullopt;
    const int cells_table = lua_gettop(L);
    ::velkora::api::MatrixMap matrix{w, h, {}};
    matrix.map.reserve(w * h);
    // Exactly w * h cells are read, whatever the length of the list: for 3 by 2 with five entries
    // the sixth is nil and becomes -1, and a seventh would be ignored. Lua lists start at 1.
    for (std::uint64_t i = 1; i <= w * h; ++i) {
        lua_rawgeti(L, cells_table, static_cast<lua_Integer>(i));
        matrix.map.push_back(matrix_cell(L, -1));
        lua_pop(L, 1);
    }
    return matrix;
}

// The nickname is handed back apart from the description, because the caller applies it only once
// the device is attached. Only `controller_port` is required; the other texts may be missing.
std::expected<ExtensionDeviceInfo, std::string> read_device_description(lua_State* L, int index,
                                                                 const std::string& extension_id,
                                                                 std::optional<std::string>& nickname) {
    index = lua_absindex(L, index);
    ExtensionDeviceInfo info;
    auto port = field_text(L, index, "controller_port");
    if (!port) {
        Field field(L, index, "controller_port");
        return std::unexpected(OptionReader(L, index).conversion_error("controller_port", "string", field.type()));
    }
    info.port = std::move(*port);
    // The fallbacks use fields set earlier, so the order matters here: the path falls back on the
    // port, and the description further down on the model.
    info.device_path = field_text(L, index, "device_path").value_or(info.port);
    nickname = field_text(L, index, "nickname");
    info.manufacturer = field_text(L, index, "manufacturer").value_or(field_text(L, index, "vendor").value_or(""));
    info.model = field_text(L, index, "model").value_or("");
    info.serial_id = field_text(L, index, "serial_id").value_or("");
    info.description = field_text(L, index, "description").value_or(info.model);
    info.controller_id = field_text(L, index, "controller_id").value_or("extension." + extension_id);
    info.device_type = extension_device_type(field_text(L, index, "device_type").value_or("light"));
    if (auto image = field_text(L, index, "image_url")) {
        const std::string_view trimmed = util::trim_unicode_whitespace(*image);
        // A blank URL counts as none. The view points into `image`, so the text is copied.
        if (!trimmed.empty()) info.image_url = std::string(trimmed);
    }
    auto outputs = read_outputs(L, index, info.port);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (auto refused = check_extension_device_leds(info.port, *outputs)) return std::unexpected(std::move(*refused));
    info.outputs = std::move(*outputs);
    info.owner_extension_id = extension_id;
    return info;
}

std::expected<void, std::string> register_devices_api(lua_State* L, int ext_index, const ExtensionHostContext& context) {
    // The context is copied once, so the functions do not depend on the caller's object living on.
    // The local `shared` has to last through `protected_build`, as `build_devices` gets only its
    // address.
    auto shared = std::make_shared<ExtensionHostContext>(context);
    return protected_build(L, ext_index, &build_devices, &shared);
}

}  // namespace velkora::plugin::extension::api
