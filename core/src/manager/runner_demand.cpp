#include "manager/runner_demand.hpp"

#include <algorithm>

#include "manager/node_effects.hpp"

namespace velkora::manager {

bool EffectSettingsDemand::needs_runner(std::string_view, const DeviceEffectConfig& config) const {
    if (has_known_selection(config.node.selection)) return true;
    return std::any_of(config.outputs.begin(), config.outputs.end(), [](const OutputNode& output) {
        return has_known_selection(output.node.selection) ||
               std::any_of(output.segments.begin(), output.segments.end(),
                           [](const SegmentNode& segment) { return has_known_selection(segment.node.selection); });
    });
}

void ListenerSlot::install(PortsListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = listener ? std::make_shared<const PortsListener>(std::move(listener)) : nullptr;
}

void ListenerSlot::notify(const std::vector<std::string>& ports) const {
    if (ports.empty()) return;
    std::shared_ptr<const PortsListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) (*listener)(ports);
}

void LedLockTable::set_output_locks(const std::string& port, const std::string& output_id,
                                    std::vector<api::LedLockDto> leds) {
    {
        std::unique_lock lock(mutex_);
        if (leds.empty())
            locks_.erase({port, output_id});
        else
            locks_[{port, output_id}] = std::move(leds);
    }
    listener_.notify({port});
}

void LedLockTable::release_owner_led_locks(std::string_view owner) {
    std::vector<std::string> ports;
    {
        std::unique_lock lock(mutex_);
        for (auto it = locks_.begin(); it != locks_.end();) {
            auto& leds = it->second;
            const auto kept = std::remove_if(leds.begin(), leds.end(), [&](const api::LedLockDto& led) { return led.owner == owner; });
            if (kept == leds.end()) {
                ++it;
                continue;
            }
            leds.erase(kept, leds.end());
            if (ports.empty() || ports.back() != it->first.first) ports.push_back(it->first.first);
            it = leds.empty() ? locks_.erase(it) : std::next(it);
        }
    }
    if (!ports.empty()) listener_.notify(ports);
}

std::vector<api::OutputLocksDto> LedLockTable::locks_for_ports(const std::vector<std::string>& ports) const {
    std::vector<api::OutputLocksDto> out;
    std::shared_lock lock(mutex_);
    for (const auto& [key, leds] : locks_)
        if (std::find(ports.begin(), ports.end(), key.first) != ports.end())
            out.push_back({key.first, key.second, leds});
    return out;
}

bool LedLockTable::needs_runner(std::string_view port, const DeviceEffectConfig&) const {
    std::shared_lock lock(mutex_);
    return std::any_of(locks_.begin(), locks_.end(), [&](const auto& entry) { return entry.first.first == port; });
}

void EditPreviewStore::open_session(const std::string& port, const std::string& output_id, Session session) {
    {
        std::unique_lock lock(mutex_);
        sessions_[{port, output_id}] = std::move(session);
    }
    listener_.notify({port});
}

void EditPreviewStore::close_session(const std::string& port, const std::string& output_id) {
    bool closed = false;
    {
        std::unique_lock lock(mutex_);
        closed = sessions_.erase({port, output_id}) != 0;
    }
    if (closed) listener_.notify({port});
}

std::optional<EditPreviewStore::Session> EditPreviewStore::session(const std::string& port,
                                                                   const std::string& output_id) const {
    std::shared_lock lock(mutex_);
    if (auto it = sessions_.find({port, output_id}); it != sessions_.end()) return it->second;
    return std::nullopt;
}

void EditPreviewStore::set_edit_preview_restore_count(const std::string& port, const std::string& output_id,
                                                      std::uint64_t count) {
    std::unique_lock lock(mutex_);
    if (auto it = sessions_.find({port, output_id}); it != sessions_.end()) it->second.restore_led_count = count;
}

bool EditPreviewStore::needs_runner(std::string_view port, const DeviceEffectConfig&) const {
    std::shared_lock lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) { return entry.first.first == port; });
}

}  // namespace velkora::manager
