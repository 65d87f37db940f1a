#pragma once
// The power level of the displays of the X server named by $DISPLAY (DPMS).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velkora::platform {

enum class DpmsLevel : std::uint8_t { on, standby, suspend, off };

struct DpmsReading {
    bool capable = false;  // the server can power its displays down
    bool enabled = false;  // power saving is switched on (off: the displays stay on)
    DpmsLevel level = DpmsLevel::on;
};

class DisplayPowerReader {
public:
    static std::expected<std::unique_ptr<DisplayPowerReader>, std::string> open();
    ~DisplayPowerReader();
    DisplayPowerReader(const DisplayPowerReader&) = delete;
    DisplayPowerReader& operator=(const DisplayPowerReader&) = delete;

    // Fails when the server went away.
    std::expected<DpmsReading, std::string> read();

private:
    struct Impl;
    explicit DisplayPowerReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkora::platform
