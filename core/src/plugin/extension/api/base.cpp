/*
 * Fills the host table of a Lua extension with values computed once and with C functions that call
 * back into the host. `prepare_extension_runtime` drives the work: C++ values are built first,
 * then `set_entry` stores them under a protected call, so a Lua error comes back as
 * `std::unexpected` and ends the set-up. What a function needs later, such as the stop signal, the
 * event sink or the extension id, travels in the closure's upvalues, and the `_impl` functions
 * read them back by position. Push order and upvalue numbers must therefore stay in step.
 */
#include "plugin/extension/api/base.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/event_sink.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "manager/device_manager.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/effect/catalogue.hpp"
#include "plugin/extension/api/lua_json.hpp"
#include "plugin/extension/runtime/event_topics.hpp"
#include "plugin/lua/lua_support.hpp"
#include "resource/system_inventory_forms.hpp"

namespace velkora::plugin::extension::api {

namespace {

constexpr std::string_view kBaseTarget = "core_lib::plugin::extension::api::base";
constexpr const char* kStopSignalType = "velkora.extension.StopSignal";
constexpr const char* kEventSinkType = "velkora.extension.EventSink";

// Runs `push` with the table as stack index 1 and stores what it leaves on top as `ext[name]`.
// `push` must own nothing (it runs in protected mode).
template <class Push>
std::expected<void, std::string> set_entry(lua_State* L, int ext, const char* name, Push&& push) {
    lua_pushvalue(L, ext);
    // Allocation in `push` or `lua_setfield` can raise a Lua error; caught here, it becomes a
    // status instead of leaving through the C++ frames of the caller.
    const int status = lua::protected_call(L, 1, 0, [&push, name](lua_State* S) {
        push(S);
        lua_setfield(S, 1, name);
        return 0;
    });
    if (status != LUA_OK) return std::unexpected(fmt::format("failed to set ext.{}: {}", name, lua::pop_error_text(L, status)));
    return {};
}

// The view points into the Lua string held by the closure and copies nothing, so it is good only
// while that closure keeps its upvalue. The length comes from Lua, so zero bytes inside the text
// survive.
std::string_view upvalue_text(lua_State* L, int upvalue) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, lua_upvalueindex(upvalue), &size);
    return {text, size};
}

// ---- sleep ----------------------------------------------------------------------------------------

// Milliseconds as an unsigned 64-bit integer: an integer, or any number or numeric text cut
// toward zero. Raises for anything else, a negative value and a value past the range.
std::uint64_t check_milliseconds(lua_State* L) {
    // Integers are tried first because a double is exact only up to 2^53. 250, 250.0 and "250"
    // pass here; 1.9 does not, and is cut to 1 further down.
    int is_integer = 0;
    const lua_Integer exact = lua_tointegerx(L, 1, &is_integer);
    if (is_integer) {
        if (exact < 0) luaL_argerror(L, 1, "value must not be negative");
        return static_cast<std::uint64_t>(exact);
    }
    int is_number = 0;
    const lua_Number number = lua_tonumberx(L, 1, &is_number);
    if (!is_number) luaL_typeerror(L, 1, "number");
    if (number < 0) luaL_argerror(L, 1, "value must not be negative");
    // The bound is 2^64, the first value past the range. Written as a negated `<`, the test also
    // refuses NaN, which slips through the comparison with 0; casting either to an integer would
    // be undefined.
    if (!(number < 18446744073709551616.0)) luaL_argerror(L, 1, "number has no integer representation");
    return static_cast<std::uint64_t>(std::trunc(number));
}

// Waits for the time or for the stop, whichever comes first.
void sleep_until_stopped(std::uint64_t milliseconds, platform::StopSignal* stop) {
    if (milliseconds == 0) return;
    std::mutex mutex;
    std::condition_variable woken;
    // Declared after the mutex and the condition variable, so it is destroyed before them: the
    // callback refers to both.
    std::optional<platform::StopSignal::Subscription> subscription;
    if (stop != nullptr)
        subscription.emplace(stop->subscribe([&] {
            { std::lock_guard lock(mutex); }
            // The callback takes and drops the mutex before it notifies. A waiter holds that mutex
            // from its check of `requested` until it sleeps, so the notification cannot fall
            // between the two and be lost.
            woken.notify_all();
        }));
    const auto stopped = [stop] { return stop != nullptr && stop->requested(); };
    // Locked only after `subscribe` has returned, since the callback takes the same mutex and
    // would block if it ran inside that call.
    std::unique_lock lock(mutex);
    // Beyond a century the wait is for the stop alone (the clock would overflow).
    constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
    // The limit is 3,153,600,000,000 ms, about 3.15e18 ns; a signed 64-bit count of nanoseconds
    // ends near 9.22e18, which leaves room for the current time on top.
    if (milliseconds >= kCenturyMs) {
        woken.wait(lock, stopped);
        return;
    }
    woken.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), stopped);
}

// Upvalue: the extension's stop signal.
int sleep_impl(lua_State* L) {
    const std::uint64_t milliseconds = check_milliseconds(L);
    sleep_until_stopped(milliseconds, lua::shared_at<platform::StopSignal>(L, lua_upvalueindex(1), kStopSignalType));
    return 0;
}

// ---- log functions --------------------------------------------------------------------------------

// Upvalues: the extension id and the level.
int log_impl(lua_State* L) {
    std::size_t size = 0;
    const char* message = luaL_checklstring(L, 1, &size);
    const auto level = static_cast<logging::Level>(lua_tointeger(L, lua_upvalueindex(2)));
    logging::log(level, kBaseTarget, "extension log",
                 {{"extension_id", upvalue_text(L, 1)}, {"msg", std::string_view(message, size)}});
    return 0;
}

// ---- page messages and JSON -----------------------------------------------------------------------

// Upvalues: the event sink and the event name.
int page_emit_impl(lua_State* L) {
    auto value = lua_to_json(L, 1);
    if (!value) return lua::raise_text(L, value.error());
    // The value is converted before the sink is looked up, so one that cannot be converted raises
    // even when there is no sink. A missing sink or a failed `emit` is not reported to the script.
    if (auto* sink = lua::shared_at<::velkora::api::EventSink>(L, lua_upvalueindex(1), kEventSinkType))
        (void)sink->emit(upvalue_text(L, 2), *value);
    return 0;
}

int json_encode_impl(lua_State* L) {
    auto value = lua_to_json(L, 1);
    if (!value) return lua::raise_text(L, value.error());
    return lua::push_text(L, json::write_compact(*value));
}

int json_decode_impl(lua_State* L) {
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    auto value = json::parse(std::string_view(text, size));
    if (!value) return lua::raise_text(L, value.error());
    if (auto pushed = json_to_lua(L, *value); !pushed) return lua::raise_text(L, pushed.error());
    return 1;
}

// ---- entries --------------------------------------------------------------------------------------

std::string data_dir_text(const ExtensionHostContext& context) {
    const std::filesystem::path config_dir = context.manager ? context.manager->config_dir() : std::filesystem::path();
    const std::filesystem::path dir = core::plugin_data_dir(config_dir, context.extension_id);
    // With an error code the call does not throw for a file system error, and a folder that exists
    // already is no error. A failure is only logged: the path is returned all the same and the
    // extension still gets its `data_dir`.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        VLOG_WARN(kBaseTarget, "failed to create extension plugin data directory",
                  {{"id", context.extension_id}, {"err", ec.message()}});
    std::string text = dir.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

nlohmann::json plugin_record(const ExtensionDescriptor& descriptor) {
    const auto& meta = descriptor.meta;
    const core::LocaleList* locales = meta.locales.get();
    nlohmann::json record = {
        {"id", meta.id},
        {"name", effect::localized_text_json(meta.name, locales)},
        {"version", meta.version},
        {"publisher", meta.publisher},
        {"permissions", meta.permissions},
        {"type", "extension"},
    };
    if (meta.description) record["description"] = effect::localized_text_json(*meta.description, locales);
    if (meta.repository) record["repository"] = *meta.repository;
    if (meta.license) record["license"] = *meta.license;
    if (descriptor.page)
        record[descriptor.page->type == ::velkora::api::PageSourceType::Url ? "page_url" : "page_path"] = descriptor.page->value;
    return record;
}

}  // namespace

std::expected<void, std::string> register_log_function(lua_State* L, int ext_index, const char* name,
                                                       std::string_view extension_id, logging::Level level) {
    const int ext = lua_absindex(L, ext_index);
    // Pushing copies the text into Lua, so `extension_id` need only live for this call. `log_impl`
    // expects the id as upvalue 1 and the level as upvalue 2.
    return set_entry(L, ext, name, [extension_id, level](lua_State* S) {
        lua_pushlstring(S, extension_id.data(), extension_id.size());
        lua_pushinteger(S, static_cast<lua_Integer>(level));
        lua_pushcclosure(S, lua::host_function<log_impl>, 2);
    });
}

std::expected<void, std::string> prepare_extension_runtime(lua_State* L, int ext_index,
                                                           const ExtensionDescriptor& descriptor,
                                                           const ExtensionHostContext& context) {
    const int ext = lua_absindex(L, ext_index);
    const std::string& id = context.extension_id;

    if (runtime::has_permission(descriptor.meta.permissions, runtime::kSystemInfoPermission)) {
        auto system = set_entry(L, ext, "system", [](lua_State* S) {
            // The inventory is taken once, now, and the entry holds the result, not the function.
            // The call runs inside `set_entry`, so an error it raises stops the set-up as a
            // failure of `ext.system`.
            lua_pushcfunction(S, resource::system_inventory_to_lua);
            lua_call(S, 0, 1);
        });
        if (!system) return system;
    }

    // Built outside the lambda and captured by reference: a Lua error inside the protected call
    // could skip the destructor of a string made there.
    const std::string data_dir = data_dir_text(context);
    if (auto set = set_entry(L, ext, "data_dir", [&data_dir](lua_State* S) { lua_pushlstring(S, data_dir.data(), data_dir.size()); });
        !set)
        return set;

    const nlohmann::json record = plugin_record(descriptor);
    if (auto set = set_entry(L, ext, "plugin", [&record](lua_State* S) { push_json_value(S, record); }); !set) return set;

    const std::shared_ptr<platform::StopSignal>& stop = context.stop;
    if (auto set = set_entry(L, ext, "sleep",
                             [&stop](lua_State* S) {
                                 lua::push_shared(S, stop, kStopSignalType);
                                 lua_pushcclosure(S, lua::host_function<sleep_impl>, 1);
                             });
        !set)
        return set;

    const std::pair<const char*, logging::Level> log_functions[] = {
        {"trace", logging::Level::trace}, {"debug", logging::Level::debug}, {"info", logging::Level::info},
        {"log", logging::Level::info},    {"warn", logging::Level::warn},   {"error", logging::Level::error},
    };
    for (const auto& [name, level] : log_functions)
        if (auto set = register_log_function(L, ext, name, id, level); !set) return set;

    // For the id "abc" this is "ext-page-message:abc". The closure carries the finished name, so
    // the script chooses the value it sends but not the event.
    const std::string event = "ext-page-message:" + id;
    const std::shared_ptr<::velkora::api::EventSink>& sink = context.event_sink;
    if (auto set = set_entry(L, ext, "page_emit",
                             [&sink, &event](lua_State* S) {
                                 lua::push_shared(S, sink, kEventSinkType);
                                 lua_pushlstring(S, event.data(), event.size());
                                 lua_pushcclosure(S, lua::host_function<page_emit_impl>, 2);
                             });
        !set)
        return set;

    if (auto set = set_entry(L, ext, "json_encode", [](lua_State* S) { lua_pushcfunction(S, lua::host_function<json_encode_impl>); });
        !set)
        return set;
    return set_entry(L, ext, "json_decode", [](lua_State* S) { lua_pushcfunction(S, lua::host_function<json_decode_impl>); });
}

}  // namespace velkora::plugin::extension::api
