#pragma once
// Controller plugins written on the fly for the controller runtime tests, the candidates they are
// offered, and the services they run on: real serial ports (pseudo-terminals whose other end the
// test reads and writes), a fake HID back-end, and a clock moved by hand.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "manager/device_candidate.hpp"
#include "platform/hid_access.hpp"
#include "platform/hid_enumeration.hpp"
#include "platform/serial_port.hpp"
#include "plugin/controller/lua_controller.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::controller::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real serial opener, remembering the settings of every port it opened.
class RecordingSerialOpener final : public platform::SerialOpener {
public:
    std::expected<std::unique_ptr<platform::SerialPort>, std::string> open(
        const std::string& port_name, const platform::SerialSettings& settings) override {
        opened.emplace_back(port_name, settings);
        return real_->open(port_name, settings);
    }
    std::vector<std::pair<std::string, platform::SerialSettings>> opened;

private:
    std::shared_ptr<platform::SerialOpener> real_ = platform::make_termios_serial_opener();
};

struct Services {
    std::shared_ptr<platform::FakeHidEnumerator> hid = std::make_shared<platform::FakeHidEnumerator>();
    std::shared_ptr<platform::FakeHidBackend> hid_devices = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<RecordingSerialOpener> serial = std::make_shared<RecordingSerialOpener>();
    util::ManualClock clock;

    ControllerServices services() const {
        ControllerServices s;
        s.hid_enumerator = hid;
        s.hid_backend = hid_devices;
        s.serial_opener = serial;
        s.clock = clock.clock();
        return s;
    }
    // A HID device that opens by `path`; its state records what the code did with it.
    std::shared_ptr<platform::FakeHidBackend::DeviceState> add_hid_device(const std::string& path) const {
        platform::HidDeviceInfo info;
        info.path = path;
        return hid_devices->add(std::move(info));
    }
};

// The handles open on a fake HID device now.
inline int open_handles(platform::FakeHidBackend::DeviceState& device) {
    std::lock_guard lock(device.mutex);
    return device.open_handles;
}

// One controller plugin folder with `main.lua` and its registry entry.
class ControllerPlugin {
public:
    explicit ControllerPlugin(std::string_view script, core::MatchProtocol protocol = core::MatchProtocol::Serial,
                              std::string id = "test.controller") {
        plugin::test::write_file(tree_ / "main.lua", script);
        entry_.meta.id = std::move(id);
        entry_.meta.name = "Test Controller";
        entry_.meta.dir = tree_.path();
        entry_.meta.entry_path = tree_ / "main.lua";
        entry_.meta.locales = std::make_shared<const core::LocaleList>();
        entry_.protocol = protocol;
    }
    ControllerPlugin& rules(std::vector<core::MatchRule> rules) {
        entry_.rules = std::move(rules);
        return *this;
    }
    ControllerPlugin& permissions(std::vector<std::string> permissions) {
        entry_.meta.permissions = std::move(permissions);
        return *this;
    }
    ControllerPlugin& description(std::string text) {
        entry_.meta.description = std::move(text);
        return *this;
    }
    core::ControllerPluginEntry& entry() { return entry_; }

private:
    plugin::test::TempTree tree_;
    core::ControllerPluginEntry entry_;
};

// A pseudo-terminal standing in for a serial device.
inline platform::PseudoTerminal open_pty() {
    auto pty = platform::PseudoTerminal::open();
    if (!pty) throw std::runtime_error(pty.error());
    return std::move(*pty);
}

inline manager::SerialCandidate serial_port(std::string name) {
    manager::SerialCandidate candidate;
    candidate.port_name = std::move(name);
    return candidate;
}

// A HID interface of a device 1a86:fe07 at USB port 3-1, opened by `open_path`.
inline platform::HidInterfaceInfo hid_info(int interface_number, std::string open_path,
                                           std::optional<std::string> serial = std::nullopt,
                                           std::string instance = "3-1") {
    platform::HidInterfaceInfo info;
    const std::string mi = fmt::format("{:02X}", interface_number < 0 ? 0 : interface_number);
    info.path = interface_number < 0 ? "HID#VID_1A86&PID_FE07#" + instance
                                     : "HID#VID_1A86&PID_FE07&MI_" + mi + "#" + instance;
    info.path_bytes = std::move(open_path);
    info.path_bytes.push_back('\0');
    info.vendor_id = 0x1a86;
    info.product_id = 0xfe07;
    info.serial_number = std::move(serial);
    info.manufacturer = "Acme";
    info.product = "Acme Light";
    info.interface_number = interface_number;
    return info;
}

inline manager::HidCandidate hid_candidate(const platform::HidInterfaceInfo& info) {
    manager::HidCandidate candidate;
    candidate.path = info.path;
    candidate.path_bytes = info.path_bytes;
    candidate.vendor_id = info.vendor_id;
    candidate.product_id = info.product_id;
    candidate.serial_number = info.serial_number;
    candidate.manufacturer = info.manufacturer;
    candidate.product = info.product;
    if (info.interface_number >= 0) candidate.interface_number = info.interface_number;
    return candidate;
}

// The attempt's device, failing the test when there is none.
inline std::unique_ptr<PluginDevice> create_device(core::ControllerPluginEntry& entry,
                                                   const manager::DeviceCandidate& candidate,
                                                   const Services& services) {
    auto attempt = attempt_controller_plugin(entry, candidate, services.services());
    EXPECT_EQ(attempt.outcome, AttemptOutcome::created) << attempt.error;
    return std::move(attempt.device);
}

// The `msg` of every record with this message.
inline std::vector<std::string> messages(const velkora::test::LogCapture& logs, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& record : logs.with_message(message)) out.push_back(record.value("msg", ""));
    return out;
}

// Waits until a plugin has printed `line` (it runs on another thread); false after 20 s.
inline bool printed(const velkora::test::LogCapture& logs, const std::string& line) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms))
        for (const std::string& text : messages(logs, "controller plugin lua print"))
            if (text == line) return true;
    return false;
}

}  // namespace velkora::plugin::controller::test
