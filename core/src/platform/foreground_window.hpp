#pragma once
// The window that has the focus on the X11 desktop, as the window manager announces it on the
// root window (_NET_ACTIVE_WINDOW), with the process that owns it (_NET_WM_PID) and its title
// (_NET_WM_NAME, else WM_NAME). A watch reports every change of the focused window and every
// title change of the window it last reported or looked up as focused.
//
// A watch is used by one thread; `next_event` blocks that thread until something happens.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace velkora::platform {

// 0 stands for no window.
using WindowId = std::uint64_t;

class ForegroundWindowWatch {
public:
    enum class Change { foreground, title };
    struct Event {
        Change change = Change::foreground;
        WindowId window = 0;
    };

    // Connects to the display that DISPLAY names and listens on its root window. The error
    // says why not (no display, a display that cannot be opened).
    static std::expected<std::unique_ptr<ForegroundWindowWatch>, std::string> open();
    ~ForegroundWindowWatch();
    ForegroundWindowWatch(const ForegroundWindowWatch&) = delete;
    ForegroundWindowWatch& operator=(const ForegroundWindowWatch&) = delete;

    // The focused window now; its title changes are followed from here on.
    WindowId foreground_window();
    // The owner's process id; none for no window, a window gone or one that does not say.
    std::optional<std::uint32_t> window_pid(WindowId window);
    // The title as UTF-8, at most 8 KiB (a longer one is cut at a character); none for no
    // window, no title, or a title that is not well-formed in its encoding.
    std::optional<std::string> window_title(WindowId window);

    // The next change; none once `stop` was requested. The error tells that the connection to
    // the display is lost; the watch is of no further use then.
    std::expected<std::optional<Event>, std::string> next_event(std::stop_token stop);

private:
    struct State;
    explicit ForegroundWindowWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
