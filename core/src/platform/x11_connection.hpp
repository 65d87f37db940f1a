#pragma once
// Pieces shared by the X11 back-ends of this layer (not for use outside platform/).
//
// Xlib's default handlers end the process: on a protocol error of any request, and when the
// server goes away. The core must run on in both cases, so
//   - one process-wide error handler is installed on first use; it records the first error of
//     each display that an `X11ErrorTrap` is watching and ignores every other error;
//   - the process-wide handler of a lost connection returns, and every `X11Connection` replaces
//     the exit that would follow by a flag: from then on every request on it fails at once and
//     the connection reports itself lost (other connections still end the process); a server
//     that goes away while `open` connects makes `open` fail.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>

namespace velkora::platform {

class X11Connection {
public:
    // Connects to $DISPLAY; the error is a text for the user.
    static std::expected<X11Connection, std::string> open();

    X11Connection(X11Connection&& other) noexcept
        : display_(std::exchange(other.display_, nullptr)), state_(std::move(other.state_)) {}
    X11Connection& operator=(X11Connection&& other) noexcept {
        std::swap(display_, other.display_);
        std::swap(state_, other.state_);
        return *this;
    }
    ~X11Connection();

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    // True once the server went away; `lost_errno` is the error the connection failed with.
    bool lost() const { return state_->lost; }
    int lost_errno() const { return state_->error; }

private:
    struct LossState {
        bool lost = false;
        int error = 0;
    };
    X11Connection(Display* display, std::unique_ptr<LossState> state);

    Display* display_ = nullptr;
    std::unique_ptr<LossState> state_;
};

// Records the first protocol error of one display while it lives. Traps of different displays
// work independently; one display has at most one trap at a time.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // The first error recorded since the trap was set or last taken.
    std::optional<XErrorEvent> take();

private:
    Display* display_;
};

// The server's text for an error code.
std::string x11_error_text(Display* display, int error_code);

}  // namespace velkora::platform
