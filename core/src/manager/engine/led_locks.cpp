/*
 * Locks sit in a map of two levels, port with output id outside and LED index inside, and an
 * existing lock is changed only for the owner stored in it. An outer entry is erased together with
 * its last lock, because the presence tests look for the key alone and never count what it holds.
 * Methods that take or drop locks gather what they must report while holding the mutex and notify
 * after its scope ends, so a listener can query the table without deadlocking.
 */
#include "manager/engine/led_locks.hpp"

#include <algorithm>
#include <mutex>

namespace velkora::manager::engine {

// If another owner holds 7, asking for 4, 4, 7 gives held 4, 4 and refused 7: the second 4 meets
// the lock just stored by the first. Indexes are not compared with the output's length; one past
// its end is stored and later passed over by apply_led_locks.
LockLedsResult LedLockTable::lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                                       const std::vector<std::uint64_t>& indexes, api::Color color,
                                       std::uint64_t run) {
    LockLedsResult result;
    {
        std::unique_lock lock(mutex_);
        auto it = locks_.find(PortOutputView{port, output_id});
        for (std::uint64_t index : indexes) {
            if (it != locks_.end()) {
                if (auto held = it->second.find(index); held != it->second.end()) {
                    const bool own = held->second.owner == owner;
                    // A later run takes its earlier runs' locks over, never the other way round.
                    if (own && run > held->second.run) held->second.run = run;
                    (own ? result.held : result.refused).push_back(index);
                    continue;
                }
            } else {
                // The outer entry is made only when a first index needs it, so an empty request
                // leaves no empty entry behind to satisfy the presence tests.
                it = locks_.emplace(PortOutputKey{std::string(port), std::string(output_id)}, OutputLocks{}).first;
            }
            it->second.emplace(index, LedLock{std::string(owner), color, run});
            result.held.push_back(index);
        }
        if (it != locks_.end() && it->second.empty()) locks_.erase(it);
    }
    if (!result.held.empty()) listener_.notify({std::string(port)});
    return result;
}

// Releasing nothing, whether the output is unknown or the indexes belong to others, ends without a
// notification.
void LedLockTable::unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                               const std::vector<std::uint64_t>& indexes) {
    bool removed = false;
    {
        std::unique_lock lock(mutex_);
        auto it = locks_.find(PortOutputView{port, output_id});
        if (it == locks_.end()) return;
        for (std::uint64_t index : indexes) {
            auto held = it->second.find(index);
            if (held == it->second.end() || held->second.owner != owner) continue;
            it->second.erase(held);
            removed = true;
        }
        // Left in place, an empty entry would make needs_runner report a demand that no lock
        // backs.
        if (it->second.empty()) locks_.erase(it);
    }
    if (removed) listener_.notify({std::string(port)});
}

// Takes the write lock because colours are changed in place while frames may be reading them. It
// never creates a lock, and when an index appears twice the last colour stays.
void LedLockTable::set_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                            const std::vector<std::pair<std::uint64_t, api::Color>>& items) {
    std::unique_lock lock(mutex_);
    auto it = locks_.find(PortOutputView{port, output_id});
    if (it == locks_.end()) return;
    for (const auto& [index, color] : items) {
        auto held = it->second.find(index);
        if (held != it->second.end() && held->second.owner == owner) held->second.color = color;
    }
}

// Releasing run 3 drops locks marked 3 or 0 but keeps one that run 4 has since taken over through
// lock_leds, so a late cleanup of an old run cannot strip its successor.
void LedLockTable::release_owner_led_locks(std::string_view owner, std::optional<std::uint64_t> run) {
    std::vector<std::string> ports;
    {
        std::unique_lock lock(mutex_);
        for (auto it = locks_.begin(); it != locks_.end();) {
            const auto before = it->second.size();
            std::erase_if(it->second, [&](const auto& entry) {
                return entry.second.owner == owner && (!run || entry.second.run == *run || entry.second.run == 0);
            });
            // Comparing with the last port is enough to avoid duplicates: changes in p1/a, p1/b
            // and p2/a yield p1, p2. The port is copied here, before the entry holding it may be
            // erased.
            if (it->second.size() != before && (ports.empty() || ports.back() != it->first.port))
                ports.push_back(it->first.port);  // the map runs in port order
            // Either branch yields the next valid iterator, which is why the loop header has no
            // increment.
            it = it->second.empty() ? locks_.erase(it) : std::next(it);
        }
    }
    listener_.notify(ports);
}

void LedLockTable::apply_led_locks(std::string_view port, std::string_view output_id,
                                   std::span<std::uint8_t> rgb) const {
    std::shared_lock lock(mutex_);
    auto it = locks_.find(PortOutputView{port, output_id});
    if (it == locks_.end()) return;
    // Whole LEDs only: 10 bytes make 3, and the spare byte stays untouched. Checking the index
    // against this count first also keeps index * 3 from overflowing for huge indexes.
    const std::uint64_t leds = rgb.size() / 3;
    for (const auto& [index, held] : it->second) {
        if (index >= leds) break;  // ascending: the rest lie past the end too
        auto* led = rgb.data() + index * 3;
        led[0] = held.color.r;
        led[1] = held.color.g;
        led[2] = held.color.b;
    }
}

bool LedLockTable::output_has_led_locks(std::string_view port, std::string_view output_id) const {
    std::shared_lock lock(mutex_);
    return locks_.contains(PortOutputView{port, output_id});
}

// The selector runs under the read lock, so it must not call a method that changes the table. The
// result is made of copies and stays valid after the lock is released.
template <class Select>
std::vector<api::OutputLocksDto> LedLockTable::collect(Select&& select) const {
    std::vector<api::OutputLocksDto> out;
    std::shared_lock lock(mutex_);
    for (const auto& [key, held] : locks_) {  // port, then output id order
        if (!select(key)) continue;
        api::OutputLocksDto dto{key.port, key.output_id, {}};
        dto.locked_leds.reserve(held.size());
        for (const auto& [index, led] : held) dto.locked_leds.push_back({index, led.owner, led.color});
        out.push_back(std::move(dto));
    }
    return out;
}

std::vector<api::OutputLocksDto> LedLockTable::get_led_locks(const std::optional<std::string>& port,
                                                             const std::optional<std::string>& output_id) const {
    return collect([&](const PortOutputKey& key) {
        return (!port || key.port == *port) && (!output_id || key.output_id == *output_id);
    });
}

std::vector<api::OutputLocksDto> LedLockTable::list_led_locks_for_ports(const std::vector<std::string>& ports) const {
    // An empty port list matches nothing, unlike get_led_locks, where a missing filter matches
    // everything.
    return collect(
        [&](const PortOutputKey& key) { return std::find(ports.begin(), ports.end(), key.port) != ports.end(); });
}

// Walks the outputs in the tree rather than the locks, so a lock on an output id the tree does not
// contain creates no demand.
bool LedLockTable::needs_runner(std::string_view port, const DeviceEffectConfig& config) const {
    std::shared_lock lock(mutex_);
    return std::any_of(config.outputs.begin(), config.outputs.end(), [&](const OutputNode& output) {
        return locks_.contains(PortOutputView{port, output.id});
    });
}

}  // namespace velkora::manager::engine
