/*
 * Decides whether a probed candidate fits a manifest by reducing it to three optional numbers and
 * testing the manifest's rules against them. The protocol picks the one alternative of the
 * candidate variant that is acceptable, so a candidate of another kind is turned down before its
 * numbers are read. Nothing is kept between calls.
 */
#include "plugin/controller/matching.hpp"

#include <algorithm>
#include <optional>

#include "manager/device_keys.hpp"
#include "util/text.hpp"

namespace velkora::plugin::controller {
namespace {

// A rule field matches when the rule lacks it, or the candidate has it with the same value.
template <class RuleValue, class CandidateValue>
bool field_matches(const std::optional<RuleValue>& rule, const std::optional<CandidateValue>& candidate) {
    if (!rule) return true;
    return candidate && static_cast<std::int64_t>(*candidate) == static_cast<std::int64_t>(*rule);
}

struct CandidateNumbers {
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::int32_t> interface_number;
};

bool any_rule_matches(const std::vector<core::MatchRule>& rules, const CandidateNumbers& numbers) {
    if (rules.empty()) return true;
    // Rules are alternatives, while the fields inside one rule must all hold. With the rules {vid
    // 1, pid 2} and {vid 3}, a candidate 3/9 matches through the second and 1/9 matches neither.
    return std::any_of(rules.begin(), rules.end(), [&](const core::MatchRule& rule) {
        return field_matches(rule.vid, numbers.vid) && field_matches(rule.pid, numbers.pid) &&
               field_matches(rule.interface_number, numbers.interface_number);
    });
}

}  // namespace

bool matches_controller_manifest(const core::ControllerPluginEntry& entry, const manager::DeviceCandidate& candidate) {
    switch (entry.protocol) {
        case core::MatchProtocol::Hid: {
            const auto* hid = std::get_if<manager::HidCandidate>(&candidate);
            if (hid == nullptr) return false;
            std::optional<std::int32_t> interface_number = hid->interface_number;
            // The path is parsed only when no number was reported. If neither source gives one, it
            // stays empty and a rule that names an interface cannot match.
            if (!interface_number) {
                if (const auto parsed = manager::parse_hid_device_path(hid->path); parsed && parsed->interface_number)
                    interface_number = *parsed->interface_number;
            }
            return any_rule_matches(entry.rules, {hid->vendor_id, hid->product_id, interface_number});
        }
        case core::MatchProtocol::Serial: {
            const auto* serial = std::get_if<manager::SerialCandidate>(&candidate);
            if (serial == nullptr) return false;
            std::optional<std::int32_t> interface_number;
            if (serial->interface_number) interface_number = *serial->interface_number;
            return any_rule_matches(entry.rules, {serial->vendor_id, serial->product_id, interface_number});
        }
        // These protocols are refused even with an empty rule list, which would otherwise match
        // everything.
        case core::MatchProtocol::Usb:
        case core::MatchProtocol::Mdns: return false;
    }
    return false;
}

std::string hid_physical_key(std::string_view path) {
    if (auto key = manager::physical_device_key(path)) return std::move(*key);
    return util::ascii_lower(util::trim_unicode_whitespace(path));
}

}  // namespace velkora::plugin::controller
