/*
 * Answers a candidate's key and log text by the alternative its variant holds, and hands out one
 * shared driver list that stays empty.
 */
#include "manager/device_candidate.hpp"

#include "manager/device_keys.hpp"

namespace velkora::manager {

std::string candidate_key(const DeviceCandidate& candidate) {
    if (const auto* hid = std::get_if<HidCandidate>(&candidate))
        return manager::candidate_key(CandidateKind::HidInterface, hid->path);
    // The variant has two alternatives, so what is not HID is serial and std::get matches.
    return manager::candidate_key(CandidateKind::SerialPort, std::get<SerialCandidate>(candidate).port_name);
}

const std::string& candidate_location(const DeviceCandidate& candidate) {
    if (const auto* hid = std::get_if<HidCandidate>(&candidate)) return hid->path;
    return std::get<SerialCandidate>(candidate).port_name;
}

const std::vector<ControllerDriver>& native_controller_drivers() {
    static const std::vector<ControllerDriver> drivers;
    return drivers;
}

}  // namespace velkora::manager
