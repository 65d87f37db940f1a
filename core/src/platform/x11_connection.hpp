#pragma once
// A connection to the X server of $DISPLAY that survives the loss of its server: from then on
// every request on it fails at once and it reports itself lost (not for use outside platform/).

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <X11/Xlib.h>

namespace velkora::platform {

// The value of $DISPLAY: the name of the display that connections go to; empty when unset.
std::string x11_display_name();

class X11Connection {
public:
    // Connects to $DISPLAY; the error is a text for the user.
    static std::expected<X11Connection, std::string> open();

    X11Connection(X11Connection&& other) noexcept
        : display_(std::exchange(other.display_, nullptr)), state_(std::move(other.state_)), name_(std::move(other.name_)) {}
    X11Connection& operator=(X11Connection&& other) noexcept {
        std::swap(display_, other.display_);
        std::swap(state_, other.state_);
        std::swap(name_, other.name_);
        return *this;
    }
    ~X11Connection();

    Display* get() const { return display_; }
    // The display's name as $DISPLAY gave it.
    const std::string& name() const { return name_; }
    Window root() const { return DefaultRootWindow(display_); }
    // True once the server went away; `lost_errno` is the error the connection failed with.
    bool lost() const { return state_->lost; }
    int lost_errno() const { return state_->error; }

private:
    struct LossState {
        bool lost = false;
        int error = 0;
    };
    X11Connection(Display* display, std::unique_ptr<LossState> state, std::string name);

    Display* display_ = nullptr;
    std::unique_ptr<LossState> state_;
    std::string name_;
};

}  // namespace velkora::platform
