#pragma once
// LED edit previews: while the user edits an output's layout, the interface shows raw colours on
// the real LEDs. A preview takes one output of one device away from the effects, switches the
// controller to the preview LED count and shows exactly the colours sent (black elsewhere); the
// output's own LED count is put back when the preview ends, or when no keep-alive came for
// 5 seconds (the device's runner expires it).
//
// One store per manager, shared with every device runner. The session map and the listener slot
// have locks of their own: the runner's per-frame reads take the read lock, changes the write
// lock. The listener hears of a port when a session gets its first frame and when sessions end
// or expire, after the map's lock has been released, on the calling thread. `needs_runner` is the
// store's entry in the manager's runner demand list.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_dto.hpp"
#include "api/layout.hpp"
#include "manager/engine/port_output_map.hpp"
#include "manager/runner_demand.hpp"
#include "util/clock.hpp"

namespace velkora::manager {
struct DeviceManager;
}

namespace velkora::manager::engine {

inline constexpr std::uint64_t kMaxPreviewLeds = 65536;
inline constexpr std::chrono::seconds kPreviewExpiry{5};

struct EditPreviewFrame {
    std::vector<api::Color> colors;
    std::uint64_t led_count = 0;  // the preview LED count when the frame was stored
    std::uint64_t offset = 0;     // LED of the first colour
};

struct EditPreviewSession {
    std::string session_id;
    std::string output_id;
    std::optional<EditPreviewFrame> frame;  // none until the first update
    Instant last_touch{};
    std::uint64_t restore_led_count = 0;  // put back on the controller at the end
    std::uint64_t preview_led_count = 0;  // at most kMaxPreviewLeds
};

class EditPreviewStore final : public RunnerDemandSource {
public:
    // `clock` stamps begins, updates and keep-alives.
    explicit EditPreviewStore(util::Clock clock = util::steady_clock());

    // The same session id again: refreshes it and answers a copy of it. Otherwise stores a new
    // session without a frame in place of any other one of the output (taking over that one's
    // restore count) and answers the replaced session, if any.
    std::optional<EditPreviewSession> begin_edit_preview_session(std::string_view port, std::string_view output_id,
                                                                 std::string_view session_id,
                                                                 std::uint64_t restore_led_count,
                                                                 std::uint64_t preview_led_count);
    std::expected<EditPreviewFrame, std::string> update_edit_preview_session(std::string_view port,
                                                                            std::string_view output_id,
                                                                            std::string_view session_id,
                                                                            std::uint64_t offset,
                                                                            std::vector<api::Color> colors);
    std::expected<void, std::string> keepalive_edit_preview_session(std::string_view port, std::string_view output_id,
                                                                    std::string_view session_id);
    std::expected<EditPreviewSession, std::string> end_edit_preview_session(std::string_view port,
                                                                           std::string_view output_id,
                                                                           std::string_view session_id);

    // A copy of the output's frame, for the runner.
    std::optional<EditPreviewFrame> edit_preview_frame(std::string_view port, std::string_view output_id) const;
    // Removes and answers the sessions of the port untouched for 5 or more whole seconds.
    std::vector<EditPreviewSession> take_expired_edit_previews(std::string_view port, Instant now);
    // The count a running preview of the output restores; nothing without one.
    void set_edit_preview_restore_count(std::string_view port, std::string_view output_id, std::uint64_t count);

    void install_edit_preview_listener(PortsListener listener) { listener_.install(std::move(listener)); }

    // Some session of the port holds a frame.
    bool needs_runner(std::string_view port, const DeviceEffectConfig& config) const override;

private:
    // The session of (port, output) with this id, or the error text.
    template <class Map>
    static auto session_of(Map& sessions, std::string_view port, std::string_view output_id,
                           std::string_view session_id) -> std::expected<decltype(&sessions.begin()->second), std::string>;

    util::Clock clock_;
    mutable std::shared_mutex mutex_;
    PortOutputMap<EditPreviewSession> sessions_;
    ListenerSlot listener_;
};

// What an output shows for a preview frame, written into `rgb` (black, three bytes per LED): the
// colours from the frame's offset on, as many as fit.
void write_preview_colors(const EditPreviewFrame& frame, std::span<std::uint8_t> rgb);

// The preview LED count of an output: the largest allowed total when there is a list, else the
// maximum total (none: the current count), never below the current count, at most 65536.
std::uint64_t preview_led_count(const api::OutputCapabilities& capabilities, std::uint64_t leds_count);

// The manager operations behind the WebSocket methods of the same names.
std::expected<void, std::string> begin_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                        std::string_view output_id, std::string_view session_id);
std::expected<void, std::string> update_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                         std::string_view output_id, std::string_view session_id,
                                                         std::uint64_t offset, std::vector<api::Color> colors);
std::expected<void, std::string> keepalive_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                            std::string_view output_id, std::string_view session_id);
std::expected<void, std::string> end_led_edit_preview(DeviceManager& manager, std::string_view port,
                                                      std::string_view output_id, std::string_view session_id);

}  // namespace velkora::manager::engine
