#pragma once
// The pixels and the monitors of the screen of the X server named by $DISPLAY.
//
// A `ScreenReader` owns one connection of its own and reads one rectangle of the root window per
// call, either through a shared-memory segment (MIT-SHM) or through plain GetImage requests over
// the socket. With change tracking it also reports what happened on the screen since the last
// look: damaged content (with its rectangles) and layout changes (screen size, monitors).
//
// Pixels come as 4 bytes per pixel in the order blue, green, red, unused; rows top to bottom.
// A reader is used by one thread at a time; different readers work in parallel.
//
// Every failure names the X11 call that failed and the display, and says in words what went
// wrong (the server's error, the system's error of a broken connection). When the server goes
// away every later call fails and the process runs on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velkora::platform {

struct ScreenArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 1;
    std::uint32_t height = 1;

    bool operator==(const ScreenArea&) const = default;
};

// One monitor of the screen: the server's name for it (may be empty) and its place on the root.
struct MonitorArea {
    std::string name;
    ScreenArea area;
};

// A rectangle of pixels relative to the area being read.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

struct ScreenReadError {
    enum class Kind : std::uint8_t {
        os,           // a call failed
        unsupported,  // the server lacks what the transport needs
        mismatch,     // the area no longer lies on the screen (it shrank or moved)
    };
    Kind kind = Kind::os;
    std::string call;     // the X11 call that failed ("XOpenDisplay", "XShmAttach", "XRRGetMonitors" …)
    std::string display;  // the display's name ($DISPLAY); empty when none is set
    std::string detail;   // what went wrong; for `unsupported` a whole sentence that names the display
};

// The active monitors in the server's order, on a connection opened for this call only; the
// whole root as one unnamed monitor when the server cannot list monitors.
std::expected<std::vector<MonitorArea>, ScreenReadError> list_monitors();

class ScreenReader {
public:
    enum class Transport : std::uint8_t { shared_memory, request };

    static std::expected<std::unique_ptr<ScreenReader>, ScreenReadError> open(Transport transport, bool track_changes);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // The name of the display it reads.
    const std::string& display_name() const;
    // As `list_monitors`, on this reader's connection.
    std::expected<std::vector<MonitorArea>, ScreenReadError> monitors();
    // The whole root window.
    std::expected<ScreenArea, ScreenReadError> root_area();

    // The rectangle that `read` reads; buffers are kept while the size stays.
    std::expected<void, ScreenReadError> set_area(ScreenArea area);

    struct Changes {
        // The area's pixels may have changed: always true without tracking; with tracking, true
        // exactly when `dirty` is not empty.
        bool content = true;
        bool layout = false;  // the screen's size or monitors changed
    };
    // What happened since the last call (the first call: since the reader was opened). `dirty`
    // receives the damaged rectangles clipped to the area; it stays empty without tracking.
    std::expected<Changes, ScreenReadError> take_changes(std::vector<PixelRect>& dirty);

    struct Pixels {
        const std::uint8_t* data = nullptr;
        std::size_t stride = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // The area's current pixels, valid until the next `read` or `set_area`.
    std::expected<Pixels, ScreenReadError> read();

private:
    struct Impl;
    explicit ScreenReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkora::platform
