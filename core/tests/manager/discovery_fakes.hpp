/*
 * Lets tests drive discovery and lighting without hardware, and read back what the manager did as
 * plain strings. TestManager wires it together: it fills a DeviceManagerServices with the fakes,
 * lets the test adjust it, and passes it to preload_device_configs. During a scan, candidates from
 * the fake enumerators reach the plugin factory, which looks up a maker by candidate key, so
 * makers must be registered before the scan that needs them. The fakes lock their recorded state
 * because the manager may call them from several threads. Runner requests are kept apart from the
 * journal, in the lighting fake's own list of ports.
 */
#pragma once
// Fakes for the discovery side of the device manager: a controller-plugin factory that makes
// fake controllers for chosen candidate keys, telemetry and lighting services that record what
// they are asked (into one shared journal, so tests can check the order), and a manager built
// on fake enumerators in a temporary configuration folder.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_controller.hpp"
#include "manager/device_manager.hpp"
#include "temp_dir.hpp"

namespace velkora::manager::testing {

// An ordered list of strings shared by several fakes. Order across them is the order in which add
// took the lock, and entries returns a copy that later calls do not change.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Makes a controller for each candidate whose key has a maker; nothing for the others.
class FakePluginFactory final : public ControllerPluginFactory {
public:
    using Maker = std::function<ControllerCreation(const DeviceCandidate&)>;

    // Without an argument the factory gets a private journal, so its entries cannot be compared in
    // order with those of other fakes.
    explicit FakePluginFactory(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
        : journal_(std::move(journal)) {}

    // A second maker for the same key replaces the first.
    void on(std::string key, Maker maker) {
        std::lock_guard lock(mutex_);
        makers_[std::move(key)] = std::move(maker);
    }
    // A plain fake controller with this port and device path for the key.
    void make(std::string key, std::string port, std::string device_path = {}, std::string owner = {}) {
        // Everything is captured by value and a new controller is built on each call, so one key
        // can be created again after its device was detached. An empty owner keeps the
        // FakeController's own default.
        on(std::move(key), [port, device_path, owner](const DeviceCandidate&) -> ControllerCreation {
            auto c = std::make_unique<FakeController>();
            c->port_ = port;
            c->device_path_ = device_path;
            c->model_ = "Model " + port;
            c->outputs_ = {linear_output("strip", 10)};
            if (!owner.empty()) c->owner_ = owner;
            return std::unique_ptr<Controller>(std::move(c));
        });
    }
    // From now on the key yields no controller, as if it had never been registered. Its call count
    // stays.
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        makers_.erase(key);
    }

    ControllerCreation create_controller(const DeviceCandidate& candidate) override {
        const std::string key = candidate_key(candidate);
        // Written before the lookup, so candidates without a maker are journalled and counted too.
        journal_->add("plugin " + key);
        // The maker is copied under the lock but run after its release. It may therefore call on,
        // forget or calls on this factory, or block, without a deadlock.
        Maker maker;
        {
            std::lock_guard lock(mutex_);
            ++calls_[key];
            if (auto it = makers_.find(key); it != makers_.end()) maker = it->second;
        }
        // An empty pointer says that no plugin takes this candidate.
        if (!maker) return std::unique_ptr<Controller>();
        return maker(candidate);
    }

    // Looks the key up with find, so asking about a key that was never tried gives 0 and adds
    // nothing.
    int calls(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(key);
        return it == calls_.end() ? 0 : it->second;
    }

private:
    std::shared_ptr<Journal> journal_;
    mutable std::mutex mutex_;
    std::map<std::string, Maker> makers_;
    std::map<std::string, int> calls_;
};

// Turns each report into one journal line, for instance "disconnected COM3 Acme-Strip-1". Tests
// compare these strings exactly, so a change to the wording here breaks them.
class RecordingTelemetry final : public DiscoveryTelemetry {
public:
    explicit RecordingTelemetry(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void report_unknown_device(const DeviceCandidate& candidate, std::string_view reason) override {
        journal_->add("unknown " + candidate_key(candidate) + " " + std::string(reason));
    }
    void device_connected(const nlohmann::json& view) override {
        // A view without an id gives "connected " with nothing after the space; a view that is not
        // a JSON object makes value throw.
        journal_->add("connected " + view.value("id", std::string()));
    }
    void device_disconnected(std::string_view port, std::string_view device_id) override {
        journal_->add("disconnected " + std::string(port) + " " + std::string(device_id));
    }
    void effect_usage_ended(std::string_view device_id, std::string_view effect_id, std::uint64_t duration_secs,
                            std::string_view scope_level, std::string_view end_reason) override {
        journal_->add("usage " + std::string(device_id) + " " + std::string(effect_id) + " " +
                      std::to_string(duration_secs) + "s " + std::string(scope_level) + " " + std::string(end_reason));
    }

private:
    std::shared_ptr<Journal> journal_;
};

// The basic views, with the runner and linked-sync calls journalled.
class RecordingLighting final : public LightingServices {
public:
    explicit RecordingLighting(std::shared_ptr<Journal> journal)
        : journal_(std::move(journal)), basic_(make_basic_lighting_services()) {}
    std::expected<void, std::string> ensure_device_runner(DeviceManager& m, LogicalDevice& d, std::string_view port,
                                                          const SharedSink& sink) override {
        // Counted and listed before the error check, so attempts that are made to fail show up as
        // well.
        ensured.fetch_add(1);
        {
            std::lock_guard lock(mutex_);
            ensured_ports_.emplace_back(port);
        }
        // A non-empty ensure_error makes each call fail with that text and keeps the basic service
        // from seeing it. The string has no lock, so set it before other threads can call in.
        if (!ensure_error.empty()) return std::unexpected(ensure_error);
        return basic_->ensure_device_runner(m, d, port, sink);
    }
    std::expected<nlohmann::json, std::string> get_device(DeviceManager& m, std::string_view port) override {
        return basic_->get_device(m, port);
    }
    std::vector<nlohmann::json> get_devices(DeviceManager& m) override { return basic_->get_devices(m); }
    void sync_linked_new_device(DeviceManager&, const std::vector<std::string>& ports, const SharedSink&) override {
        // Only journalled and not passed on to the basic service: ports a and b give "sync a b".
        std::string entry = "sync";
        for (const auto& p : ports) entry += " " + p;
        journal_->add(entry);
    }

    std::vector<std::string> ensured_ports() const {
        std::lock_guard lock(mutex_);
        return ensured_ports_;
    }

    std::atomic<int> ensured{0};
    std::string ensure_error;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> ensured_ports_;
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<LightingServices> basic_;
};

// Member order matters: the factory and the lighting fake are built from the journal, and the
// folder, declared first, is removed only after this object's reference to the manager is
// released.
struct TestManager {
    TempDir dir;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<platform::FakeHidEnumerator> hid = std::make_shared<platform::FakeHidEnumerator>();
    std::shared_ptr<platform::FakeSerialEnumerator> serial = std::make_shared<platform::FakeSerialEnumerator>();
    std::shared_ptr<FakePluginFactory> plugins = std::make_shared<FakePluginFactory>(journal);
    std::shared_ptr<RecordingLighting> lighting = std::make_shared<RecordingLighting>(journal);
    std::shared_ptr<DeviceManager> manager;

    explicit TestManager(std::function<void(DeviceManagerServices&)> adjust = {}) {
        DeviceManagerServices services;
        services.hid = hid;
        services.serial = serial;
        services.plugins = plugins;
        services.lighting = lighting;
        services.telemetry = std::make_shared<RecordingTelemetry>(journal);
        // Network discovery always fails to start by default; a test that needs it replaces this
        // function through adjust.
        services.mdns_daemon = [] {
            return std::expected<std::unique_ptr<platform::MdnsDaemon>, std::string>(std::unexpect, "no daemon in tests");
        };
        services.device_change_source = [] {
            return std::expected<std::unique_ptr<platform::DeviceChangeSource>, std::string>(
                std::make_unique<platform::FakeDeviceChangeSource>());
        };
        // Runs after the defaults are set and before the manager is built, so a test can replace
        // any service but cannot use the manager yet.
        if (adjust) adjust(services);
        manager = preload_device_configs(dir.path(), std::move(services));
    }

    // Runs change(tree) on the device's effect settings under their lock (not the table's).
    template <class F>
    void edit_settings(const std::string& port, F&& change) {
        // The shared pointer is copied under the table lock, which is released before the settings
        // lock is taken, so this helper never holds both. The copy keeps the settings alive if the
        // device is removed in between. An unknown port makes at throw std::out_of_range.
        std::shared_ptr<SharedEffectConfig> settings;
        {
            std::lock_guard lock(manager->table.mutex);
            settings = manager->table.devices.at(port).effect_config;
        }
        std::lock_guard lock(settings->mutex);
        change(settings->config);
    }

    std::vector<std::string> ports() {
        // Copies the port names under the lock, so the result is a snapshot that may be outdated
        // while a scan is running.
        std::lock_guard lock(manager->table.mutex);
        std::vector<std::string> out;
        for (const auto& [port, device] : manager->table.devices) out.push_back(port);
        return out;
    }
};

// Describes a serial port with an interface number of 0 unless told otherwise; pass std::nullopt
// for a port that reports none.
inline platform::SerialPortInfo usb_serial(std::string name, std::uint16_t vid, std::uint16_t pid,
                                           std::optional<std::uint8_t> interface_number = 0) {
    return {std::move(name), vid, pid, interface_number, std::string("Acme"), std::string("Acme Serial")};
}

// Keeps the path used to identify the device apart from the one used to open it, so a test can
// give a Windows-style path on any platform.
inline platform::HidInterfaceInfo hid_interface(std::string path, std::uint16_t vid, std::uint16_t pid,
                                                int interface_number, std::string open_path = "/dev/hidraw0") {
    platform::HidInterfaceInfo info;
    info.path = std::move(path);
    info.path_bytes = std::move(open_path);
    // The terminating zero is stored as an element of its own: "/dev/hidraw0" has 12 characters
    // and becomes 13 bytes. Code that takes the length from path_bytes must allow for it.
    info.path_bytes.push_back('\0');
    info.vendor_id = vid;
    info.product_id = pid;
    info.interface_number = interface_number;
    info.manufacturer = "Acme";
    info.product = "Acme HID";
    return info;
}

}  // namespace velkora::manager::testing
