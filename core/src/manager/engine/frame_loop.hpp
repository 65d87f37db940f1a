#pragma once
// The body of a device runner thread: 60 frames per second, each one re-reading the device's
// effect-settings tree. A frame expires forgotten LED edit previews, plans every render unit
// under the tree's lock, keeps one segment runtime per unit, lets each render, maps the colours
// with brightness into the outputs, overlays previews and LED locks, writes the frame to the
// controller and publishes it as "device-led-update". The runner receives no commands; it ends
// when its running flag is found cleared at the top of a frame (the frame in progress is always
// finished) or when the controller refuses a frame.
//
// A unit whose runtime cannot be created stays black; the same plan is tried again at most once
// per second of the runner's clock (another plan at once), and each distinct error is reported
// and logged once until the unit's effect changes. The effects called on the runner's thread are
// watched (`RunnerCallWatch`): a call whose unit's effect is replaced or stopped (or whose runner
// stops) and that runs on for kHungCallGrace of the runner's clock past that moment is ended, and
// its unit starts afresh from the next frame's plan, so a hung effect lets go of its device once
// another choice is made there; a slow one, or one beside a unit that changes, goes on.
//
// Locks: the tree's lock once per frame while the units are planned (and once more when previews
// expired), with the preview store's and the LED-lock table's read locks inside it, and briefly
// as an effect call begins after a setter changed the tree since the frame was planned (the
// watch's own lock inside it); the controller's lock alone. Effects are ticked outside every lock. In steady state a frame
// allocates nothing: its buffers are kept from frame to frame.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "manager/controller.hpp"
#include "manager/effect_tree.hpp"
#include "manager/engine/edit_preview.hpp"
#include "manager/engine/led_locks.hpp"
#include "manager/runner_handle.hpp"
#include "util/clock.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::manager::engine {

inline constexpr std::chrono::nanoseconds kFramePeriod{16'666'000};

// How a runner reads the time and waits; tests step a manual clock instead.
struct RunnerTiming {
    util::Clock clock;                         // none: the steady clock
    std::function<void(Instant)> sleep_until;  // none: the thread sleeps
    std::function<void()> yield;               // none: the thread yields
};

struct RunnerContext {
    std::string port;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<EditPreviewStore> edit_previews;
    std::shared_ptr<SharedEffectConfig> settings;
    std::shared_ptr<LedLockTable> led_locks;
    SharedController controller;
    util::BoundedSender<RunnerEvent> events;
    std::shared_ptr<api::EventSink> sink;  // none: frames are not published
    RunnerTiming timing;
};

class DeviceFrames {
public:
    explicit DeviceFrames(RunnerContext context);
    ~DeviceFrames();
    DeviceFrames(const DeviceFrames&) = delete;
    DeviceFrames& operator=(const DeviceFrames&) = delete;

    // One frame at `now`; false when the controller refused it (no event is published then).
    bool render(Instant now);
    // Frames until the running flag is found cleared or a frame fails, one per kFramePeriod; a
    // late frame moves the schedule instead of catching up, and yields once instead of sleeping.
    void run();

    // How many units have a runtime now.
    std::size_t runtime_count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The runner thread's body: DeviceFrames(context).run(); the runtimes go first, then the context.
void run_device_frames(RunnerContext context);

}  // namespace velkora::manager::engine
