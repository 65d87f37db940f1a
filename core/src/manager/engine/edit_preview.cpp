/*
 * Keeps the LED edit preview sessions, one per port and output, and changes the output's LED count
 * around them. A begin looks up the output, stores a session with the count to put back, raises
 * the controller's count and stores an empty first frame; updates replace that frame, and an end
 * removes the session and restores the count. The store has its own mutex and calls its listener
 * after releasing it. The functions taking a DeviceManager lock the device table first, then a
 * settings tree, and change LED counts with neither held.
 */
#include "manager/engine/edit_preview.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "manager/device_manager.hpp"
#include "manager/engine/color_mapping.hpp"

namespace velkora::manager::engine {
namespace {

constexpr std::string_view kSessionNotFound = "LED edit preview session not found";
constexpr std::string_view kSessionMismatch = "LED edit preview session id mismatch";

// Stored maxima at or above the signed 64-bit maximum mean "no maximum": some writers store that
// value instead of the unsigned one.
constexpr std::uint64_t kNoMaximumFrom = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// An empty clock is replaced by the steady clock, so clock_ can be called without a check.
EditPreviewStore::EditPreviewStore(util::Clock clock) : clock_(clock ? std::move(clock) : util::steady_clock()) {}

// The caller must hold mutex_ and use the returned pointer only while it does, since it points
// into the map. The id check keeps the holder of a replaced session from changing the one that
// took its place.
template <class Map>
auto EditPreviewStore::session_of(Map& sessions, std::string_view port, std::string_view output_id,
                                  std::string_view session_id)
    -> std::expected<decltype(&sessions.begin()->second), std::string> {
    auto it = sessions.find(PortOutputView{port, output_id});
    if (it == sessions.end()) return std::unexpected(std::string(kSessionNotFound));
    if (it->second.session_id != session_id) return std::unexpected(std::string(kSessionMismatch));
    return &it->second;
}

// Returns nothing for a new session, the session itself when the same id begins again, and the
// replaced session when another id takes over. The caller tells the last two apart by session_id.
std::optional<EditPreviewSession> EditPreviewStore::begin_edit_preview_session(std::string_view port,
                                                                               std::string_view output_id,
                                                                               std::string_view session_id,
                                                                               std::uint64_t restore_led_count,
                                                                               std::uint64_t preview_count) {
    const Instant now = clock_();
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(PortOutputView{port, output_id});
    if (it != sessions_.end() && it->second.session_id == session_id) {
        // The counts passed in are ignored here: the output may already run at the preview count,
        // which must not become the count to restore.
        it->second.last_touch = now;
        return it->second;
    }
    EditPreviewSession fresh{std::string(session_id), std::string(output_id), std::nullopt,
                             now,                     restore_led_count,      preview_count};
    if (it == sessions_.end()) {
        sessions_.emplace(PortOutputKey{std::string(port), std::string(output_id)}, std::move(fresh));
        return std::nullopt;
    }
    // The count passed in may be the older session's preview count. If the output had 30 LEDs and
    // session A raised it to 120, session B arrives with 120 but must inherit 30, or the original
    // count would be lost.
    fresh.restore_led_count = it->second.restore_led_count;
    return std::exchange(it->second, std::move(fresh));
}

std::expected<EditPreviewFrame, std::string> EditPreviewStore::update_edit_preview_session(
    std::string_view port, std::string_view output_id, std::string_view session_id, std::uint64_t offset,
    std::vector<api::Color> colors) {
    const Instant now = clock_();
    EditPreviewFrame stored;
    bool first_frame = false;
    {
        std::unique_lock lock(mutex_);
        auto session = session_of(sessions_, port, output_id, session_id);
        if (!session) return std::unexpected(std::move(session.error()));
        auto& s = **session;
        // An offset equal to the count is allowed, but then only an empty list of colours passes
        // the next check. This test also keeps the subtraction there from wrapping: with 120 LEDs
        // and offset 100, 20 colours fit and 21 are refused.
        if (offset > s.preview_led_count)
            return std::unexpected(std::string("LED edit preview offset exceeds preview range"));
        if (colors.size() > s.preview_led_count - offset)
            return std::unexpected(std::string("LED edit preview colors exceed preview range"));
        first_frame = !s.frame.has_value();
        s.frame = EditPreviewFrame{std::move(colors), s.preview_led_count, offset};
        s.last_touch = now;
        // Copied under the lock, because another thread may replace the frame or end the session
        // as soon as it is released.
        stored = *s.frame;
    }
    // Only the first frame changes what needs_runner answers, so later frames are not announced.
    // The call is made outside the lock because a listener that asks needs_runner would lock
    // mutex_ again.
    if (first_frame) listener_.notify({std::string(port)});
    return stored;
}

std::expected<void, std::string> EditPreviewStore::keepalive_edit_preview_session(std::string_view port,
                                                                                  std::string_view output_id,
                                                                                  std::string_view session_id) {
    // A keepalive resets the age that take_expired_edit_previews measures, and works for a session
    // without a frame too.
    const Instant now = clock_();
    std::unique_lock lock(mutex_);
    auto session = session_of(sessions_, port, output_id, session_id);
    if (!session) return std::unexpected(std::move(session.error()));
    (*session)->last_touch = now;
    return {};
}

std::expected<EditPreviewSession, std::string> EditPreviewStore::end_edit_preview_session(std::string_view port,
                                                                                         std::string_view output_id,
                                                                                         std::string_view session_id) {
    EditPreviewSession removed;
    {
        std::unique_lock lock(mutex_);
        auto session = session_of(sessions_, port, output_id, session_id);
        if (!session) return std::unexpected(std::move(session.error()));
        // session_of found this entry under the same lock, so the find cannot miss. Extracting the
        // node lets the session be moved out whole, with the restore count that the caller needs.
        auto node = sessions_.extract(sessions_.find(PortOutputView{port, output_id}));
        removed = std::move(node.mapped());
    }
    listener_.notify({std::string(port)});
    return removed;
}

// Gives a copy, and nothing both when there is no session and when the session has no frame yet.
std::optional<EditPreviewFrame> EditPreviewStore::edit_preview_frame(std::string_view port,
                                                                     std::string_view output_id) const {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(PortOutputView{port, output_id});
    if (it == sessions_.end()) return std::nullopt;
    return it->second.frame;
}

std::vector<EditPreviewSession> EditPreviewStore::take_expired_edit_previews(std::string_view port, Instant now) {
    std::vector<EditPreviewSession> expired;
    {
        std::unique_lock lock(mutex_);
        // Sessions of one port are neighbours in the map, so the scan starts at the port's first
        // key and stops at the first key of another port.
        for (auto it = sessions_.lower_bound(PortOutputView{port, {}});
             it != sessions_.end() && it->first.port == port;) {
            // last_touch can be later than now, since the times are read before the lock is taken;
            // such a session counts as age zero.
            const auto age = now > it->second.last_touch ? now - it->second.last_touch : Instant::duration::zero();
            // The age is cut to whole seconds, so 9.9 seconds count as 9.
            if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kPreviewExpiry) {
                expired.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!expired.empty()) listener_.notify({std::string(port)});
    // Only the store is cleaned up here. The LED counts are still to be restored, from the
    // restore_led_count of each returned session.
    return expired;
}

void EditPreviewStore::set_edit_preview_restore_count(std::string_view port, std::string_view output_id,
                                                      std::uint64_t count) {
    // Does nothing without a session. It takes no session id and does not count as a touch, so the
    // expiry runs on.
    std::unique_lock lock(mutex_);
    if (auto it = sessions_.find(PortOutputView{port, output_id}); it != sessions_.end())
        it->second.restore_led_count = count;
}

// A session without a frame does not count: its begin has not finished. The settings tree plays no
// part in the answer.
bool EditPreviewStore::needs_runner(std::string_view port, const DeviceEffectConfig&) const {
    std::shared_lock lock(mutex_);
    return any_of_port(sessions_, port, [](const auto&, const EditPreviewSession& s) { return s.frame.has_value(); });
}

void write_preview_colors(const EditPreviewFrame& frame, std::span<std::uint8_t> rgb) {
    const std::uint64_t leds = rgb.size() / 3;
    if (frame.offset >= leds) return;
    // LEDs outside the frame's colours keep what rgb already holds. With 10 LEDs, offset 8 and 5
    // colours, only the first 2 colours are written.
    const std::uint64_t n = std::min<std::uint64_t>(leds - frame.offset, frame.colors.size());
    std::uint8_t* led = rgb.data() + frame.offset * 3;
    for (std::uint64_t k = 0; k < n; ++k, led += 3) {
        led[0] = frame.colors[k].r;
        led[1] = frame.colors[k].g;
        led[2] = frame.colors[k].b;
    }
}

// A list of allowed totals wins over the maximum, and the output's current count is the lower
// bound: totals of 30, 60 and 120 give 120, while a maximum of 40 on an output with 60 LEDs gives
// 60. The cap comes last, so it holds even when the current count is above it.
std::uint64_t preview_led_count(const api::OutputCapabilities& capabilities, std::uint64_t leds_count) {
    std::uint64_t largest = leds_count;
    if (capabilities.allowed_total_leds && !capabilities.allowed_total_leds->empty())
        largest = *std::max_element(capabilities.allowed_total_leds->begin(), capabilities.allowed_total_leds->end());
    else if (capabilities.max_total_leds < kNoMaximumFrom)
        largest = capabilities.max_total_leds;
    return std::min(std::max(largest, leds_count), kMaxPreviewLeds);
}

namespace {

// Taken out of the table as copies, so that a begin can go on after the table's lock is released.
struct PreviewTarget {
    SharedController controller;
    std::uint64_t restore_led_count = 0;
    std::uint64_t preview_led_count = 0;
};

// Steps 1 to 4 of a begin: the output's preview count from its node, its current count from the
// controller; the device table's lock is held throughout.
std::expected<PreviewTarget, std::string> preview_target(DeviceManager& manager, std::string_view port,
                                                         std::string_view output_id) {
    std::lock_guard table_lock(manager.table.mutex);
    auto it = manager.table.devices.find(std::string(port));
    if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
    const auto& device = it->second;
    PreviewTarget target;
    {
        std::lock_guard tree_lock(device.effect_config->mutex);
        const auto* output = device.effect_config->config.find_output(output_id);
        if (!output) return std::unexpected(fmt::format("Output '{}' not found", output_id));
        if (!output->capabilities.editable) return std::unexpected(fmt::format("Output '{}' is not editable", output_id));
        target.preview_led_count = preview_led_count(output->capabilities, output->leds_count);
    }
    target.controller = active_controller(device).controller;
    // The count to restore is what the controller reports now, not the tree's leds_count. The
    // result has two layers: the outer one fails when the controller cannot be asked, the inner
    // one is empty when it has no such output.
    auto current = target.controller->with([&](Controller& c) -> std::optional<std::uint64_t> {
        for (const auto& descriptor : c.outputs())
            if (descriptor.id == output_id) return descriptor.leds_count;
        return std::nullopt;
    });
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(fmt::format("Output '{}' not found", output_id));
    target.restore_led_count = **current;
    return target;
}

}  // namespace

std::expected<void, std::string> begin_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                        std::string_view output_id, std::string_view session_id) {
    auto target = preview_target(manager, port, output_id);
    if (!target) return std::unexpected(std::move(target.error()));
    auto& store = *manager.edit_previews;
    // The session is stored before the controller is touched, so the count to restore is on record
    // whatever fails later.
    const auto previous = store.begin_edit_preview_session(port, output_id, session_id, target->restore_led_count,
                                                           target->preview_led_count);
    // A repeated begin only refreshes its session, unless the session has no frame yet: then the
    // first begin failed half-way, and this one finishes it.
    const bool repeated = previous && previous->session_id == session_id;
    if (repeated && previous->frame) return {};

    // A failure from here on leaves the session stored without a frame: it holds the count that
    // the output had before the first session, which its end or a later session puts back.
    if (previous && !repeated) {
        // The replaced session's count is put back first, without a black frame because the new
        // preview count follows at once.
        if (auto restored = apply_output_led_count(target->controller, output_id, previous->restore_led_count, false);
            !restored)
            return restored;
    }
    const std::string id(output_id);
    if (auto set = target->controller->with(
            [&](Controller& c) { return c.set_output_led_count(id, target->preview_led_count); });
        !set)
        return set;
    // An empty frame at offset 0 passes both range checks. It marks the begin as complete and, as
    // the first frame, notifies the listener, which is why it comes after the count change.
    if (auto shown = store.update_edit_preview_session(port, output_id, session_id, 0, {}); !shown)
        return std::unexpected(std::move(shown.error()));
    return {};
}

std::expected<void, std::string> update_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                         std::string_view output_id, std::string_view session_id,
                                                         std::uint64_t offset, std::vector<api::Color> colors) {
    // Only the store changes here; the colours reach the output when a reader of
    // edit_preview_frame draws them.
    auto stored = manager.edit_previews->update_edit_preview_session(port, output_id, session_id, offset,
                                                                     std::move(colors));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
}

std::expected<void, std::string> keepalive_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                            std::string_view output_id, std::string_view session_id) {
    return manager.edit_previews->keepalive_edit_preview_session(port, output_id, session_id);
}

std::expected<void, std::string> end_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                      std::string_view output_id, std::string_view session_id) {
    // Removed first, so that the session no longer counts when needs_runner is asked below. It
    // stays removed even if the device is gone and an error is returned.
    auto removed = manager.edit_previews->end_edit_preview_session(port, output_id, session_id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    SharedController controller;
    bool still_needed = false;
    {
        std::lock_guard table_lock(manager.table.mutex);
        auto it = manager.table.devices.find(std::string(port));
        if (it == manager.table.devices.end()) return std::unexpected(std::string("Device not found"));
        controller = active_controller(it->second).controller;
        // Taken after the table's lock, the same order as in preview_target; the demand sources
        // read the tree under both.
        std::lock_guard tree_lock(it->second.effect_config->mutex);
        const auto& tree = it->second.effect_config->config;
        still_needed = std::any_of(manager.demand_sources.begin(), manager.demand_sources.end(),
                                   [&](const auto& source) { return source->needs_runner(port, tree); });
    }
    // Both locks are released by now. The black frame is sent only when no demand source needs the
    // runner; otherwise it would blank an output that is still being drawn.
    return apply_output_led_count(controller, output_id, removed->restore_led_count, !still_needed);
}

}  // namespace velkora::manager::engine
