// Display power through the DPMS extension.

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/display_power_reader.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_error_trap.hpp"

namespace velkora::platform {

struct DisplayPowerReader::Impl {
    X11Connection connection;
};

DisplayPowerReader::DisplayPowerReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying a unique_ptr to Impl needs the complete type.
DisplayPowerReader::~DisplayPowerReader() = default;

std::expected<std::unique_ptr<DisplayPowerReader>, std::string> DisplayPowerReader::open() {
    auto connection = X11Connection::open();
    if (!connection) return std::unexpected(connection.error());
    return std::unique_ptr<DisplayPowerReader>(new DisplayPowerReader(std::make_unique<Impl>(std::move(*connection))));
}

// Asks the server afresh on each call. A display without DPMS is no error: the reading then keeps
// its default values.
std::expected<DpmsReading, std::string> DisplayPowerReader::read() {
    const X11Connection& c = impl_->connection;
    Display* display = c.get();
    auto lost = [&] { return std::unexpected(std::string("the connection to the X server was lost")); };
    if (c.lost()) return lost();
    DpmsReading reading;
    int event_base = 0;
    int error_base = 0;
    // Protocol errors of the queries below are recorded here rather than ending the program; the
    // trap lasts until the method returns.
    x11::ErrorTrap trap(display);
    if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display)) {
        reading.capable = true;
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (DPMSInfo(display, &level, &enabled)) {
            reading.enabled = enabled != False;
            switch (level) {
            case DPMSModeStandby: reading.level = DpmsLevel::standby; break;
            case DPMSModeSuspend: reading.level = DpmsLevel::suspend; break;
            case DPMSModeOff: reading.level = DpmsLevel::off; break;
            // Any level other than the three above counts as on.
            default: reading.level = DpmsLevel::on; break;
            }
        }
    }
    // Has to come before the result is used: on a broken connection the queries fail too, which
    // would otherwise look like a display without DPMS.
    if (c.lost()) return lost();
    if (auto error = trap.take()) return std::unexpected("DPMSInfo failed: " + x11::error_text(display, *error));
    return reading;
}

}  // namespace velkora::platform
