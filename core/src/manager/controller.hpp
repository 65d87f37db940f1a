#pragma once
// The one interface through which the core talks to a lighting device, whatever drives it
// (a controller plugin, an extension). A controller lives in a `ControllerHandle`: shared
// ownership behind one lock; every call is made under that lock, so calls never overlap, with
// one exception: a controller whose frames run a plugin (which may take long, or never return)
// takes its frames through `ControllerHandle::update` outside that lock, so that the device
// views, the scope methods and the manager never wait for the plugin. Such a controller keeps
// its frames apart from each other and from its other calls itself.
//
// A call that throws poisons the handle: the call and every later one through the handle answer
// "Controller lock poisoned" without reaching the controller again, and the process goes on.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "manager/device_keys.hpp"

namespace velkora::manager {

inline constexpr std::string_view kControllerLockPoisoned = "Controller lock poisoned";

// One output (zone) of a controller.
struct OutputDescriptor {
    std::string id;  // unique within the controller
    std::string name;
    api::SegmentType output_type = api::SegmentType::Linear;
    std::uint64_t leds_count = 0;
    std::optional<api::MatrixMap> matrix;
    api::LayoutTransform transform;
    api::OutputCapabilities capabilities;
    std::optional<std::string> default_effect;
};

// One entry of a frame: three bytes (red, green, blue) per LED, in LED order.
struct OutputColors {
    std::string id;
    std::vector<std::uint8_t> colors;
};

using Frame = std::vector<OutputColors>;
using ControllerResult = std::expected<void, std::string>;

// The operations, in their fixed order. Getters never fail: an implementation whose state is
// unusable answers placeholders.
class Controller {
public:
    virtual ~Controller() = default;

    virtual std::string port() const = 0;
    virtual std::string device_path() const = 0;
    virtual std::string manufacturer() const = 0;
    virtual std::string model() const = 0;
    virtual std::string description() const = 0;
    virtual std::string serial_id() const = 0;
    // Default: manufacturer, model and serial id.
    virtual DeviceIdentity identity() const;
    // Default: format_device_id of manufacturer, model and serial id.
    virtual std::string device_id() const;
    virtual std::string controller_id() const = 0;
    virtual std::string controller_name() const = 0;
    virtual api::DeviceType device_type() const = 0;
    virtual std::optional<std::string> image_url() const = 0;
    virtual std::vector<OutputDescriptor> outputs() const = 0;
    // One frame; the caller keeps the buffers (a runner reuses them every frame).
    virtual ControllerResult update(const Frame& frame) = 0;
    virtual ControllerResult set_output_led_count(const std::string& output_id, std::uint64_t leds_count) = 0;
    // Default: fails with "Controller does not support output updates".
    virtual ControllerResult update_output(const std::string& output_id, std::uint64_t leds_count,
                                           std::optional<api::MatrixMap> matrix);
    // Default: one black entry per output, in output order, through `update`.
    virtual ControllerResult clear_all_outputs();
    // Default: none.
    virtual std::optional<std::string> release();
    virtual std::optional<std::string> owner_plugin_id() const = 0;
    // Which run of the owner plugin made it, where one plugin runs more than once over the
    // process's life (an extension started again); 0 (the default): no run in particular.
    virtual std::uint64_t owner_run() const { return 0; }
    // Whether `update` may run beside the other calls: true for a controller whose frames call
    // into a plugin, which guards what its frames share with the other calls and keeps its
    // frames one at a time itself. Default: false.
    virtual bool update_runs_apart() const { return false; }
};

class ControllerHandle {
public:
    explicit ControllerHandle(std::unique_ptr<Controller> controller)
        : controller_(std::move(controller)), update_apart_(controller_ && controller_->update_runs_apart()) {}
    ControllerHandle(const ControllerHandle&) = delete;
    ControllerHandle& operator=(const ControllerHandle&) = delete;

    // Runs fn(Controller&) under the lock and answers its result; "Controller lock poisoned"
    // when the handle is poisoned or fn throws (which poisons it). When fn itself answers a
    // std::expected<X, std::string>, that result is passed through as it is.
    template <class F>
    auto with(F&& fn) {
        using R = std::invoke_result_t<F, Controller&>;
        using Out = Result<R>;
        std::lock_guard lock(mutex_);
        if (poisoned_.load()) return Out(std::unexpect, std::string(kControllerLockPoisoned));
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*controller_);
                return Out();
            } else {
                return Out(fn(*controller_));
            }
        } catch (...) {
            poisoned_.store(true);
            note_poisoned(std::current_exception());
            return Out(std::unexpect, std::string(kControllerLockPoisoned));
        }
    }

    // One frame to the controller: under the lock like any call, or, for a controller whose
    // updates run apart, without it (a poisoned handle and a throwing update as for `with`).
    ControllerResult update(const Frame& frame);

    bool poisoned() const { return poisoned_.load(); }

private:
    template <class R>
    struct ResultOf {
        using type = std::expected<R, std::string>;
    };
    template <class X>
    struct ResultOf<std::expected<X, std::string>> {
        using type = std::expected<X, std::string>;
    };
    template <class R>
    using Result = typename ResultOf<R>::type;

    static void note_poisoned(std::exception_ptr error);

    mutable std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<Controller> controller_;
    const bool update_apart_;
};

using SharedController = std::shared_ptr<ControllerHandle>;

inline SharedController make_controller_handle(std::unique_ptr<Controller> controller) {
    return std::make_shared<ControllerHandle>(std::move(controller));
}

}  // namespace velkora::manager
