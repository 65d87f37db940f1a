/*
 * Carries frames from the manager into a plugin's Lua callback, and answers the manager's
 * questions from the shared device state. A frame passes through three stages: the output layout
 * is copied out under the device lock, the colours are built without that lock, and the finished
 * map is swapped in before on_tick runs. Accessors and LED count changes take only the device
 * lock, so they can run while the plugin is busy. Release just records a moment, which the stop
 * check polled during a running callback compares with the clock.
 */
#include "plugin/controller/plugin_device.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "manager/effect.hpp"
#include "plugin/lua/lua_support.hpp"

namespace velkora::plugin::controller {

namespace {

constexpr std::string_view kControllerRuntimeTarget = "core_lib::plugin::controller::runtime";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kDeviceBusy = "Device is busy with a frame that has not ended";

// The colours of the frame's last entry for the id; null when it has none.
const std::vector<std::uint8_t>* frame_entry(const manager::Frame& frame, const std::string& id) {
    // Searching from the back makes the later of two entries win. The pointer refers into the
    // frame, so it is usable only while the frame lives.
    for (auto it = frame.rbegin(); it != frame.rend(); ++it)
        if (it->id == id) return &it->colors;
    return nullptr;
}

}  // namespace

PluginDevice::PluginDevice(std::shared_ptr<lua::PluginLuaVm> lua, int module_ref, SharedDeviceState state,
                           util::Clock clock)
    : lua_(std::move(lua)), module_ref_(module_ref), state_(std::move(state)), clock_(std::move(clock)) {}

PluginDevice::~PluginDevice() {
    {
        // The entry and its time limit last for this block only. The stop request has to come
        // after it, since an earlier one would cut off on_shutdown as well.
        auto entry = lua_->enter(lua::CallInterrupt{nullptr, 0, &clock_, clock_() + kControllerShutdownLimit});
        lua_State* L = entry.state();
        const int module = module_ref_;
        const int status = lua::protected_call(L, 0, 0, [module](lua_State* S) {
            if (lua::push_module_callback(S, module, "on_shutdown") == 1) lua_call(S, 0, 0);
            return 0;
        });
        // A failed call leaves its error value on the stack; it is dropped unread, because a
        // destructor has nobody to report it to.
        if (status != LUA_OK) lua_pop(L, 1);
        if (entry.stopped())
            VLOG_WARN(kControllerRuntimeTarget, "controller plugin on_shutdown did not return",
                      {{"plugin", lua_->plugin_id()},
                       {"limit_ms", static_cast<std::uint64_t>(std::chrono::milliseconds(kControllerShutdownLimit).count())}});
    }
    lua_->request_stop();  // whatever of the script still runs (its finalizers) ends at once
}

std::string PluginDevice::text_field(std::string ControllerDeviceFields::*field) const {
    // The field is copied while the lock is held, so the caller's string stays valid when the
    // state changes later.
    return state_->with([field](ControllerDeviceFields& f) { return f.*field; }).value_or(std::string(kUnknown));
}

std::string PluginDevice::port() const { return text_field(&ControllerDeviceFields::port); }
std::string PluginDevice::device_path() const { return text_field(&ControllerDeviceFields::device_path); }
std::string PluginDevice::manufacturer() const { return text_field(&ControllerDeviceFields::manufacturer); }
std::string PluginDevice::model() const { return text_field(&ControllerDeviceFields::model); }
std::string PluginDevice::description() const { return text_field(&ControllerDeviceFields::description); }
std::string PluginDevice::serial_id() const { return text_field(&ControllerDeviceFields::serial_id); }

std::string PluginDevice::controller_id() const {
    return state_->with([](ControllerDeviceFields& f) { return f.controller_id; })
        .value_or(std::string("core.unknown_controller"));
}

std::string PluginDevice::controller_name() const {
    return state_->with([](ControllerDeviceFields& f) { return f.controller_name; })
        .value_or(std::string("Unknown Controller"));
}

api::DeviceType PluginDevice::device_type() const {
    return state_->with([](ControllerDeviceFields& f) { return f.device_type; }).value_or(api::DeviceType::Light);
}

std::optional<std::string> PluginDevice::image_url() const {
    // The inner optional means that the device has no image, the outer result that the lock
    // failed; both reach the caller as an empty value.
    return state_->with([](ControllerDeviceFields& f) { return f.image_url; }).value_or(std::nullopt);
}

std::vector<manager::OutputDescriptor> PluginDevice::outputs() const {
    return state_->with([](ControllerDeviceFields& f) { return f.outputs; })
        .value_or(std::vector<manager::OutputDescriptor>());
}

std::optional<std::string> PluginDevice::owner_plugin_id() const {
    // The controller id doubles as the owner's id. On a lock failure the answer is empty, not the
    // placeholder that controller_id gives.
    return state_->with([](ControllerDeviceFields& f) -> std::optional<std::string> { return f.controller_id; })
        .value_or(std::nullopt);
}

std::optional<std::string> PluginDevice::release() {
    // Neither the frame lock nor the Lua state is touched, so this returns at once even during a
    // frame, which notices the release through frame_due.
    released_.note(clock_());
    return std::nullopt;
}

bool PluginDevice::frame_due() const noexcept {
    const util::SteadyTime started{util::SteadyTime::duration(frame_started_.load())};
    const util::SteadyTime now = clock_();
    return released_.passed(started, now, manager::kHungCallGrace) ||
           manager::runner_stop_passed(frame_runner_.get(), frame_stopped_, started, now);
}

manager::ControllerResult PluginDevice::update(const manager::Frame& frame) {
    // A runner's frame waits its turn and is ended by the runner's stop; any other thread's is
    // bounded here, so that a plugin that never returns holds it up for a while only.
    const bool on_runner = manager::thread_runner_flag() != nullptr;
    std::unique_lock frame_lock(frame_mutex_, std::defer_lock);
    if (on_runner) {
        frame_lock.lock();
    } else if (!frame_lock.try_lock_for(kForeignFrameWait)) {
        return std::unexpected(std::string(kDeviceBusy));
    }
    // 1. The outputs as they are now (ids and LED counts only).
    auto planned = state_->with([this](ControllerDeviceFields& f) {
        plan_.resize(f.outputs.size());
        for (std::size_t i = 0; i < f.outputs.size(); ++i) {
            plan_[i].first.assign(f.outputs[i].id);
            plan_[i].second = f.outputs[i].leds_count;
        }
    });
    if (!planned) return std::unexpected(std::move(planned.error()));

    // 2-3. One entry per output, exactly as long as the output, built in the nodes of the map
    // before last; the later of two frame entries for one id counts.
    FrameColors reused = std::move(spare_);
    FrameColors next;
    for (const auto& [id, leds] : plan_) {
        // Extracting moves the key and its colour buffer over together, so a known id needs no
        // allocation. A new id finds no node and gets a fresh slot. Nodes of outputs that are gone
        // stay in the old map and are freed with it.
        auto node = reused.extract(id);
        auto slot = node.empty() ? next.try_emplace(id).first : next.insert(std::move(node)).position;
        std::vector<std::uint8_t>& colors = slot->second;
        const std::size_t wanted = static_cast<std::size_t>(leds) * 3;
        const std::vector<std::uint8_t>* given = frame_entry(frame, id);
        // Only whole RGB triples are kept. For 4 LEDs 12 bytes are wanted: 10 given bytes keep 9
        // and gain 3 zeros, while 15 are cut to 12. An output without an entry turns black.
        const std::size_t kept = given ? std::min(wanted, given->size() / 3 * 3) : 0;
        if (given) colors.assign(given->begin(), given->begin() + static_cast<std::ptrdiff_t>(kept));
        else colors.clear();
        colors.resize(wanted, 0);
    }

    // 4. The new map replaces the stored one as a whole.
    auto stored = state_->with([&next](ControllerDeviceFields& f) { f.frame_colors.swap(next); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    spare_ = std::move(next);

    // 5.
    const util::SteadyTime now = clock_();
    const float t = last_update_ ? util::seconds_f32(now - *last_update_) : 0.0f;
    // Set before the callback runs, so a frame whose on_tick fails still counts as the previous
    // one. A frame that failed in an earlier step does not, and the next t spans it.
    last_update_ = now;

    // 6. "on_tick" is looked up anew on every frame.
    frame_started_.store(now.time_since_epoch().count());
    frame_runner_ = on_runner ? manager::thread_runner_flag() : nullptr;
    frame_stopped_.clear();
    lua::CallInterrupt interrupt;
    // A runner's frame gets no fixed deadline and relies on the check below, which is installed
    // for both kinds of frame.
    if (!on_runner) {
        interrupt.clock = &clock_;
        interrupt.deadline = now + kForeignCallLimit;
    }
    interrupt.check = [](const void* device) noexcept { return static_cast<const PluginDevice*>(device)->frame_due(); };
    interrupt.context = this;
    auto entry = lua_->enter(interrupt);
    lua_State* L = entry.state();
    struct Call {
        int module;
        lua_Number t;
    } call{module_ref_, static_cast<lua_Number>(t)};
    const int status = lua::protected_call(
        L, 0, 0,
        [&call](lua_State* S) {
            // A plugin without on_tick is no error: the call does nothing and the update succeeds
            // with the colours stored.
            if (lua::push_module_callback(S, call.module, "on_tick") != 1) return 0;
            lua_pushnumber(S, call.t);
            lua_call(S, 1, 0);
            return 0;
        },
        true);
    // Taking the text also removes the error from the stack. The colours stored above stay in
    // place although the plugin failed.
    if (status != LUA_OK) return std::unexpected(lua::pop_error_text(L, status));
    return {};
}

manager::ControllerResult PluginDevice::set_output_led_count(const std::string& output_id, std::uint64_t count) {
    // Checks and change happen under one lock, so the output cannot alter between them. The first
    // failing check gives the error and leaves the count as it was.
    auto checked = state_->with([&](ControllerDeviceFields& f) -> manager::ControllerResult {
        manager::OutputDescriptor* output = f.find_output(output_id);
        if (output == nullptr) return std::unexpected(fmt::format("Output '{}' not found", output_id));
        const api::OutputCapabilities& caps = output->capabilities;
        if (!caps.editable) return std::unexpected(fmt::format("Output '{}' does not allow editing LED count", output_id));
        if (count < caps.min_total_leds || count > caps.max_total_leds)
            return std::unexpected(
                fmt::format("LED count {} out of range [{}, {}]", count, caps.min_total_leds, caps.max_total_leds));
        // The set narrows the range further: with a range of 1 to 300 and a set of 60 and 120, a
        // count of 100 passes the range check but is refused here.
        if (caps.allowed_total_leds &&
            std::find(caps.allowed_total_leds->begin(), caps.allowed_total_leds->end(), count) ==
                caps.allowed_total_leds->end())
            return std::unexpected(
                fmt::format("LED count {} is not in allowed set: [{}]", count, fmt::join(*caps.allowed_total_leds, ", ")));
        // A frame that has already copied the layout keeps the old length; the next update picks
        // up the new count.
        output->leds_count = count;
        return {};
    });
    // The outer result tells whether the lock could be taken, the inner one whether the count was
    // accepted.
    if (!checked) return std::unexpected(std::move(checked.error()));
    return *checked;
}

}  // namespace velkora::plugin::controller
