#pragma once
// The state of one device that a controller plugin drives, shared by the core's side (the
// `PluginDevice`) and the plugin's side (the `device` handle in its Lua state): the identity
// texts, the outputs, the colours of the last frame and the open connection to the hardware.
// The transport closes when the last of the two lets go.
//
// The fields sit behind the device lock, held only to copy or change them. The transport sits
// behind a lock of its own, held for a whole transfer, which may wait as long as the time-out
// the plugin asks for: so the core's reads of the device (its views, its outputs) never wait for
// the hardware or the plugin. A holder of either lock that fails unexpectedly (an exception
// escaping while it holds it) poisons the state for good: from then on no caller reads the
// state, and each takes its fallback ("Device mutex poisoned" for the calls that can fail).

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/layout.hpp"
#include "manager/controller.hpp"
#include "platform/hid_access.hpp"
#include "platform/serial_port.hpp"

namespace velkora::plugin::controller {

inline constexpr std::string_view kDevicePoisoned = "Device mutex poisoned";
// The log target of the controller plugin runtime.
inline constexpr std::string_view kRuntimeTarget = "core_lib::plugin::controller::runtime";

struct HidInterfaceEntry {
    std::string port_key;  // the interface's device path
    std::unique_ptr<platform::HidDevice> device;
};

// The open interfaces of one HID device: the probed one and its siblings.
struct HidInterfaceSet {
    std::string primary_port_key;
    std::optional<std::int32_t> primary_interface_number;
    std::unique_ptr<platform::HidDevice> primary;
    std::map<std::int32_t, HidInterfaceEntry> by_number;
    std::map<std::string, std::unique_ptr<platform::HidDevice>, std::less<>> by_port_key;
};

// Which interface a feature report addresses: the primary one, a number or a port key.
using HidInterfaceSelector = std::variant<std::monostate, std::int32_t, std::string_view>;

// The primary interface for none; for a number the primary one when it has that number, else the
// sibling of that number; for a key the primary one when it is its key, else the sibling of that
// key, else the first numbered sibling with that key. Null when none is open.
platform::HidDevice* find_hid_interface(HidInterfaceSet& set, const HidInterfaceSelector& selector);

using DeviceTransport = std::variant<std::unique_ptr<platform::SerialPort>, HidInterfaceSet>;

// The colours of the last frame per output id: three bytes (red, green, blue) per LED, exactly
// `leds_count` LEDs of the output at that frame.
using FrameColors = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

struct ControllerDeviceFields {
    std::string controller_id;
    std::string controller_name;
    std::string port;
    std::string device_path;
    std::string manufacturer;
    std::string model;
    std::string description;
    std::string serial_id;
    std::vector<manager::OutputDescriptor> outputs;  // ids unique, in registration order
    std::optional<std::string> image_url;
    std::optional<std::int32_t> interface_number;
    FrameColors frame_colors;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    api::DeviceType device_type = api::DeviceType::Light;

    // Replaces the output of the same id in place, else appends it.
    void register_output(manager::OutputDescriptor output);
    const manager::OutputDescriptor* find_output(std::string_view id) const;
    manager::OutputDescriptor* find_output(std::string_view id) {
        return const_cast<manager::OutputDescriptor*>(std::as_const(*this).find_output(id));
    }
};

class ControllerDeviceState {
public:
    ControllerDeviceState(ControllerDeviceFields fields, DeviceTransport transport)
        : fields_(std::move(fields)), transport_(std::move(transport)) {}
    ControllerDeviceState(const ControllerDeviceState&) = delete;
    ControllerDeviceState& operator=(const ControllerDeviceState&) = delete;

    // Runs fn(fields) under the device lock and gives its result; "Device mutex poisoned" when
    // the state is poisoned, or when fn throws, which poisons it.
    template <class F>
    auto with(F&& fn) -> std::expected<std::invoke_result_t<F, ControllerDeviceFields&>, std::string> {
        return locked(mutex_, fields_, std::forward<F>(fn));
    }

    // Runs fn(transport) under the transport lock, as `with` does.
    template <class F>
    auto with_transport(F&& fn) -> std::expected<std::invoke_result_t<F, DeviceTransport&>, std::string> {
        return locked(transport_mutex_, transport_, std::forward<F>(fn));
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    template <class T, class F>
    auto locked(std::mutex& mutex, T& target, F&& fn) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::expected<R, std::string>;
        std::lock_guard lock(mutex);
        if (poisoned_.load()) return Out(std::unexpect, kDevicePoisoned);
        try {
            if constexpr (std::is_void_v<R>) {
                fn(target);
                return Out();
            } else {
                return Out(fn(target));
            }
        } catch (...) {
            poisoned_.store(true);
            note_poisoned(std::current_exception());
            return Out(std::unexpect, kDevicePoisoned);
        }
    }

    static void note_poisoned(std::exception_ptr error);

    std::mutex mutex_;
    std::mutex transport_mutex_;
    std::atomic<bool> poisoned_{false};
    ControllerDeviceFields fields_;
    DeviceTransport transport_;
};

using SharedDeviceState = std::shared_ptr<ControllerDeviceState>;

}  // namespace velkora::plugin::controller
