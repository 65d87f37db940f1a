/*
 * Supplies the fallback behaviour of a controller and the frame path of its handle. The identity
 * defaults are built from the three text getters, and the blackout default goes through the
 * virtual update. Frames enter through the handle, which picks the locked or the unlocked route
 * and turns an exception into a poisoned handle.
 */
#include "manager/controller.hpp"

#include "logging/log.hpp"
#include "util/exception_text.hpp"

namespace velkora::manager {

DeviceIdentity Controller::identity() const {
    auto m = manufacturer();
    auto mo = model();
    auto s = serial_id();
    return {std::move(m), std::move(mo), std::move(s)};
}

std::string Controller::device_id() const {
    const auto m = manufacturer();
    const auto mo = model();
    const auto s = serial_id();
    return format_device_id(m, mo, s);
}

ControllerResult Controller::update_output(const std::string&, std::uint64_t, std::optional<api::MatrixMap>) {
    return std::unexpected(std::string("Controller does not support output updates"));
}

ControllerResult Controller::clear_all_outputs() {
    // An output of 10 LEDs gets 30 zero bytes. The controller's own update is called, not the
    // handle's, so this can run inside with() without locking its mutex twice.
    Frame frame;
    for (auto& output : outputs())
        frame.push_back({std::move(output.id), std::vector<std::uint8_t>(output.leds_count * 3, 0)});
    return update(frame);
}

std::optional<std::string> Controller::release() {
    return std::nullopt;
}

ControllerResult ControllerHandle::update(const Frame& frame) {
    if (!update_apart_) return with([&frame](Controller& c) { return c.update(frame); });
    // The mutex is not held on this path, so the atomic flag alone carries the poisoning between
    // here and with().
    if (poisoned_.load()) return std::unexpected(std::string(kControllerLockPoisoned));
    try {
        return controller_->update(frame);
    } catch (...) {
        poisoned_.store(true);
        note_poisoned(std::current_exception());
        return std::unexpected(std::string(kControllerLockPoisoned));
    }
}

void ControllerHandle::note_poisoned(std::exception_ptr error) {
    VLOG_ERROR("core_lib::manager", "controller call failed; controller lock poisoned",
               {{"err", util::exception_text(error)}});
}

}  // namespace velkora::manager
