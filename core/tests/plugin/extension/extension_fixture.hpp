#pragma once
// Extension plugins for the tests: tiny entry scripts in a temporary plugin folder, loaded into
// the real extension registry, a real device manager over a temporary configuration folder, and
// an event sink that lets a test wait for the events that the extensions send.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../lua/lua_eval.hpp"
#include "../tree_fixture.hpp"
#include "manager/device_manager.hpp"
#include "manager/engine/runner.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/extension/api/mod.hpp"
#include "plugin/extension/descriptor.hpp"
#include "plugin/lua/vm.hpp"
#include "server/event_broadcaster.hpp"
#include "support/recording_sink.hpp"

namespace velkora::plugin::extension::test {

using namespace std::chrono_literals;
using plugin::test::TempTree;
using plugin::test::write_file;

using WaitingSink = velkora::test::RecordingSink;

// Records the "device_connected" and "device_disconnected" reports.
class CountingTelemetry final : public manager::DiscoveryTelemetry {
public:
    void report_unknown_device(const manager::DeviceCandidate&, std::string_view) override {}
    void device_connected(const nlohmann::json& view) override {
        std::lock_guard lock(mutex_);
        connected_.push_back(view);
    }
    std::vector<nlohmann::json> connected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    void device_disconnected(std::string_view port, std::string_view device_id) override {
        std::lock_guard lock(mutex_);
        disconnected_.emplace_back(port, device_id);
    }
    // Port and device id of each report.
    std::vector<std::pair<std::string, std::string>> disconnected() const {
        std::lock_guard lock(mutex_);
        return disconnected_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> disconnected_;
    std::vector<nlohmann::json> connected_;
};

// The event name of an extension's page messages.
inline std::string page_event(std::string_view id) { return "ext-page-message:" + std::string(id); }

struct ExtensionWorld {
    TempTree tree;
    std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
    std::shared_ptr<CountingTelemetry> telemetry = std::make_shared<CountingTelemetry>();
    std::shared_ptr<manager::DeviceManager> manager;

    // With the engine, devices get real runner threads and LED lock changes are announced.
    explicit ExtensionWorld(bool with_engine = false) {
        auto services = manager::default_device_manager_services();
        services.telemetry = telemetry;
        if (with_engine) services.lighting = manager::engine::make_engine_lighting_services();
        manager = manager::preload_device_configs(tree / "config", std::move(services));
        if (with_engine) manager::set_led_locks_listener(manager, sink);
        core::replace_extension_enabled_states({});
    }
    ~ExtensionWorld() {
        // The registry is process-wide: leave it empty for the next test.
        TempTree empty;
        (void)core::rebuild_plugin_registries_forced({{empty.path(), 1, false}});
    }

    std::filesystem::path plugin_dir(std::string_view id) const { return tree / ("plugins/" + std::string(id)); }

    // An extension plugin with the entry script `main.lua`; `permissions` is a JSON array text,
    // `extra` more manifest members.
    void add_extension(std::string_view id, std::string_view script, std::string_view permissions = "[]",
                       std::string_view extra = "") {
        std::string members = "\"permissions\":" + std::string(permissions);
        if (!extra.empty()) members += "," + std::string(extra);
        write_file(plugin_dir(id) / "manifest.json", plugin::test::manifest_json(id, "extension", members));
        write_file(plugin_dir(id) / "main.lua", script);
    }

    // Builds the registries from the plugin folder.
    void load() const { ASSERT_TRUE(core::rebuild_plugin_registries_forced({{tree / "plugins", 1, false}})); }

    ExtensionDescriptor descriptor(std::string_view id) const {
        for (const auto& entry : core::extension_registry()->entries)
            if (entry.meta.id == id) return entry;
        ADD_FAILURE() << "no extension " << id;
        return {};
    }
};

// A Lua state with the host table of one extension, built as its thread builds it.
struct HostTable {
    ExtensionWorld world;
    ExtensionDescriptor descriptor;
    ExtensionHostContext context;
    std::optional<lua::PluginLuaVm> vm;

    explicit HostTable(std::vector<std::string> permissions = {}, std::string id = "acme.ext") {
        descriptor.meta.id = std::move(id);
        descriptor.meta.name = "Acme Extension";
        descriptor.meta.version = "1.2.3";
        descriptor.meta.publisher = "Acme";
        descriptor.meta.permissions = std::move(permissions);
        descriptor.meta.dir = world.plugin_dir(descriptor.meta.id);
        descriptor.meta.locales = std::make_shared<const core::LocaleList>();
        context.extension_id = descriptor.meta.id;
        context.manager = world.manager;
        context.event_sink = world.sink;
        context.led_locks = world.manager->led_locks;
        auto created = lua::create_plugin_lua_vm(descriptor.meta.id, descriptor.meta.dir, "extensions", nullptr);
        if (!created) throw std::runtime_error(created.error());
        vm.emplace(std::move(*created));
    }

    // Builds the table against another world's manager and sink (a second extension there).
    std::expected<void, std::string> build_in(const ExtensionWorld& shared) {
        context.manager = shared.manager;
        context.event_sink = shared.sink;
        context.led_locks = shared.manager->led_locks;
        return build();
    }

    std::expected<void, std::string> build() {
        api::ExtensionHostHandles handles;
        auto entry = vm->enter();
        return api::build_extension_host_api(entry.state(), descriptor, context, handles);
    }

    std::string run(std::string_view code) {
        auto result = lua::test::eval(*vm, code);
        return result ? *result : "error: " + result.error();
    }
};

}  // namespace velkora::plugin::extension::test
