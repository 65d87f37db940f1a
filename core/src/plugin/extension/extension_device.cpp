/*
 * Implements the lighting device that stands for an extension's own hardware, and the size limits
 * that its outputs must keep. The free functions work out what an output costs in LEDs and return
 * an error text when a limit is passed, or nothing when it is kept. `ExtensionDevice` holds the
 * current outputs, describes them to the engine and passes frames to the extension through the
 * frame sender. An output change goes through the same limit checks and is undone when the device
 * as a whole would become too large.
 */
#include "plugin/extension/extension_device.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velkora::plugin::extension {

// The last term gives back what halving two odd bounds loses: 3 and 5 give 1 + 2 + 1 = 4. With one
// odd bound the result rounds down, so 3 and 8 give 5.
std::uint64_t reported_leds_count(const ExtensionOutput& output) {
    if (output.leds_count != 0) return output.leds_count;
    // Without a maximum the midpoint would be some 4.6e18 LEDs, which no buffer can hold.
    if (output.max_total_leds == kNoLedMaximum) return output.min_total_leds;
    // The halves added, so that the sum cannot overflow.
    return output.min_total_leds / 2 + output.max_total_leds / 2 +
           (output.min_total_leds % 2 + output.max_total_leds % 2) / 2;
}

// Looks at a single count without any matrix: 65536 passes, 65537 is refused.
std::optional<std::string> check_extension_leds_count(std::uint64_t count) {
    if (count <= kMaxExtensionDeviceLeds) return std::nullopt;
    return fmt::format("LED count {} exceeds the limit of {}", count, kMaxExtensionDeviceLeds);
}

namespace {

// The cells of the output's matrix (the map is read at most `kMaxExtensionMatrixCells` long).
std::uint64_t matrix_cells(const ExtensionOutput& output) {
    if (!output.matrix) return 0;
    const auto& matrix = *output.matrix;
    // Dividing finds an overflow before it happens, and the width test keeps a zero width out of
    // the division. Without this, 2^32 by 2^32 cells would wrap to 0 and slip under the limit.
    if (matrix.width != 0 && matrix.height > std::numeric_limits<std::uint64_t>::max() / matrix.width)
        return std::numeric_limits<std::uint64_t>::max();
    return matrix.width * matrix.height;
}

// Sticks at the largest value, so that a total past 64 bits still counts as too big instead of
// wrapping to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A matrix of 22 by 6 with 100 LEDs costs 132, its cells; with 140 LEDs it would cost 140.
std::uint64_t extension_output_cost(const ExtensionOutput& output) {
    return std::max(reported_leds_count(output), matrix_cells(output));
}

std::uint64_t extension_device_leds(const std::vector<ExtensionOutput>& outputs) {
    std::uint64_t total = 0;
    for (const ExtensionOutput& output : outputs) total = saturating_add(total, extension_output_cost(output));
    return total;
}

// Catches what the check of a single output cannot: two outputs of 40000 LEDs pass one by one, but
// cost 80000 together.
std::optional<std::string> check_extension_device_leds(std::string_view port,
                                                       const std::vector<ExtensionOutput>& outputs) {
    const std::uint64_t total = extension_device_leds(outputs);
    if (total <= kMaxExtensionDeviceLeds) return std::nullopt;
    // Affects the wording only: it explains a total that is higher than the sum of the LED counts.
    const bool cells = std::any_of(outputs.begin(), outputs.end(), [](const ExtensionOutput& output) {
        return matrix_cells(output) > reported_leds_count(output);
    });
    return fmt::format("Device '{}': LED count {} over its outputs{} exceeds the limit of {} per device", port, total,
                       cells ? " (a matrix counting its cells)" : "", kMaxExtensionDeviceLeds);
}

std::optional<std::string> check_extension_device_outputs(std::string_view port, std::size_t count) {
    if (count <= kMaxExtensionDeviceOutputs) return std::nullopt;
    return fmt::format("Device '{}': {} outputs exceed the limit of {} per device", port, count,
                       kMaxExtensionDeviceOutputs);
}

std::optional<std::string> check_extension_outputs(std::string_view port, std::string_view extension_id,
                                                   std::size_t owned, std::size_t count) {
    // `owned` is tested first because the unsigned subtraction would wrap if it were above the
    // limit. With 1000 owned, 24 more pass and 25 are refused.
    if (owned <= kMaxExtensionOutputs && count <= kMaxExtensionOutputs - owned) return std::nullopt;
    return fmt::format("Device '{}': extension '{}' already has {} outputs, {} more would exceed the limit of {} per "
                       "extension",
                       port, extension_id, owned, count, kMaxExtensionOutputs);
}

::velkora::api::DeviceType extension_device_type(std::string_view name) {
    using ::velkora::api::DeviceType;
    // Names must be in lower case, as they are compared with the lowered text. The array size must
    // match the number of entries: a larger one would leave entries with an empty name, which an
    // empty text would match.
    static constexpr std::array<std::pair<std::string_view, DeviceType>, 25> kNames{{
        {"motherboard", DeviceType::Motherboard},
        {"dram", DeviceType::Dram},
        {"memory", DeviceType::Dram},
        {"gpu", DeviceType::Gpu},
        {"cooler", DeviceType::Cooler},
        {"ledstrip", DeviceType::LedStrip},
        {"led_strip", DeviceType::LedStrip},
        {"keyboard", DeviceType::Keyboard},
        {"mouse", DeviceType::Mouse},
        {"mousemat", DeviceType::MouseMat},
        {"mouse_mat", DeviceType::MouseMat},
        {"headset", DeviceType::Headset},
        {"headsetstand", DeviceType::HeadsetStand},
        {"headset_stand", DeviceType::HeadsetStand},
        {"gamepad", DeviceType::Gamepad},
        {"speaker", DeviceType::Speaker},
        {"virtual", DeviceType::Virtual},
        {"storage", DeviceType::Storage},
        {"case", DeviceType::Case},
        {"microphone", DeviceType::Microphone},
        {"accessory", DeviceType::Accessory},
        {"keypad", DeviceType::Keypad},
        {"laptop", DeviceType::Laptop},
        {"monitor", DeviceType::Monitor},
        {"unknown", DeviceType::Unknown},
    }};
    const std::string lowered = util::ascii_lower(name);
    for (const auto& [text, type] : kNames)
        if (text == lowered) return type;
    // Reached by any text not in the table; the text "unknown" is in it and gives `Unknown`
    // instead.
    return DeviceType::Light;
}

ExtensionDevice::ExtensionDevice(ExtensionDeviceInfo info, runtime::ExtensionFrameSender frame_sender)
    : info_(std::move(info)), frame_sender_(std::move(frame_sender)) {}

// Built anew at each call, so earlier changes by `update_output` show up. The LED count is the
// reported one, while the capabilities carry the bounds as stored, `kNoLedMaximum` included.
std::vector<manager::OutputDescriptor> ExtensionDevice::outputs() const {
    std::vector<manager::OutputDescriptor> out;
    out.reserve(info_.outputs.size());
    for (const ExtensionOutput& output : info_.outputs) {
        manager::OutputDescriptor descriptor;
        descriptor.id = output.id;
        descriptor.name = output.name;
        descriptor.output_type = output.output_type;
        descriptor.leds_count = reported_leds_count(output);
        descriptor.matrix = output.matrix;
        descriptor.capabilities = {output.editable, output.min_total_leds, output.max_total_leds,
                                   output.allowed_total_leds};
        descriptor.default_effect = output.default_effect;
        out.push_back(std::move(descriptor));
    }
    return out;
}

// The port goes along so that the receiver can tell which device the frame is for. The send result
// is dropped on purpose: a lost frame is no error here.
void ExtensionDevice::offer(manager::Frame frame) {
    (void)frame_sender_.try_send(runtime::ExtensionFrame{info_.port, std::move(frame)});
}

manager::ControllerResult ExtensionDevice::update(const manager::Frame& frame) {
    // The runner keeps its buffers, so a frame that is taken is copied; one that would be dropped
    // costs no copy.
    if (frame_sender_.accepting()) offer(frame);
    return {};
}

// Leaves the matrix as it is, so its cells still count towards the device limit.
manager::ControllerResult ExtensionDevice::set_output_led_count(const std::string& output_id,
                                                                std::uint64_t leds_count) {
    return update_output(output_id, leds_count, std::nullopt);
}

manager::ControllerResult ExtensionDevice::update_output(const std::string& output_id, std::uint64_t leds_count,
                                                         std::optional<::velkora::api::MatrixMap> matrix) {
    auto it = std::find_if(info_.outputs.begin(), info_.outputs.end(),
                           [&](const ExtensionOutput& output) { return output.id == output_id; });
    if (it == info_.outputs.end()) return std::unexpected(fmt::format("Output '{}' not found", output_id));
    if (auto refused = check_extension_leds_count(leds_count)) return std::unexpected(std::move(*refused));
    // The device is checked as it would be: a count of 0 reports the output's bounds instead, and
    // a new matrix counts its cells.
    ExtensionOutput before = *it;
    it->leds_count = leds_count;
    if (matrix) it->matrix = std::move(*matrix);
    // Runs on the already changed list, so the other outputs count too. On refusal the saved copy
    // puts both the count and the matrix back.
    if (auto refused = check_extension_device_leds(info_.port, info_.outputs)) {
        *it = std::move(before);
        return std::unexpected(std::move(*refused));
    }
    return {};
}

manager::ControllerResult ExtensionDevice::clear_all_outputs() {
    // Asked first so that no buffers are built for a frame that would be dropped.
    if (!frame_sender_.accepting()) return {};
    manager::Frame frame;
    frame.reserve(info_.outputs.size());
    // Three zero bytes per LED make black. The stored count is used, not the reported one, so an
    // output whose count is 0 gets an empty buffer.
    for (const ExtensionOutput& output : info_.outputs)
        frame.push_back({output.id, std::vector<std::uint8_t>(output.leds_count * 3, 0)});
    offer(std::move(frame));
    return {};
}

}  // namespace velkora::plugin::extension
