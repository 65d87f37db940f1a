#pragma once
// A lighting device that an extension registers: a `Controller` that writes to no hardware and
// offers every frame the engine gives it to the thread of the extension that registered it,
// through that extension's frame queue. The offer never waits: a frame that the thread is not
// waiting for at that moment (its script is busy), or that comes after the thread has ended, is
// dropped, so a slow script never holds up the device's runner and never builds a backlog.
//
// The device keeps its outputs as registered and as changed since (`update_output`,
// `set_output_led_count`). An output without an LED count of its own reports the midpoint of its
// bounds, or its minimum when it has no maximum. A device never reports more than
// `kMaxExtensionDeviceLeds` LEDs over all its outputs, a matrix output counting as many as its
// matrix has cells when that is more, nor more than `kMaxExtensionDeviceOutputs` outputs; an
// extension's devices have at most `kMaxExtensionOutputs` outputs together. What goes beyond is
// refused where it comes in (registration, output changes), so that what an extension registers
// stays within what the core can render: every output is a render unit with an effect instance
// (a Lua state of its own for a plugin effect) of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/layout.hpp"
#include "manager/controller.hpp"
#include "plugin/extension/runtime/queues.hpp"

namespace velkora::plugin::extension {

// The most devices that one extension may have registered at a time.
inline constexpr std::size_t kMaxExtensionDevices = 256;
// The most LEDs of one extension device over all its outputs (so of one output, too); the cells
// of an output's matrix count as its LEDs when they are more.
inline constexpr std::uint64_t kMaxExtensionDeviceLeds = 65536;
// The most outputs of one extension device: a real device has a handful, a keyboard is one matrix.
inline constexpr std::size_t kMaxExtensionDeviceOutputs = 256;
// The most outputs of all the devices that one extension has registered at a time. An output on
// a Lua effect costs the core some 40 KiB (22 KiB of them the effect's own Lua state); with this
// bound the most one extension can make the core hold, every output on a Lua effect and every
// device at its LED limit, stays at some 260 MiB.
inline constexpr std::size_t kMaxExtensionOutputs = 1024;
// The largest cell count of a matrix an extension gives; a bigger one gives no matrix.
inline constexpr std::uint64_t kMaxExtensionMatrixCells = std::uint64_t{1} << 20;
// The maximum of an output registered without one.
inline constexpr std::uint64_t kNoLedMaximum = 9223372036854775807ull;

struct ExtensionOutput {
    std::string id;
    std::string name;
    std::optional<::velkora::api::MatrixMap> matrix;
    std::optional<std::vector<std::uint64_t>> allowed_total_leds;
    std::optional<std::string> default_effect;
    std::uint64_t leds_count = 0;  // 0: none of its own
    std::uint64_t min_total_leds = 0;
    std::uint64_t max_total_leds = kNoLedMaximum;
    bool editable = false;
    ::velkora::api::SegmentType output_type = ::velkora::api::SegmentType::Linear;
};

// The count the output reports: its own, else the midpoint of its bounds (its minimum when it has
// no maximum).
std::uint64_t reported_leds_count(const ExtensionOutput& output);

// "LED count <n> exceeds the limit of 65536" when one output's count is above the limit.
std::optional<std::string> check_extension_leds_count(std::uint64_t count);

// What one output costs the engine, in LEDs: the count it reports, or the cells of its matrix
// when there are more (the engine renders every cell of a matrix).
std::uint64_t extension_output_cost(const ExtensionOutput& output);

// What the outputs cost together (at most the largest 64-bit count).
std::uint64_t extension_device_leds(const std::vector<ExtensionOutput>& outputs);

// "Device '<port>': LED count <n> over its outputs exceeds the limit of 65536 per device" when the
// outputs cost more together; " (a matrix counting its cells)" follows "outputs" when a matrix
// has more cells than its output has LEDs.
std::optional<std::string> check_extension_device_leds(std::string_view port,
                                                       const std::vector<ExtensionOutput>& outputs);

// "Device '<port>': <n> outputs exceed the limit of 256 per device" when there are more.
std::optional<std::string> check_extension_device_outputs(std::string_view port, std::size_t count);

// "Device '<port>': extension '<id>' already has <owned> outputs, <count> more would exceed the
// limit of 1024 per extension" when the new device's `count` outputs and the `owned` ones of the
// extension's other devices are more together.
std::optional<std::string> check_extension_outputs(std::string_view port, std::string_view extension_id,
                                                   std::size_t owned, std::size_t count);

struct ExtensionDeviceInfo {
    std::string port;
    std::string device_path;
    std::string controller_id;
    std::string manufacturer;
    std::string model;
    std::string serial_id;
    std::string description;
    std::string owner_extension_id;
    std::uint64_t owner_run = 0;  // the run of the extension that registered it
    std::optional<std::string> image_url;
    ::velkora::api::DeviceType device_type = ::velkora::api::DeviceType::Light;
    std::vector<ExtensionOutput> outputs;
};

// The device type of a `device_type` text: ASCII letters lowered, then matched exactly against the
// names; anything else is `Light`.
::velkora::api::DeviceType extension_device_type(std::string_view name);

class ExtensionDevice final : public manager::Controller {
public:
    ExtensionDevice(ExtensionDeviceInfo info, runtime::ExtensionFrameSender frame_sender);

    std::string port() const override { return info_.port; }
    std::string device_path() const override { return info_.device_path; }
    std::string manufacturer() const override { return info_.manufacturer; }
    std::string model() const override { return info_.model; }
    std::string description() const override { return info_.description; }
    std::string serial_id() const override { return info_.serial_id; }
    std::string controller_id() const override { return info_.controller_id; }
    std::string controller_name() const override { return info_.controller_id; }
    ::velkora::api::DeviceType device_type() const override { return info_.device_type; }
    std::optional<std::string> image_url() const override { return info_.image_url; }
    std::vector<manager::OutputDescriptor> outputs() const override;
    // Offers the frame to the extension's thread; always succeeds.
    manager::ControllerResult update(const manager::Frame& frame) override;
    manager::ControllerResult set_output_led_count(const std::string& output_id, std::uint64_t leds_count) override;
    // The first output with the id takes the count and, when given, the matrix; "Output '<id>' not
    // found", and a count beyond the limit of the output or of the device, change nothing.
    manager::ControllerResult update_output(const std::string& output_id, std::uint64_t leds_count,
                                            std::optional<::velkora::api::MatrixMap> matrix) override;
    // A black frame of every output's own LED count, offered like any frame.
    manager::ControllerResult clear_all_outputs() override;
    std::optional<std::string> owner_plugin_id() const override { return info_.owner_extension_id; }
    std::uint64_t owner_run() const override { return info_.owner_run; }

    // The number of outputs, without copying them.
    std::size_t output_count() const { return info_.outputs.size(); }

private:
    void offer(manager::Frame frame);

    // `outputs` are the current outputs. The outputs as registered are not kept beside them:
    // nothing reads them.
    ExtensionDeviceInfo info_;
    runtime::ExtensionFrameSender frame_sender_;
};

}  // namespace velkora::plugin::extension
