/*
 * Reads the X server's monitors through ScreenReader and scales their pixels into frames that fit
 * the capture budget. The back-end picks one of three capturers by method; each opens its own
 * reader, finds its monitor and calls aim, which sizes the frame before the first grab. A grab
 * asks the settings whether a frame is due, takes the pending changes where the method tracks
 * them, reads, scales into buffer_ and notes the time. When nothing is due or nothing changed, the
 * retained frame is returned again. Capturers hold the settings by reference, so the settings must
 * outlive them.
 */
#include "resource/screen/x11_capture.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "logging/log_line.hpp"
#include "platform/screen_reader.hpp"
#include "resource/screen/capture_settings.hpp"
#include "resource/screen/image_scale.hpp"
#include "util/text.hpp"

namespace velkora::resource::screen {

namespace {

using platform::ScreenReader;
using platform::ScreenReadError;

// A mismatch (the area left the screen) is an OS error here: the capturers that must start over
// then say so themselves (`layout_changed`).
ScreenCaptureError from_read_error(const ScreenReadError& e) {
    if (e.kind == ScreenReadError::Kind::unsupported) return ScreenCaptureError::unsupported(e.detail);
    return ScreenCaptureError::os(e.call, e.display, e.detail);
}

ScreenCaptureError no_monitor(const ScreenReader& reader, std::uint64_t index) {
    return ScreenCaptureError::invalid_state(
        fmt::format("No monitor at screen index {} on display {}", index, reader.display_name()));
}

// The monitors moved or changed size: the capturer is made again for the new layout.
ScreenCaptureError layout_changed(const ScreenReader& reader) {
    return ScreenCaptureError::invalid_state(fmt::format("The monitors of display {} changed", reader.display_name()));
}

// The monitor at `index`; none when there is no such monitor.
std::expected<std::optional<platform::ScreenArea>, ScreenCaptureError> monitor_area(ScreenReader& reader,
                                                                                    std::uint64_t index) {
    // There are three outcomes: an error when the monitors cannot be listed, an empty optional
    // when the index is past the end (index 2 with two monitors), or the area. Callers test both
    // levels, because gdi treats the first two alike and the others report them differently.
    auto monitors = reader.monitors();
    if (!monitors) return std::unexpected(from_read_error(monitors.error()));
    if (index >= monitors->size()) return std::optional<platform::ScreenArea>();
    return std::optional((*monitors)[index].area);
}

// Opens a reader and turns its error into a capture error. track_changes is true for the two
// methods that call take_changes, and false for gdi, which does not.
std::expected<std::unique_ptr<ScreenReader>, ScreenCaptureError> open_reader(ScreenReader::Transport transport,
                                                                             bool track_changes) {
    auto reader = ScreenReader::open(transport, track_changes);
    if (!reader) return std::unexpected(from_read_error(reader.error()));
    return std::move(*reader);
}

// Wraps the pixels without copying them, so the view is good only as long as the reader's data;
// the callers use it up inside one scaling call.
ImageView view_of(const ScreenReader::Pixels& p) { return {p.data, p.stride, p.width, p.height}; }

// What the three capturers share: the settings, the reader and the retained frame.
class X11Capturer : public ScreenCapturer {
protected:
    X11Capturer(const CaptureSettings& settings, std::unique_ptr<ScreenReader> reader)
        : settings_(settings), reader_(std::move(reader)) {}

    CapturedFrame frame() const {
        // The row length is widened to 64 bits before the multiplication, so a large width cannot
        // overflow. Rows in buffer_ are packed, four bytes to a pixel.
        return {buffer_, dirty_rects_, std::uint64_t{width_} * 4, width_, height_, source_width_, source_height_};
    }
    // Sets the capture rectangle and the frame size that fits it into the budget.
    std::expected<void, ScreenCaptureError> aim(platform::ScreenArea area) {
        if (auto set = reader_->set_area(area); !set) return std::unexpected(from_read_error(set.error()));
        // A monitor of zero width or height counts as 1, so the fit gets no empty source.
        source_width_ = std::max(area.width, 1u);
        source_height_ = std::max(area.height, 1u);
        std::tie(width_, height_) = settings_.fit(source_width_, source_height_);
        // Resizing does not clear or rescale what the buffer held, so its pixels match the new
        // size only after the next read. A 640 by 360 frame takes 640 * 360 * 4 = 921600 bytes.
        buffer_.resize(std::size_t{width_} * height_ * 4);
        return {};
    }

    const CaptureSettings& settings_;
    std::unique_ptr<ScreenReader> reader_;
    std::vector<std::uint8_t> buffer_;
    std::vector<DirtyRect> dirty_rects_;
    // Empty until a read has succeeded; frame_due measures the frame interval from it.
    std::optional<util::SteadyTime> last_grab_;
    std::uint32_t width_ = 1;
    std::uint32_t height_ = 1;
    std::uint32_t source_width_ = 1;
    std::uint32_t source_height_ = 1;
    // False until a read has filled buffer_. While it is false, a grab that is due reads even if
    // the screen reported no change.
    bool has_frame_ = false;
};

// Tracks damage and rescales only the damaged blocks where it can. It gives up with an error when
// the layout changes, because its area is set once, in create.
class DxgiCapturer final : public X11Capturer {
public:
    static std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create(std::uint64_t index,
                                                                                     const CaptureSettings& settings) {
        auto reader = open_reader(ScreenReader::Transport::shared_memory, true);
        if (!reader) return std::unexpected(reader.error());
        auto area = monitor_area(**reader, index);
        if (!area) return std::unexpected(area.error());
        // This must come before the reader is moved into the capturer, because the message asks
        // the reader for its display name.
        if (!*area) return std::unexpected(no_monitor(**reader, index));
        // The inherited constructor keeps its protected access, which std::make_unique could not
        // reach, hence the plain new.
        std::unique_ptr<DxgiCapturer> capturer(new DxgiCapturer(settings, std::move(*reader)));
        if (auto aimed = capturer->aim(**area); !aimed) return std::unexpected(aimed.error());
        return capturer;
    }

    std::expected<CapturedFrame, ScreenCaptureError> grab() override {
        if (!settings_.frame_due(last_grab_, has_frame_)) return frame();
        // The time is taken before the read, so the interval runs from start to start and a slow
        // read does not lower the frame rate further.
        const util::SteadyTime now = settings_.now();
        // Changes are taken before the pixels are read. Damage that arrives in between is then
        // reported again next time; in the other order it could be taken without ever having been
        // read.
        auto changes = reader_->take_changes(pending_dirty_);
        if (!changes) return std::unexpected(from_read_error(changes.error()));
        if (changes->layout) return std::unexpected(layout_changed(*reader_));
        if (has_frame_ && !changes->content) {
            // Nothing new on the screen: the retained frame, and the next poll looks again.
            dirty_rects_.clear();
            return frame();
        }
        auto pixels = reader_->read();
        if (!pixels) {
            // The damage taken for this read is gone: the next read scales the whole screen.
            whole_next_ = true;
            if (pixels.error().kind == ScreenReadError::Kind::mismatch) return std::unexpected(layout_changed(*reader_));
            return std::unexpected(from_read_error(pixels.error()));
        }
        // With damage reports only the blocks that changed are scaled again.
        if (has_frame_ && !whole_next_ && !pending_dirty_.empty())
            box_downscale_dirty(view_of(*pixels), width_, height_, pending_dirty_, buffer_, scratch_);
        else
            box_downscale(view_of(*pixels), width_, height_, buffer_, scratch_);
        whole_next_ = false;
        // The rectangles of this read become the reported ones, and the old vector is kept as
        // storage for the next round.
        dirty_rects_.swap(pending_dirty_);
        has_frame_ = true;
        // Set only after a successful read, so neither an unchanged screen nor a failed read
        // delays the next look.
        last_grab_ = now;
        return frame();
    }

private:
    using X11Capturer::X11Capturer;
    std::vector<DirtyRect> pending_dirty_;
    std::vector<std::uint8_t> scratch_;
    bool whole_next_ = false;
};

class GdiCapturer final : public X11Capturer {
public:
    static std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create(std::uint64_t index,
                                                                                     const CaptureSettings& settings) {
        auto reader = open_reader(ScreenReader::Transport::request, false);
        if (!reader) return std::unexpected(reader.error());
        // A display that cannot be found (also when the monitors cannot be listed) means the
        // whole screen.
        std::optional<platform::ScreenArea> area;
        // The error is dropped on purpose here: a failed listing and an unknown index both leave
        // area empty and lead to the root window.
        if (auto monitor = monitor_area(**reader, index)) area = *monitor;
        if (!area) {
            auto root = (*reader)->root_area();
            if (!root) return std::unexpected(from_read_error(root.error()));
            area = *root;
        }
        std::unique_ptr<GdiCapturer> capturer(new GdiCapturer(settings, std::move(*reader)));
        if (auto aimed = capturer->aim(*area); !aimed) return std::unexpected(aimed.error());
        return capturer;
    }

    std::expected<CapturedFrame, ScreenCaptureError> grab() override {
        if (!settings_.frame_due(last_grab_, has_frame_)) return frame();
        // No change tracking here, so each grab that is due reads and rescales the whole area, and
        // the dirty rectangles stay empty.
        const util::SteadyTime now = settings_.now();
        auto pixels = reader_->read();
        if (!pixels) return std::unexpected(from_read_error(pixels.error()));
        nearest_resample(view_of(*pixels), width_, height_, buffer_.data());
        has_frame_ = true;
        last_grab_ = now;
        return frame();
    }

private:
    using X11Capturer::X11Capturer;
};

// Unlike the dxgi capturer it survives a layout change: it looks its monitor up again by index and
// aims at the new place or size.
class GraphicsCapturer final : public X11Capturer {
public:
    static std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create(std::uint64_t index,
                                                                                     const CaptureSettings& settings) {
        auto reader = open_reader(ScreenReader::Transport::shared_memory, true);
        if (!reader) return std::unexpected(reader.error());
        std::unique_ptr<GraphicsCapturer> capturer(new GraphicsCapturer(settings, std::move(*reader), index));
        // Called on the finished object because it needs index_ and the reader; with area_ still
        // empty, this first call always aims.
        if (auto found = capturer->follow_monitor(); !found) return std::unexpected(found.error());
        return capturer;
    }

    std::expected<CapturedFrame, ScreenCaptureError> grab() override {
        if (!settings_.frame_due(last_grab_, has_frame_)) return frame();
        const util::SteadyTime now = settings_.now();
        auto changes = reader_->take_changes(unused_dirty_);
        if (!changes) return std::unexpected(from_read_error(changes.error()));
        // The lookup comes before the read, so that the read uses the new area and the buffer
        // already has its new size.
        if (changes->layout || relocate_) {
            if (auto found = follow_monitor(); !found) return std::unexpected(found.error());
        }
        if (has_frame_ && !changes->content && !changes->layout) return frame();
        auto pixels = reader_->read();
        if (!pixels) {
            // The monitor moved or shrank after the layout was looked at: look again next time.
            relocate_ = pixels.error().kind == ScreenReadError::Kind::mismatch;
            return std::unexpected(from_read_error(pixels.error()));
        }
        // When the budget does not shrink the frame, the rows are copied as they are. They go one
        // by one because the source stride may be longer than width * 4, while buffer_ has no
        // padding.
        if (width_ == pixels->width && height_ == pixels->height) {
            for (std::uint32_t y = 0; y < height_; ++y)
                std::memcpy(buffer_.data() + std::size_t{y} * width_ * 4, pixels->data + y * pixels->stride,
                            std::size_t{width_} * 4);
        } else {
            nearest_resample(view_of(*pixels), width_, height_, buffer_.data());
        }
        has_frame_ = true;
        last_grab_ = now;
        return frame();
    }

private:
    GraphicsCapturer(const CaptureSettings& settings, std::unique_ptr<ScreenReader> reader, std::uint64_t index)
        : X11Capturer(settings, std::move(reader)), index_(index) {}

    // Finds the monitor again and aims at it when its place or size changed.
    std::expected<void, ScreenCaptureError> follow_monitor() {
        auto area = monitor_area(*reader_, index_);
        if (!area) return std::unexpected(area.error());
        if (!*area) return std::unexpected(no_monitor(*reader_, index_));
        relocate_ = false;
        // An unchanged area needs no new aim, so the buffer and its frame stay as they are.
        if (area_ && *area_ == **area) return {};
        if (auto aimed = aim(**area); !aimed) return std::unexpected(aimed.error());
        // Stored only once aim has succeeded; after a failure the old value remains, and the next
        // lookup does not take the new area for one already set.
        area_ = **area;
        return {};
    }

    std::uint64_t index_;
    std::optional<platform::ScreenArea> area_;
    std::vector<DirtyRect> unused_dirty_;  // this method reports no dirty rectangles
    // Set when a read no longer fits the screen, and cleared once the monitor has been found
    // again.
    bool relocate_ = false;
};

class X11CaptureBackend final : public CaptureBackend {
public:
    std::expected<std::vector<DisplayInfo>, ScreenCaptureError> enumerate_displays() override {
        auto monitors = platform::list_monitors();
        if (!monitors) return std::unexpected(from_read_error(monitors.error()));
        std::vector<DisplayInfo> displays;
        displays.reserve(monitors->size());
        for (std::size_t i = 0; i < monitors->size(); ++i) {
            const auto& m = (*monitors)[i];
            // The index is the list position that monitor_area later looks up. Sizes are raised to
            // at least 1 as in aim, and no display is reported as HDR.
            displays.push_back({display_name(m.name, i), static_cast<std::uint32_t>(i), std::max(m.area.width, 1u),
                                std::max(m.area.height, 1u), false});
        }
        return displays;
    }

    std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create_capturer(
        CaptureMethod method, std::uint64_t screen_index, const CaptureSettings& settings) override {
        switch (method) {
        case CaptureMethod::Gdi: return GdiCapturer::create(screen_index, settings);
        case CaptureMethod::Graphics: return GraphicsCapturer::create(screen_index, settings);
        // Dxgi leaves the switch for the return below, which also gives the function a result for
        // a value outside the enumeration. Without a default label a compiler can warn about a
        // method that is not handled.
        case CaptureMethod::Dxgi: break;
        }
        return DxgiCapturer::create(screen_index, settings);
    }
};

}  // namespace

// Cuts the name at whole code points while counting UTF-16 units, then tests whether anything
// visible is left. A blank name at index 0 becomes "Display 1"; a name that is kept keeps its
// outer spaces.
std::string display_name(std::string_view server_name, std::uint64_t index) {
    const std::string text = logging::utf8_lossy(server_name);
    std::size_t end = 0;
    std::size_t units = 0;
    while (end < text.size()) {
        const auto c = util::decode_utf8_at(text, end);
        const std::size_t length = c ? c->length : 1;
        // Code points above U+FFFF take two units. After 31 units such a character would make 33,
        // so the loop stops before it and no surrogate pair is split.
        const std::size_t width = c && c->code_point > 0xFFFF ? 2 : 1;
        if (units + width > 32) break;
        units += width;
        end += length;
    }
    std::string name = text.substr(0, end);
    if (util::trim_unicode_whitespace(name).empty()) return fmt::format("Display {}", index + 1);
    return name;
}

std::shared_ptr<CaptureBackend> x11_capture_backend() { return std::make_shared<X11CaptureBackend>(); }

}  // namespace velkora::resource::screen
