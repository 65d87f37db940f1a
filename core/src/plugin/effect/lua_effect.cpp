/*
 * Runs one Lua script per effect instance and lets it paint the engine's RGB bytes.
 * create_lua_effect builds the VM, sets the globals, runs the entry script and on_init, then pins
 * a colour buffer and hands the lot to LuaEffect. From there tick and set_params enter the VM,
 * call a module callback under protection and record whether the call was stopped. The state
 * behind the screen, audio and media globals is shared with the instance, which is how reserved
 * parameters reach the script's captures. TickFailureLog decides which failing frames reach the
 * log.
 */
#include "plugin/effect/lua_effect.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "api/layout.hpp"
#include "logging/log.hpp"
#include "manager/runner_calls.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/effect/capture_functions.hpp"
#include "plugin/effect/color_buffer.hpp"
#include "plugin/effect/audio_bands.hpp"
#include "plugin/lua/entry_script.hpp"
#include "plugin/lua/lua_support.hpp"
#include "plugin/lua/stringify.hpp"
#include "resource/effect_services.hpp"
#include "util/clock.hpp"

namespace velkora::plugin::effect {

namespace {

using nlohmann::json;

constexpr std::string_view kLuaEffectTarget = "core_lib::plugin::effect::runtime";
constexpr int kMaxParamDepth = 200;

// A Lua error can leave a protected body by a jump that skips C++ destructors, so push_json keeps
// only references, numbers and iterators in its frames.
static_assert(std::is_trivially_destructible_v<json::const_iterator>,
              "parameter conversion walks JSON inside protected Lua bodies");

// A JSON number written as a non-negative integer.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
    // The unsigned form is read first because a value such as 2^63 would turn negative as int64
    // and be refused below. A float is refused even when whole: 1 gives 1, but 1.0 gives nullopt.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Removes the key and gives its value.
std::optional<json> take_member(json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    json value = std::move(*it);
    object.erase(it);
    return value;
}

// ---- host functions ----------------------------------------------------------------------------

// Upvalue: the plugin id. Never raises.
int effect_print_impl(lua_State* L) {
    try {
        const std::string text = lua::stringify_lua_value(L, 1, lua_gettop(L));
        VLOG_INFO(kLuaEffectTarget, "lua print", {{"plugin", lua_tostring(L, lua_upvalueindex(1))}, {"msg", text}});
    } catch (...) {
    }
    return 0;
}

// Upvalue: the plugin id.
int host_log_impl(lua_State* L) {
    // The type is checked before the conversion, so a table or nil is refused here and does not
    // reach lua_tolstring. A number passes too: log(5) is logged as the text 5. No C++ object that
    // needs a destructor is alive when luaL_error leaves the function.
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return luaL_error(L, "bad argument #1 'msg' to 'log' (string expected, got %s)",
                          lua_isnone(L, 1) ? "no value" : luaL_typename(L, 1));
    std::size_t size = 0;
    const char* bytes = lua_tolstring(L, 1, &size);
    VLOG_INFO(kLuaEffectTarget, "plugin log",
              {{"plugin", lua_tostring(L, lua_upvalueindex(1))}, {"msg", std::string_view(bytes, size)}});
    return 0;
}

int host_hsv_to_rgb(lua_State* L) {
    const float h = lua::check_float_arg(L, 1, "hsv_to_rgb", "h");
    const float s = lua::check_float_arg(L, 2, "hsv_to_rgb", "s");
    const float v = lua::check_float_arg(L, 3, "hsv_to_rgb", "v");
    const Rgb rgb = hsv_to_rgb(h, s, v);
    lua_pushinteger(L, rgb.r);
    lua_pushinteger(L, rgb.g);
    lua_pushinteger(L, rgb.b);
    return 3;
}

// JSON null in parameter tables: the null light userdata.
void push_json(lua_State* L, const json& value, int depth) {
    // Leaves one value on the stack on each path, which the rawseti, rawset and lua_call that
    // follow count on. Null becomes a userdata because storing nil in a table would drop the key
    // or leave a hole in the array.
    switch (value.type()) {
        case json::value_t::null: lua_pushlightuserdata(L, nullptr); return;
        case json::value_t::boolean: lua_pushboolean(L, value.get_ref<const json::boolean_t&>()); return;
        case json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            lua_pushlstring(L, text.data(), text.size());
            return;
        }
        case json::value_t::number_integer: lua_pushinteger(L, value.get_ref<const json::number_integer_t&>()); return;
        case json::value_t::number_unsigned: {
            // lua_Integer is signed: 2^63 - 1 still goes in as an integer, while 2^63 would wrap
            // to a negative one and so goes in as a float, with a float's precision.
            const auto number = value.get_ref<const json::number_unsigned_t&>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max()))
                lua_pushinteger(L, static_cast<lua_Integer>(number));
            else
                lua_pushnumber(L, static_cast<lua_Number>(number));
            return;
        }
        case json::value_t::number_float: lua_pushnumber(L, value.get_ref<const json::number_float_t&>()); return;
        case json::value_t::array:
        case json::value_t::object: break;
        default: lua_pushnil(L); return;
    }
    // Each level keeps its table, and for objects a key, on the stack while the child is pushed;
    // lua_checkstack reports a lack of room by its result instead of raising. Containers at depth
    // 0 to 199 become tables, one at depth 200 becomes nil, and its key is then missing from the
    // parent table.
    if (depth >= kMaxParamDepth || !lua_checkstack(L, 4)) {
        lua_pushnil(L);
        return;
    }
    if (value.is_array()) {
        // The size is a preallocation hint, capped at 1048576 so that the cast to int cannot
        // overflow; a longer array still gets its other elements as the table grows.
        lua_createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), 1 << 20)), 0);
        lua_Integer position = 0;
        for (auto it = value.begin(); it != value.end(); ++it) {
            push_json(L, *it, depth + 1);
            lua_rawseti(L, -2, ++position);
        }
        return;
    }
    lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(value.size(), 1 << 20)));
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        lua_pushlstring(L, key.data(), key.size());
        push_json(L, it.value(), depth + 1);
        lua_rawset(L, -3);
    }
}

// A call that the runner of this thread makes into an effect ends once it is hung: its unit's
// effect replaced or its runner stopping, and its grace past that moment gone.
lua::CallInterrupt runner_call_interrupt() noexcept {
    const manager::RunnerCallWatch* watch = manager::thread_call_watch();
    if (watch == nullptr || !watch->in_call()) return {};
    lua::CallInterrupt interrupt;
    interrupt.check = [](const void* context) noexcept {
        return static_cast<const manager::RunnerCallWatch*>(context)->due();
    };
    interrupt.context = watch;
    return interrupt;
}

// The bound of a teardown: kEffectShutdownLimit of the runner's clock on a runner's thread, and no
// later than the end of the budget that the runner's teardowns share; of the steady clock
// elsewhere.
lua::CallInterrupt shutdown_limit() {
    // Static because the returned interrupt keeps a pointer to the clock after this function has
    // ended.
    static const util::Clock steady = util::steady_clock();
    const manager::RunnerCallWatch* watch = manager::thread_call_watch();
    const util::Clock& clock = watch ? watch->clock() : steady;
    util::SteadyTime end = clock() + manager::kEffectShutdownLimit;
    // The earlier end wins: if the limit gave 500 ms and the shared budget had 200 ms left, the
    // call would get 200 ms.
    if (watch) end = std::min(end, watch->teardowns_end());
    return {nullptr, 0, &clock, end};
}

// ---- tick failures ----------------------------------------------------------------------------------

// Which failures of one instance's `on_tick` are logged. A script that fails in every frame would
// otherwise write 60 warnings a second and rotate the rest of the log away: the first failure is
// logged at once, and so is each new error text while fewer than kRememberedTickErrors texts have
// been seen; any other failure is counted, and logged once kTickFailureLogInterval of the
// instance's running time has passed since the record before, with the count of the failures
// that were not logged in between. Texts are remembered by their hash, so a huge error costs no
// memory here.
class TickFailureLog {
public:
    static constexpr std::size_t kRememberedTickErrors = 8;
    static constexpr std::chrono::nanoseconds kTickFailureLogInterval = std::chrono::minutes(1);

    struct Verdict {
        bool log = false;
        std::uint64_t unlogged = 0;  // failures not logged since the record before
    };

    // `at`: the instance's running time at the failing frame.
    Verdict note(std::string_view error, std::chrono::nanoseconds at) {
        // last_logged_ is empty at first, so the first failure is due whatever its time. At 60
        // frames a second with one error text, frame 0 is logged, frames 1 to 3599 are counted,
        // and frame 3600, at 60 s, is logged with unlogged at 3599.
        const bool due = !last_logged_ || at - *last_logged_ >= kTickFailureLogInterval;
        // remember has to run first, since it also stores the text: with due tested first, a text
        // logged because it was due would stay unknown and count as new at its next failure.
        if (!remember(std::hash<std::string_view>{}(error)) && !due) {
            ++unlogged_;
            return {};
        }
        last_logged_ = at;
        return {true, std::exchange(unlogged_, 0)};
    }

private:
    // Whether the text is one not seen before and still finds room among the remembered ones.
    bool remember(std::size_t hash) {
        const auto seen = seen_.begin() + static_cast<std::ptrdiff_t>(seen_count_);
        // Only the filled slots are compared; the unused ones hold 0, which a real hash may equal
        // too.
        if (std::find(seen_.begin(), seen, hash) != seen) return false;
        if (seen_count_ == seen_.size()) return false;
        seen_[seen_count_++] = hash;
        return true;
    }

    std::array<std::size_t, kRememberedTickErrors> seen_{};
    std::size_t seen_count_ = 0;
    std::uint64_t unlogged_ = 0;
    std::optional<std::chrono::nanoseconds> last_logged_;
};

// ---- the instance ---------------------------------------------------------------------------------

struct Resources {
    // A null pointer here means that the plugin lacks the permission. screen and screen_ready are
    // set together, so code that has checked screen may use screen_ready.
    std::shared_ptr<EffectScreenState> screen;
    std::shared_ptr<std::atomic<bool>> screen_ready;
    std::shared_ptr<EffectAudioState> audio;
    std::shared_ptr<EffectAlbumArtState> album_art;
};

class LuaEffect final : public manager::Effect {
public:
    LuaEffect(core::EffectPluginEntry entry, lua::PluginLuaVm vm, Resources resources, int module, int buffer_ref,
              ColorBinding* buffer)
        : resources_(std::move(resources)),
          module_(module),
          buffer_ref_(buffer_ref),
          buffer_(buffer),
          vm_(std::move(vm)),
          entry_(std::move(entry)) {}

    ~LuaEffect() override {
        if (resources_.audio) {
            std::lock_guard lock(resources_.audio->mutex);
            // The exchange clears attached under the lock, so the device is detached once; this
            // comes before the script's teardown and so does not depend on how on_shutdown ends.
            if (const auto attached = std::exchange(resources_.audio->attached, std::nullopt))
                resource::audio_service()->detach_capture(*attached);
        }
        // A teardown that does not return holds up the runner for its limit only: the device
        // goes on with its new choice.
        auto entry = vm_.enter(shutdown_limit());
        const int module = module_;
        const int status = lua::protected_call(entry.state(), 0, 0, [module](lua_State* S) {
            if (lua::push_module_callback(S, module, "on_shutdown") == 1) lua_call(S, 0, 0);
            return 0;
        });
        if (status != LUA_OK) lua_pop(entry.state(), 1);
        if (entry.stopped())
            VLOG_WARN(kLuaEffectTarget, "lua effect on_shutdown did not return",
                      {{"plugin", entry_.meta.id}, {"limit_ms", static_cast<std::uint64_t>(manager::kEffectShutdownLimit.count())}});
    }

    bool stalled() const override { return stalled_; }

    std::string id() const override { return entry_.meta.id; }
    std::string name() const override { return entry_.meta.name; }

    void tick(std::chrono::nanoseconds elapsed, std::span<std::uint8_t> rgb) override {
        if (stalled_) {
            std::fill(rgb.begin(), rgb.end(), std::uint8_t{0});
            return;
        }
        const std::size_t leds = rgb.size() / 3;
        // The values are gathered outside the protected body, which gets one reference to them and
        // reports back through ran. A stored size of 0 means that none is set: 90 bytes are 30
        // LEDs, so the width falls back to 30 and the height to 1.
        struct Call {
            int module;
            int buffer;
            lua_Number t;
            lua_Integer width;
            lua_Integer height;
            bool ran = false;
        } call{module_, buffer_ref_, static_cast<lua_Number>(util::seconds_f32(elapsed)),
               width_ != 0 ? lua_Integer{width_} : static_cast<lua_Integer>(leds), height_ != 0 ? lua_Integer{height_} : 1};

        auto entry = vm_.enter();
        lua_State* L = entry.state();
        // The buffer userdata outlives this frame while the span's memory may not, so the binding
        // is undone after the protected call, on success and failure alike.
        buffer_->bind(rgb.data(), leds);
        const int status = lua::protected_call(
            L, 0, 0,
            [&call](lua_State* S) {
                if (lua::push_module_callback(S, call.module, "on_tick") != 1) return 0;
                call.ran = true;
                lua_rawgeti(S, LUA_REGISTRYINDEX, call.buffer);
                lua_pushnumber(S, call.t);
                // Swaps the top two values: the buffer was pushed first, yet on_tick takes t
                // before it.
                lua_rotate(S, -2, 1);
                lua_pushinteger(S, call.width);
                lua_pushinteger(S, call.height);
                lua_call(S, 4, 0);
                return 0;
            },
            true);
        buffer_->unbind();
        if (status != LUA_OK) log_tick_failure(lua::pop_error_text(L, status), elapsed);
        note_stop(entry);
        // Colours written before an error are wiped too, so a half-drawn frame does not go out; a
        // module without on_tick leaves ran false and gives black as well.
        if (status != LUA_OK || !call.ran) std::fill(rgb.begin(), rgb.end(), std::uint8_t{0});
    }

    void resize(std::uint32_t width, std::uint32_t height) override {
        width_ = width;
        height_ = height;
    }

    void set_params(const json& params) override {
        if (!params.is_object() || stalled_) return;
        // A copy, because the reserved keys are removed from it; the protected body holds a
        // reference to it, so it must live until that call returns.
        json rest = params;
        // The reserved keys are applied before on_params runs, so the script's callback already
        // meets the new display, region and device.
        apply_screen_keys(rest);
        apply_audio_key(rest);
        auto entry = vm_.enter();
        const int module = module_;
        const int status = lua::protected_call(entry.state(), 0, 0, [module, &rest](lua_State* S) {
            if (lua::push_module_callback(S, module, "on_params") != 1) return 0;
            push_json(S, rest, 0);
            lua_call(S, 1, 0);
            return 0;
        });
        if (status != LUA_OK) lua_pop(entry.state(), 1);
        note_stop(entry);
    }

    bool is_ready() override { return !resources_.screen_ready || resources_.screen_ready->load(); }

private:
    void log_tick_failure(const std::string& error, std::chrono::nanoseconds elapsed) {
        const TickFailureLog::Verdict verdict = tick_failures_.note(error, elapsed);
        if (!verdict.log) return;
        if (verdict.unlogged == 0)
            VLOG_WARN(kLuaEffectTarget, "lua effect tick failed", {{"plugin", entry_.meta.id}, {"err", error}});
        else
            VLOG_WARN(kLuaEffectTarget, "lua effect tick failed",
                      {{"plugin", entry_.meta.id}, {"err", error}, {"unlogged_failure_count", verdict.unlogged}});
    }

    // A call that the stop hook ended leaves the instance stalled for good: nothing of the script
    // runs again but its `on_shutdown`, within its limit.
    void note_stop(const lua::PluginLuaVm::Entry& entry) {
        if (entry.stopped()) stalled_ = true;
    }

    void apply_screen_keys(json& params) {
        // Both keys are taken out before the test for screen state, so on_params does not see them
        // in an instance without the permission either.
        const auto index = take_member(params, "__screen_index");
        const auto region = take_member(params, "__screen_region");
        if (!resources_.screen) return;
        EffectScreenState& screen = *resources_.screen;
        if (const auto wanted = index ? non_negative_integer(*index) : std::nullopt) {
            std::lock_guard lock(screen.mutex);
            // Subscription, cache and size go with the old display, so they change together with
            // the index under one lock; clearing screen_ready makes is_ready false until a frame
            // of the new display has come. The same index again leaves them as they are.
            if (*wanted != screen.display_index) {
                screen.display_index = *wanted;
                screen.display_size = find_display(*wanted);
                screen.subscription.reset();
                screen.cache = resource::ScreenSampleCache{};
                resources_.screen_ready->store(false);
            }
        }
        if (region) {
            if (auto read = api::screen_region_from_value(*region)) {
                std::lock_guard lock(screen.mutex);
                screen.region = *read;
            }
        }
    }

    void apply_audio_key(json& params) {
        const auto index = take_member(params, "__audio_device_index");
        if (!resources_.audio || !index) return;
        const auto wanted = non_negative_integer(*index);
        // Device indexes are 32-bit; a larger number names no device.
        if (!wanted || *wanted > std::numeric_limits<std::uint32_t>::max()) return;
        const auto device = static_cast<std::uint32_t>(*wanted);
        EffectAudioState& audio = *resources_.audio;
        std::lock_guard lock(audio.mutex);
        // The same device again keeps its capture and levels; an empty attached does not equal any
        // device, so a first index goes on to attach.
        if (audio.attached == device) return;
        const auto service = resource::audio_service();
        if (audio.attached) service->detach_capture(*audio.attached);
        audio.attached = device;
        audio.reset_levels();
        if (auto attached = service->attach_capture(device); !attached)
            VLOG_ERROR(kLuaEffectTarget, "failed to attach audio capture",
                       {{"plugin", entry_.meta.id}, {"device_index", device}, {"err", attached.error()}});
    }

    // Members are destroyed in reverse order, so the Lua state in vm_ goes before this share of
    // the resources that its globals work on.
    Resources resources_;
    int module_;
    int buffer_ref_;
    ColorBinding* buffer_;  // inside the buffer userdata, which the registry keeps
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool stalled_ = false;
    TickFailureLog tick_failures_;
    lua::PluginLuaVm vm_;
    core::EffectPluginEntry entry_;
};

}  // namespace

// A failure at any step returns its text and destroys the VM; on_shutdown is not called then,
// because that call sits in the destructor of LuaEffect, which is built last.
manager::EffectResult create_lua_effect(const core::EffectPluginEntry& entry, const lua::VmLimits& limits) {
    const core::PluginMeta& meta = entry.meta;
    auto vm = lua::create_plugin_lua_vm(meta.id, meta.dir, "plugins", nullptr, limits);
    if (!vm) return std::unexpected(std::move(vm.error()));
    // Installed before the first script code runs, so the entry script and on_init are covered as
    // well as the later callbacks.
    vm->set_call_interrupt_source(&runner_call_interrupt);

    Resources resources;
    if (meta.has_permission("screen:capture")) {
        resources.screen = std::make_shared<EffectScreenState>();
        resources.screen_ready = std::make_shared<std::atomic<bool>>(false);
    }
    if (meta.has_permission("audio:capture")) resources.audio = spectrum_state_new();
    if (meta.has_permission("media:album_art")) resources.album_art = std::make_shared<EffectAlbumArtState>();

    {
        auto entered = vm->enter();
        lua_State* L = entered.state();
        // The globals are set before run_entry_script because the top level of a script may
        // already use them.
        const int status = lua::protected_call(L, 0, 0, [&meta, &resources](lua_State* S) {
            lua_pushlstring(S, meta.id.data(), meta.id.size());
            lua_pushcclosure(S, lua::host_function<effect_print_impl>, 1);
            lua_setglobal(S, "print");
            lua_createtable(S, 0, 2);
            lua_pushlstring(S, meta.id.data(), meta.id.size());
            lua_pushcclosure(S, lua::host_function<host_log_impl>, 1);
            lua_setfield(S, -2, "log");
            lua_pushcfunction(S, host_hsv_to_rgb);
            lua_setfield(S, -2, "hsv_to_rgb");
            lua_setglobal(S, "host");
            if (resources.screen) set_screen_global(S, resources.screen, resources.screen_ready, meta.id);
            if (resources.audio) set_audio_global(S, resources.audio, meta.id);
            if (resources.album_art) set_media_global(S, resources.album_art);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(lua::pop_error_text(L, status));
    }

    const auto module = lua::run_entry_script(*vm, meta.entry_path);
    if (!module) return std::unexpected(module.error());

    ColorBinding* buffer = nullptr;
    int buffer_ref = LUA_NOREF;
    {
        // This entry has a block of its own so that it has ended before the VM is moved into the
        // instance.
        auto entered = vm->enter();
        lua_State* L = entered.state();
        const char* bad_type = nullptr;
        int status = lua::protected_call(
            L, 0, 0,
            [module = *module, &bad_type](lua_State* S) {
                if (lua::push_module_callback(S, module, "on_init", &bad_type) == 1) lua_call(S, 0, 0);
                return 0;
            },
            true);
        if (status != LUA_OK) return std::unexpected(lua::pop_error_text(L, status));
        if (bad_type != nullptr) return std::unexpected(fmt::format("error converting Lua {} to function", bad_type));
        // push_color_buffer leaves the userdata on the stack and luaL_ref pops it into the
        // registry, which keeps the collector from freeing it; from then on the raw pointer is
        // good for the life of the state. Allocation can raise, hence the protected call.
        status = lua::protected_call(L, 0, 0, [&buffer, &buffer_ref](lua_State* S) {
            buffer = push_color_buffer(S);
            buffer_ref = luaL_ref(S, LUA_REGISTRYINDEX);
            return 0;
        });
        if (status != LUA_OK) return std::unexpected(lua::pop_error_text(L, status));
    }
    // buffer stays valid through the move of the VM, since it points into memory of the Lua state
    // and not into the PluginLuaVm object.
    return std::make_unique<LuaEffect>(entry, std::move(*vm), std::move(resources), *module, buffer_ref, buffer);
}

manager::EffectResult instantiate_plugin_effect(std::string_view effect_id) {
    auto entry = core::find_effect_plugin(effect_id);
    // Existence is tested before the enabled state, so an unknown id is reported as not found
    // rather than as disabled.
    if (!entry) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    if (!core::effect_enabled_states().is_plugin_enabled(effect_id))
        return std::unexpected(fmt::format("Effect plugin '{}' is disabled", effect_id));
    return create_lua_effect(*entry);
}

}  // namespace velkora::plugin::effect
