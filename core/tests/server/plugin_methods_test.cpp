// The plugin listing and management methods through `handle_ws_request`, on the real plugin
// catalogue over temporary folders (user plugins, built-in plugins, drop folders, packages), the
// real enabled-state stores and plugins.json, a device manager over fake port enumerators and a
// real extension runtime running Lua extensions.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "manager/discovery.hpp"
#include "manager/discovery_fakes.hpp"
#include "manager/logical_device.hpp"
#include "plugin/core/dirs.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/core/registry_index.hpp"
#include "plugin/extension/extension_runtime.hpp"
#include "plugin/tree_fixture.hpp"
#include "plugin/zip_fixture.hpp"
#include "server/handler_services.hpp"
#include "server/method_router.hpp"
#include "server/server_context.hpp"
#include "support/blocked_call.hpp"
#include "support/refused_threads.hpp"
#include "ws_test_support.hpp"

namespace velkora::server {
namespace {

namespace fs = std::filesystem;
namespace core = plugin::core;
using nlohmann::json;
using namespace std::chrono_literals;
using plugin::test::package_base64;
using plugin::test::write_file;
using test_support::MethodCaller;
using test_support::RecordingOpener;

// Calls the plugin methods by name through MethodCaller and checks the JSON answer, the files left
// on disk and the events left on the broadcaster. Tests write plugin folders under the manager's
// config folder or the fixture's built-in folder, bring them into the registries with load() or a
// refresh, and create an extension runtime when extensions have to run. The registries and the
// three enabled-state stores belong to the process, so the fixture empties them before and after a
// test. Order matters: files come before load(), and the event subscription comes right before the
// call whose events are compared. A change that succeeds mostly answers null, a failed one an
// object holding one error text, which the helper here builds.
json error(std::string_view message) { return json{{"error", message}}; }

// The id contains a dot itself, so a scope key such as controller.acme.ctrl cannot be taken apart
// by counting dots.
constexpr std::string_view kCtrl = "acme.ctrl";
constexpr std::string_view kExt = "acme.ext";
// Sends every page message back to the page.
constexpr std::string_view kEchoExtension = "return { on_page_message = function(data) ext.page_emit(data) end }\n";

// A plugin folder; controllers get the serial match section they need to load.
void write_plugin(const fs::path& dir, std::string_view id, std::string_view type, std::string_view extra = "") {
    // The extra text is raw JSON members without braces or a trailing comma. For a controller the
    // match member is added behind it, with a comma only if something stands before:
    // "description":"x" becomes "description":"x","match":{...}, while an empty text becomes just
    // the match member.
    std::string members(extra);
    if (type == "controller") members += std::string(members.empty() ? "" : ",") + R"("match":{"protocol":"serial"})";
    plugin::test::write_plugin(dir, id, type, members);
}

// Empty registries and stores, as the process starts.
void reset_catalogue() {
    // The stores outlive a test, so states saved by one would change the next. An id without a
    // stored state counts as enabled, which is why emptying the stores is enough to return to the
    // start.
    for (auto* store : {&core::controller_enabled_states(), &core::effect_enabled_states(), &core::extension_enabled_states()})
        store->replace_enabled_states({});
    // The registries are emptied by a forced rebuild over a folder without plugins. The folder is
    // a named local so that it still exists while the rebuild scans it.
    const plugin::test::TempTree empty;
    (void)core::rebuild_plugin_registries_forced({{empty.path(), 1, false}});
}

class PluginMethods : public ::testing::Test {
protected:
    // The catalogue is reset here as well as in the destructor, so a test does not depend on what
    // ran before it in the same process.
    PluginMethods() {
        reset_catalogue();
        context.manager = world.manager;
        context.broadcaster = broadcaster_new(1024);
        context.startup_status = std::make_shared<api::SharedStartupStatus>();
        // The changing methods answer kPluginInitInProgress while this state is Pending or
        // Running. Without Complete here, nearly every test below would get that error instead of
        // a result.
        context.startup_status->status.plugins.state = api::StartupPhaseState::Complete;
        context.telemetry = std::make_shared<test_support::RecordingTelemetry>();
        // The roots are worked out at the time of the reload, from the config folder passed in and
        // the fixture's built-in folder. Tests replace this function to make a rebuild fail
        // without touching the disk.
        context.plugin_registry_reload = [this](const fs::path& dir) {
            return core::rebuild_plugin_registries_forced(core::plugin_roots(dir, core::PluginSourceMode::All, builtin()));
        };
        // The built-in root exists even in tests that put no plugin in it, so the scan gets a real
        // folder.
        fs::create_directories(builtin());
    }
    // The body runs before the members are destroyed, so the runtime is let go while the manager
    // and the temporary folders still exist. The registries are emptied after that, when the
    // fixture no longer holds a runtime whose extensions could be using them.
    ~PluginMethods() override {
        context.extensions.reset();  // stops what still runs
        reset_catalogue();
    }

    fs::path config() const { return world.manager->config_dir(); }
    fs::path builtin() const { return tmp.path() / "builtin"; }
    fs::path installed(std::string_view id) const { return core::plugin_install_dir(config(), id); }
    fs::path data_dir(std::string_view id) const { return core::plugin_data_dir(config(), id); }
    // The folder is "plugin" or "plugin-dev", the two drop folders a refresh imports from. The
    // name is free and need not match the plugin's id: staged("plugin", "off") holds acme.off in
    // one test.
    fs::path staged(std::string_view folder, std::string_view name) const { return config() / "import" / folder / name; }

    // A plugin installed by hand into its folder under `plugins`, without a registry entry.
    void user_plugin(std::string_view id, std::string_view type, std::string_view extra = "") const {
        // This only writes files. The plugin shows up in listings and can be started after load()
        // or a refresh has rebuilt the registries.
        write_plugin(installed(id), id, type, extra);
    }
    void builtin_plugin(std::string_view id, std::string_view type, std::string_view extra = "") const {
        write_plugin(builtin() / id, id, type, extra);
    }
    // A failed ASSERT returns from this helper and not from the test, so the test is marked as
    // failed but carries on with the registries as they are.
    void load() { ASSERT_TRUE(reload_plugin_registries(context)); }

    // The extension threads start through `start` (none: the system's).
    void start_extension_runtime(platform::ThreadStart start = {}) {
        // Creates the runtime without starting an extension; tests do that with
        // start_enabled_extensions, start_extension or a method call. A call that should start or
        // stop extensions therefore has to come after this one.
        context.extensions = std::make_shared<plugin::extension::ExtensionRuntime>(
            world.manager, context.broadcaster, world.manager->led_locks, plugin::extension::kDefaultStopBound,
            std::move(start));
    }
    std::vector<std::string> running() const { return context.extensions->running_ids(); }
    // Used where several extensions run, so that the comparison does not depend on the order in
    // which the runtime lists them.
    std::vector<std::string> sorted_running() const {
        auto ids = running();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The controller plugin kCtrl drives the serial port COM3 while it is enabled.
    void plug_in_controlled_device() {
        world.serial->set({manager::testing::usb_serial("COM3", 1, 2)});
        // The enabled state is read when the port is probed, not when this function is registered.
        // After the plugin is switched off the next probe gets an empty controller and the port
        // stays without a device; after it is switched on the same probe yields one again.
        world.plugins->on("COM3", [](const manager::DeviceCandidate&) -> manager::ControllerCreation {
            if (!core::controller_enabled_states().is_plugin_enabled(kCtrl)) return std::unique_ptr<manager::Controller>();
            auto controller = std::make_unique<manager::testing::FakeController>();
            controller->port_ = "COM3";
            // The owner ties the controller to the plugin id, which is what the tests rely on when
            // they expect the device to leave together with its plugin.
            controller->owner_ = std::string(kCtrl);
            controller->outputs_ = {manager::testing::linear_output("strip", 10)};
            return std::unique_ptr<manager::Controller>(std::move(controller));
        });
        // This first reconcile attaches the device and can itself leave journal entries and
        // events. Tests that compare those clear the journal and subscribe after calling this
        // helper.
        manager::reconcile_inventory(*world.manager, manager::ReconcileReason::hotplug, context.broadcaster);
        ASSERT_EQ(world.ports(), std::vector<std::string>{"COM3"});
    }

    // Parses the file afresh at each call, so it shows what has been saved and not what the stores
    // hold in memory. Both can differ after a failed write.
    json plugins_json() const { return json::parse(plugin::test::read_file(config() / "plugins.json")); }
    json registry_json() const { return json::parse(plugin::test::read_file(config() / "plugins/registry.json")); }

    // The listed item of the plugin, or null.
    json listed(std::string_view list, std::string_view id) {
        // The list is fetched anew for each lookup. A missing plugin gives a null value, and
        // indexing a non-const null with a key yields null again, so listed(...)["enabled"] then
        // fails the comparison instead of throwing.
        const json plugins = call("get_plugins");
        // Indexing a const object requires the key to exist. The answer carries the three lists
        // even when they are empty, so the lookup holds before a plugin is loaded.
        for (const json& item : plugins[std::string(list)])
            if (item["id"] == id) return item;
        return nullptr;
    }

    json call(std::string_view method, const json& params = json::object()) { return caller.call(method, params); }

    // The order of these members is their order of construction. The caller keeps a reference to
    // the context and the opener works in a folder under tmp, so both come after what they use.
    // Destruction runs the other way round.
    test::TempDir tmp;
    manager::testing::TestManager world;
    ServerContext context;
    MethodCaller caller{context};
    RecordingOpener opener{tmp.path() / "bin"};
};

TEST_F(PluginMethods, AreRegistered) {
    // The check uses EXPECT and prints the name, so one missing method does not hide others that
    // are missing too.
    for (const char* method :
         {"get_plugins", "get_plugin_dir", "open_plugin_dir", "open_plugin_data_dir", "refresh_plugins",
          "import_plugin_package", "cancel_plugin_import", "install_plugins", "delete_plugin", "reset_plugin",
          "set_controller_plugins_enabled", "set_effect_plugins_enabled", "set_extension_plugins_enabled",
          "ext_page_send"})
        EXPECT_TRUE(has_method(method)) << method;
}

// Covers the startup gate in both blocking states, then shows that a failed initialisation opens
// it again. The same effect id goes to the controller and extension switches too, since the gate
// answers before the kind of the plugin can matter.
TEST_F(PluginMethods, ChangingMethodsWaitForThePluginInitialisation) {
    // The plugin is really installed, so a delete that slipped through the gate would show up in
    // the folder check after the loop.
    user_plugin("fx", "effect");
    load();
    const std::pair<const char*, json> changing[] = {
        {"refresh_plugins", json::object()},
        {"install_plugins", {{"sessionId", "pkg-1"}}},
        {"delete_plugin", {{"pluginId", "fx"}}},
        {"reset_plugin", {{"pluginId", "fx"}}},
        {"set_controller_plugins_enabled", {{"pluginIds", {"fx"}}, {"enabled", false}}},
        {"set_effect_plugins_enabled", {{"pluginIds", {"fx"}}, {"enabled", false}}},
        {"set_extension_plugins_enabled", {{"pluginIds", {"fx"}}, {"enabled", false}}},
    };
    for (auto state : {api::StartupPhaseState::Pending, api::StartupPhaseState::Running}) {
        context.startup_status->status.plugins.state = state;
        for (const auto& [method, params] : changing)
            EXPECT_EQ(call(method, params), error(kPluginInitInProgress)) << method;
        // The gate comes before the parameters.
        EXPECT_EQ(call("delete_plugin"), error(kPluginInitInProgress));
        // These calls do not change the plugin set and pass the gate. The import answers with its
        // own complaint, that two characters are not a multiple of four, which proves the call got
        // as far as decoding.
        EXPECT_EQ(call("cancel_plugin_import", {{"sessionId", "pkg-1"}}), nullptr);
        EXPECT_EQ(call("ext_page_send", {{"extId", "x"}}), nullptr);
        EXPECT_EQ(call("import_plugin_package", {{"fileName", "a.velplugin"}, {"data", "QQ"}}),
                  error("Invalid base64 data: invalid length 2 (not a multiple of 4)"));
        EXPECT_EQ(call("get_plugins")["effects"].size(), 1u);
    }
    // After two rounds of refused calls the folder is still there and no state file has been
    // written, so the gate acted before any side effect.
    EXPECT_TRUE(fs::exists(installed("fx")));
    EXPECT_FALSE(fs::exists(config() / "plugins.json"));

    // Failed counts as finished, just like Complete: the refresh goes through although the
    // initialisation did not succeed.
    context.startup_status->status.plugins.state = api::StartupPhaseState::Failed;
    EXPECT_EQ(call("refresh_plugins"), nullptr);
}

// Holds the change lock on this thread, makes the call on another and watches that thread fall
// asleep. The answers are not compared, since neither the plugin nor the session exists; only the
// moment of answering counts.
TEST_F(PluginMethods, ChangingMethodsRunOneAtATime) {
    const std::pair<const char*, json> changing[] = {
        {"refresh_plugins", json::object()},
        {"delete_plugin", {{"pluginId", "fx"}}},
        {"reset_plugin", {{"pluginId", "fx"}}},
        {"install_plugins", {{"sessionId", "pkg-none"}}},
        {"set_effect_plugins_enabled", {{"pluginIds", {"fx"}}}},
        {"set_extension_plugins_enabled", {{"pluginIds", {"fx"}}}},
        {"set_controller_plugins_enabled", {{"pluginIds", {"fx"}}}},
    };
    for (const auto& [method, params] : changing) {
        auto held = lock_plugin_changes();  // another interface's change in progress
        std::atomic<bool> answered{false};
        // Hides the fixture member of the same name inside the loop, which is why the thread
        // builds a MethodCaller of its own. Zero means that the thread has not reported its id
        // yet.
        std::atomic<pid_t> caller{0};
        std::thread other([&, method = method, params = params] {
            // The kernel's thread id is needed to look up the state of this one thread;
            // std::thread::id does not offer it portably.
            caller = static_cast<pid_t>(::syscall(SYS_gettid));
            test_support::MethodCaller(context).call(method, params);
            answered = true;
        });
        // The call goes to sleep, waiting for the change in progress (or ends, which is the fault).
        while (caller == 0) std::this_thread::yield();
        // The wait ends when the call has answered, when the thread is in state S (sleeping), or
        // after 20 seconds. The deadline keeps a thread that does neither from blocking the loop
        // for good.
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             !answered && velkora::test::thread_state(caller) != 'S' && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        // This has to be EXPECT. An ASSERT would leave the test with a joinable thread, and
        // destroying that ends the whole process.
        EXPECT_FALSE(answered) << method << " ran while another change was in progress";
        // The lock is released before the join. The other way round, this thread would wait for a
        // call that is itself waiting for the lock held here.
        held.unlock();
        other.join();
        EXPECT_TRUE(answered) << method;
    }
    // The methods that change nothing in the plugin set do not wait.
    const auto held = lock_plugin_changes();
    // The lock is held by this same thread, so if one of these methods took it, the test would
    // hang here instead of reporting a wrong answer.
    EXPECT_EQ(call("get_plugins")["effects"], json::array());
    EXPECT_EQ(call("cancel_plugin_import", {{"sessionId", "pkg-none"}}), nullptr);
    EXPECT_EQ(call("ext_page_send", {{"extId", "x"}}), nullptr);
}

// ---- refresh ------------------------------------------------------------------------------------

TEST_F(PluginMethods, RefreshOfEmptyImportFoldersRestartsTheExtensionsAndAnnounces) {
    user_plugin(kExt, "extension");
    load();
    start_extension_runtime();
    plugin::extension::start_enabled_extensions(*context.extensions);
    ASSERT_EQ(running(), std::vector<std::string>{std::string(kExt)});
    // Subscribed once the extension has started, so that what is compared below comes from the
    // refresh.
    auto events = subscribe_events(*context.broadcaster);

    EXPECT_EQ(call("refresh_plugins"), nullptr);

    // The test did not create the drop folders; the refresh does so itself, even when there is
    // nothing to import.
    EXPECT_TRUE(fs::is_directory(config() / "import/plugin"));
    EXPECT_TRUE(fs::is_directory(config() / "import/plugin-dev"));
    EXPECT_EQ(running(), std::vector<std::string>{std::string(kExt)});
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"plugins-changed"});
    EXPECT_FALSE(fs::exists(config() / "plugins.json")) << "nothing was staged, so no state was written";
}

// Follows one refresh over three cases: an enabled controller with a device, an effect that was
// switched off, and a new effect staged in both drop folders. The installed copies have no
// description, so "staged copy" proves that the files were replaced.
TEST_F(PluginMethods, RefreshReplacesStagedCopiesAndGivesThemTheirStatesBack) {
    user_plugin(kCtrl, "controller");
    user_plugin("acme.off", "effect");
    load();
    // The state is saved before the refresh. The refresh has to bring back this false rather than
    // the default of true.
    ASSERT_EQ(call("set_effect_plugins_enabled", {{"pluginIds", {"acme.off"}}, {"enabled", false}}), nullptr);
    plug_in_controlled_device();
    // Drops the entries from attaching the device, so a disconnect found later belongs to the
    // refresh.
    world.journal->clear();
    write_plugin(staged("plugin", "ctrl"), kCtrl, "controller", R"("description":"staged copy")");
    write_plugin(staged("plugin", "off"), "acme.off", "effect", R"("description":"staged copy")");
    write_plugin(staged("plugin", "new"), "acme.new", "effect");
    // The same id twice: the first in scan order decides its state.
    write_plugin(staged("plugin-dev", "new-again"), "acme.new", "effect");
    auto events = subscribe_events(*context.broadcaster);

    EXPECT_EQ(call("refresh_plugins"), nullptr);

    const auto journal = world.journal->entries();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "disconnected COM3 Acme-Strip-unknown"), journal.end())
        << "the replaced controller's device went away while its files changed";
    EXPECT_EQ(world.ports(), std::vector<std::string>{"COM3"}) << "and came back with the new copy";
    const auto names = test_support::event_names(events);
    // One event for the device leaving while the plugin's files are replaced, one for its return
    // after the rebuild. A count of one would mean that one of the two steps went unannounced.
    EXPECT_EQ(std::count(names.begin(), names.end(), "devices-changed"), 2);
    EXPECT_EQ(names.back(), "plugins-changed");
    EXPECT_NE(std::find(names.begin(), names.end(), "plugin-import-progress"), names.end());

    EXPECT_EQ(listed("controllers", kCtrl)["description"]["raw"], "staged copy");
    EXPECT_EQ(listed("controllers", kCtrl)["enabled"], true);
    EXPECT_EQ(listed("effects", "acme.off")["description"]["raw"], "staged copy");
    EXPECT_EQ(listed("effects", "acme.off")["enabled"], false);
    EXPECT_EQ(listed("effects", "acme.new")["enabled"], true);
    EXPECT_EQ(listed("effects", "acme.new")["installSource"], "import-dev") << "the development copy was imported last";
    // The staged plugins get a stored state, including those at the default of true, and the id
    // staged twice appears once. The extension section is written even though it is empty.
    EXPECT_EQ(plugins_json(), json::parse(R"({"controllerPlugins":{"acme.ctrl":true},"extensionPlugins":{},
                                              "effectPlugins":{"acme.new":true,"acme.off":false}})"));
    EXPECT_FALSE(fs::exists(staged("plugin", "ctrl"))) << "the plain drop folder is emptied";
    EXPECT_TRUE(fs::exists(staged("plugin-dev", "new-again"))) << "the development folder is kept";
}

TEST_F(PluginMethods, RefreshListsThePluginsThatFailedToImport) {
    write_plugin(staged("plugin", "good"), "acme.good", "effect");
    write_plugin(staged("plugin", "bad"), "acme.bad", "effect");
    // The copy fails on the link that leads nowhere, while the manifest beside it can still be
    // read. So the plugin is found under its id and fails at the copying step, which gives the
    // message checked below.
    fs::create_symlink(tmp.path() / "nowhere", staged("plugin", "bad") / "dangling.lua");

    const json answer = call("refresh_plugins");

    ASSERT_TRUE(answer.contains("error"));
    const std::string text = answer["error"];
    EXPECT_TRUE(text.starts_with("Plugin refresh completed with errors:\nacme.bad: Failed to copy plugin files: ")) << text;
    // The heading has 37 characters, so its own line break is at offset 37 and the first plugin
    // line begins at 38. Searching from 39 passes over that break, and another one would mean a
    // second line.
    EXPECT_EQ(text.find('\n', 39), std::string::npos) << "one line per failed plugin";
    EXPECT_EQ(listed("effects", "acme.good")["installSource"], "import");
    EXPECT_EQ(listed("effects", "acme.bad"), nullptr);
}

// Checks the way back: a plugin that was being replaced and one that was not both have to run
// again when the rebuild fails.
TEST_F(PluginMethods, RefreshWhoseRebuildFailsGivesThePluginSetBack) {
    user_plugin(kExt, "extension");
    user_plugin("acme.other", "extension");
    load();
    start_extension_runtime();
    plugin::extension::start_enabled_extensions(*context.extensions);
    ASSERT_EQ(running().size(), 2u);
    write_plugin(staged("plugin", "ext"), kExt, "extension");
    // Replaced after load(), so the first rebuild succeeds and only the one inside the refresh
    // fails.
    context.plugin_registry_reload = [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("the disk went away"));
    };

    EXPECT_EQ(call("refresh_plugins"), error("Plugin refresh failed: the disk went away"));

    EXPECT_TRUE(core::extension_enabled_states().is_plugin_enabled(kExt));
    // Only the staged extension had its state changed and restored, so only it has an entry. The
    // other one stays at its default and is not written.
    EXPECT_EQ(plugins_json()["extensionPlugins"], json({{kExt, true}}));
    auto ids = running();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(kExt), "acme.other"}));
}

// ---- enabled-state services ----------------------------------------------------------------------

TEST_F(PluginMethods, SavingStatesStopsAtTheFirstKindThatCannotBeWritten) {
    fs::create_directories(config() / "plugins.json");  // a folder cannot be read as the state file
    // The effect comes first in this list, yet the error below names the controller kind: states
    // are saved kind by kind with controllers in front, whatever the order of the entries.
    const std::vector<PluginStateEntry> entries = {{"e1", false, PluginKind::effect},
                                                   {"c1", false, PluginKind::controller},
                                                   {"x1", false, PluginKind::extension}};
    const auto saved = save_plugin_enabled_states(*world.manager, entries);

    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to save controller plugin enabled state: Failed to read plugins state"))
        << saved.error();
    // The store in memory takes the new state before the file is written. After a failure it can
    // therefore be ahead of the disk, and a caller that wants the old state has to put it back.
    EXPECT_FALSE(core::controller_enabled_states().is_plugin_enabled("c1")) << "the failed kind keeps its new states";
    EXPECT_TRUE(core::effect_enabled_states().enabled_states_snapshot().empty());
    EXPECT_TRUE(core::extension_enabled_states().enabled_states_snapshot().empty());
}

// Suspending returns the previous states, which the caller needs to restore them, and stores false
// for the ids in the meantime.
TEST_F(PluginMethods, SuspendingHandlesEachIdOnceAndRestartsRunnersForEffects) {
    user_plugin("fx", "effect");
    load();
    ASSERT_TRUE(save_plugin_enabled_states(*world.manager, {{"fx", false, PluginKind::effect}}));
    // A device that comes from no plugin in the list has to stay attached while effects are
    // suspended.
    auto device = std::make_unique<manager::testing::FakeController>();
    device->port_ = "ext-1";
    ASSERT_TRUE(manager::attach_controller(world.manager->table, std::move(device), manager::ControllerOrigin::extension));
    const int ensured = world.lighting->ensured;
    auto events = subscribe_events(*context.broadcaster);

    const auto previous = suspend_plugins_for_change(context, {{"fx", PluginKind::effect}, {"fx", PluginKind::effect},
                                                               {"new", PluginKind::effect}});

    ASSERT_TRUE(previous);
    // Three entries go in and two come out, in order of first mention. The second mention of fx
    // must not be read after the first was switched off, and "new" has no stored state and so
    // reports true.
    EXPECT_EQ(*previous, (std::vector<PluginStateEntry>{{"fx", false, PluginKind::effect}, {"new", true, PluginKind::effect}}));
    EXPECT_EQ(plugins_json()["effectPlugins"], json({{"fx", false}, {"new", false}}));
    EXPECT_GT(world.lighting->ensured, ensured) << "the runners were asked again";
    EXPECT_EQ(world.ports(), std::vector<std::string>{"ext-1"});
    EXPECT_TRUE(test_support::event_names(events).empty()) << "no device changed";
}

TEST_F(PluginMethods, ResolvesTheDisplayNameOfAScopeKey) {
    write_file(installed(kCtrl) / "manifest.json",
               R"({"id":"acme.ctrl","version":"1.0.0","name":"acme_name","publisher":"Acme","type":"controller",
                   "language":"lua","entry":"main.lua","match":{"protocol":"serial"},
                   "locales":{"de":{"acme_name":"Acme DE"}}})");
    write_file(installed(kCtrl) / "main.lua", "return {}\n");
    user_plugin(kExt, "extension");
    load();

    const api::LocalizedText ctrl_name{"acme_name", {{"de", "Acme DE"}}};
    const api::LocalizedText ext_name{"acme.ext name", {}};
    const api::LocalizedText fallback{"fallback", {}};
    // A controller id is accepted with or without its prefix but takes no tail. An extension id
    // needs its prefix and may be followed by further dotted parts. In extension.acme.extra the id
    // acme.ext matches only as letters and not up to a dot, so that key gets the fallback.
    const std::pair<std::string_view, api::LocalizedText> cases[] = {
        {"controller.acme.ctrl", ctrl_name},
        {"acme.ctrl", ctrl_name},
        {"extension.acme.ext", ext_name},
        {"extension.acme.ext.light.3", ext_name},
        {"extension.acme.extra", fallback},
        {"acme.ext", fallback},
        {"controller.acme.ctrl.x", fallback},
        {"extension.acme.ctrl", fallback},
        {"", fallback},
    };
    for (const auto& [key, name] : cases) {
        const auto resolved = resolve_plugin_scope(key, "fallback");
        EXPECT_EQ(resolved.raw, name.raw) << key;
        EXPECT_EQ(resolved.by_locale, name.by_locale) << key;
    }
    EXPECT_EQ(parse_colors_param("bad"), "Invalid colors: bad");
}

// ---- listing --------------------------------------------------------------------------------------

TEST_F(PluginMethods, ListsEveryLoadedPluginWithItsStateAndOrigin) {
    // Null parameters are accepted, and an empty catalogue still answers with the three lists.
    EXPECT_EQ(call("get_plugins", nullptr), json::parse(R"({"controllers":[],"effects":[],"extensions":[]})"));

    builtin_plugin("fx.builtin", "effect",
                   R"("category":"ambient","icon":"sun","permissions":["screen"],"license":"MIT",
                      "params":[{"type":"toggle","key":"on","label":"On","default":true}])");
    user_plugin("fx.package", "effect");
    user_plugin("fx.manual", "effect");
    user_plugin(kCtrl, "controller");
    write_file(installed(kExt) / "page/index.html", "<p>");
    user_plugin(kExt, "extension", R"("page":"page/index.html","description":"Does things")");
    {
        // The lock covers loading, changing and saving the index as one step. The inner block ends
        // before load(), so the lock is not held during the rebuild and the calls after it.
        const auto lock = core::lock_registry_index();
        auto index = core::load_registry_index_from_base(config());
        // This entry is the only thing that makes fx.package a package plugin. fx.manual is
        // written the same way but has no entry and is listed as manual.
        core::insert_registry_entry(index, "fx.package", {core::sha256_hex("fx.package"), "effect", "1.0.0", "Acme",
                                                          api::PluginSource::Package, std::nullopt});
        // The index does not decide for a built-in plugin.
        core::insert_registry_entry(index, "fx.builtin", {core::sha256_hex("fx.builtin"), "effect", "1.0.0", "Acme",
                                                          api::PluginSource::Package, std::nullopt});
        ASSERT_TRUE(core::save_registry_index_to_base(config(), index));
    }
    load();
    ASSERT_EQ(call("set_controller_plugins_enabled", {{"pluginIds", {kCtrl}}, {"enabled", false}}), nullptr);

    // The whole item is compared, so a surplus key fails too. The category comes back as the
    // group, texts become objects with a raw member, and neither a description nor a data folder
    // is listed because the plugin has none.
    EXPECT_EQ(listed("effects", "fx.builtin"), json({
        {"id", "fx.builtin"}, {"name", {{"raw", "fx.builtin name"}}}, {"enabled", true},
        {"group", {{"raw", "ambient"}}}, {"icon", "sun"}, {"permissions", {"screen"}}, {"version", "1.0.0"},
        {"publisher", "Acme"}, {"license", "MIT"},
        {"params", json::parse(R"([{"type":"toggle","key":"on","label":{"raw":"On"},"default":true}])")},
        {"pluginDir", (builtin() / "fx.builtin").string()}, {"builtIn", true}, {"installSource", "built-in"},
        {"reimportsOnRefresh", false}}));
    const json package = listed("effects", "fx.package");
    EXPECT_EQ(package["installSource"], "package");
    EXPECT_EQ(package["builtIn"], false);
    EXPECT_EQ(package["pluginDir"], installed("fx.package").string());
    // A missing icon is listed as null, while a missing data folder leaves its key out. A reader
    // of the list has to handle both forms.
    EXPECT_EQ(package["icon"], nullptr);
    EXPECT_FALSE(package.contains("dataDir"));
    EXPECT_EQ(listed("effects", "fx.manual")["installSource"], "manual");
    EXPECT_EQ(listed("controllers", kCtrl)["enabled"], false);
    const json ext = listed("extensions", kExt);
    EXPECT_EQ(ext["page"], json({{"type", "path"}, {"value", (installed(kExt) / "page/index.html").string()}}));
    EXPECT_EQ(ext["description"], json({{"raw", "Does things"}}));

    // Opening the data folder creates it, and the next listing then includes its path without a
    // reload.
    EXPECT_EQ(call("open_plugin_data_dir", {{"pluginId", "fx.package"}}), nullptr);
    EXPECT_EQ(listed("effects", "fx.package")["dataDir"], data_dir("fx.package").string());
}

TEST_F(PluginMethods, ReimportsOnRefreshOnlyWhileTheDevelopmentSourceIsThere) {
    write_plugin(staged("plugin-dev", "dev"), "fx.dev", "effect");
    ASSERT_EQ(call("refresh_plugins"), nullptr);
    EXPECT_EQ(listed("effects", "fx.dev")["installSource"], "import-dev");
    EXPECT_EQ(listed("effects", "fx.dev")["reimportsOnRefresh"], true);

    // No reload follows the removal, yet the answer changes: the flag is worked out when the
    // plugins are listed, from whether the source folder exists at that moment.
    fs::remove_all(staged("plugin-dev", "dev"));
    EXPECT_EQ(listed("effects", "fx.dev")["reimportsOnRefresh"], false);
    // The method takes no parameters and ignores what is passed, here a bare number.
    EXPECT_EQ(call("get_plugin_dir", 7), (config() / "plugins").string());
}

TEST_F(PluginMethods, OpenPluginFoldersCreateThemFirst) {
    builtin_plugin("fx.builtin", "effect");
    load();
    // A plugin id that is not a string counts as not given and opens the common plugins folder. An
    // unknown id is no error: the folder it would be installed into is created and opened.
    const std::pair<json, fs::path> cases[] = {
        {json::object(), config() / "plugins"},
        {{{"pluginId", 5}}, config() / "plugins"},
        {{{"pluginId", "fx.builtin"}}, builtin() / "fx.builtin"},
        {{{"pluginId", "nobody"}}, installed("nobody")},
    };
    for (const auto& [params, dir] : cases) {
        EXPECT_EQ(call("open_plugin_dir", params), nullptr) << params;
        EXPECT_TRUE(fs::is_directory(dir)) << params;
        EXPECT_EQ(opener.args(), dir.string() + "\n") << params;
    }
    EXPECT_EQ(call("open_plugin_data_dir", {{"pluginId", "nobody"}}), nullptr);
    EXPECT_EQ(opener.args(), data_dir("nobody").string() + "\n");

    EXPECT_EQ(call("open_plugin_data_dir"), error("Missing param: pluginId"));
    // The data folder exists from the call before, so it is removed first. A plain file in its
    // place then makes creating a folder below it fail.
    fs::remove_all(config() / "data");
    write_file(config() / "data", "a file where the data folders go");
    EXPECT_EQ(call("open_plugin_data_dir", {{"pluginId", "x"}}).value("error", "").rfind("Failed to create data dir: ", 0), 0u);
    // The folder could not be created, so the opener must not have been started.
    EXPECT_FALSE(opener.ran());
}

// ---- packages -------------------------------------------------------------------------------------

TEST_F(PluginMethods, InstallsAPackageImportedFromBase64) {
    using plugin::test::zfile;
    // One package holds two plugins. The theme can be read and listed but its type cannot be
    // installed, which lets the test refuse an install and then repeat it without the theme.
    const std::string data = package_base64({
        zfile("fx/manifest.json", plugin::test::manifest_json("pkg.fx", "effect", R"("description":"From a package")")),
        zfile("fx/main.lua", "return {}\n"),
        zfile("theme/manifest.json", plugin::test::manifest_json("pkg.theme", "theme")),
        zfile("theme/main.lua", "return {}\n"),
    });
    const json imported = call("import_plugin_package", {{"fileName", "Acme Pack.velplugin"}, {"data", data}});
    ASSERT_TRUE(imported.contains("sessionId")) << imported;
    const std::string session = imported["sessionId"];
    EXPECT_EQ(imported["sourceName"], "Acme Pack");
    EXPECT_EQ(imported["plugins"], json::parse(R"([
        {"id":"pkg.fx","name":{"raw":"pkg.fx name"},"description":{"raw":"From a package"},"pluginType":"effect",
         "version":"1.0.0","publisher":"Acme"},
        {"id":"pkg.theme","name":{"raw":"pkg.theme name"},"pluginType":"theme","version":"1.0.0","publisher":"Acme"}])"));

    // The types are checked before the files are installed. pkg.fx stands first in the request and
    // could be installed, but one unsupported plugin refuses the request as a whole and its folder
    // does not appear.
    EXPECT_EQ(call("install_plugins", {{"sessionId", session}, {"pluginIds", {"pkg.fx", "pkg.theme"}}}),
              error("Unsupported plugin type 'theme' for 'pkg.theme'"));
    EXPECT_FALSE(fs::exists(installed("pkg.fx")));
    auto events = subscribe_events(*context.broadcaster);
    // The refused attempt did not use up the session, so the same id works again. The answer is an
    // array of the installed ids.
    EXPECT_EQ(call("install_plugins", {{"sessionId", session}, {"pluginIds", {"pkg.fx"}}}), json({"pkg.fx"}));
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");

    const json item = listed("effects", "pkg.fx");
    EXPECT_EQ(item["installSource"], "package");
    EXPECT_EQ(item["enabled"], true);
    EXPECT_EQ(item["reimportsOnRefresh"], false);
    EXPECT_EQ(plugins_json()["effectPlugins"], json({{"pkg.fx", true}}));
    // A successful install ends the session, so its id is unknown from then on.
    EXPECT_EQ(call("install_plugins", {{"sessionId", session}}), error("Unknown or expired import session: " + session));
}

TEST_F(PluginMethods, ReinstallingADisabledPluginKeepsItDisabled) {
    using plugin::test::zfile;
    // The description is the only difference between the packages and shows which one is
    // installed.
    const auto package = [](std::string_view description) {
        return package_base64({zfile("ext/manifest.json", plugin::test::manifest_json(kExt, "extension",
                                                                                      "\"description\":\"" + std::string(description) + "\"")),
                               zfile("ext/main.lua", std::string(kEchoExtension))});
    };
    // The runtime has to exist before the first install, since the install itself is expected to
    // start the extension.
    start_extension_runtime();
    const auto install = [&](std::string_view description) {
        const json imported = call("import_plugin_package", {{"fileName", "p.velplugin"}, {"data", package(description)}});
        return call("install_plugins", {{"sessionId", imported["sessionId"]}, {"pluginIds", {kExt}}});
    };
    ASSERT_EQ(install("first"), json({kExt}));
    EXPECT_EQ(running(), std::vector<std::string>{std::string(kExt)}) << "a new extension starts enabled";
    ASSERT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt}}, {"enabled", false}}), nullptr);
    ASSERT_TRUE(running().empty());

    ASSERT_EQ(install("second"), json({kExt}));
    EXPECT_EQ(listed("extensions", kExt)["description"]["raw"], "second");
    EXPECT_EQ(listed("extensions", kExt)["enabled"], false);
    EXPECT_TRUE(running().empty());

    // Without plugin ids nothing is installed, but the call still announces a change and ends the
    // session. Cancelling a session that no longer exists answers null as well.
    const json empty = call("import_plugin_package", {{"fileName", "p.velplugin"}, {"data", package("third")}});
    auto events = subscribe_events(*context.broadcaster);
    EXPECT_EQ(call("install_plugins", {{"sessionId", empty["sessionId"]}}), json::array());
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");
    EXPECT_EQ(call("cancel_plugin_import", {{"sessionId", empty["sessionId"]}}), nullptr) << "the session has ended";
}

TEST_F(PluginMethods, RefusesPackageDataThatIsNotCanonicalBase64) {
    // In QR== the character R has the value 17, binary 010001. Two of its six bits complete the
    // first byte and the last four, 0001, are left over; canonical data has zeros there. The line
    // break and the space show that whitespace is not skipped, and the last row that the URL
    // alphabet is refused.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"QQ", "invalid length 2 (not a multiple of 4)"},
        {"QR==", "non-zero trailing bits at offset 1"},
        {"QUI=\n", "invalid length 5 (not a multiple of 4)"},
        {"Q=Q=", "invalid padding at offset 1"},
        {"QU I", "invalid character 0x20 at offset 2"},
        {"QU-_", "invalid character '-' at offset 2"},
    };
    for (const auto& [data, message] : cases)
        EXPECT_EQ(call("import_plugin_package", {{"fileName", "p.velplugin"}, {"data", data}}),
                  error("Invalid base64 data: " + std::string(message)))
            << data;
    EXPECT_EQ(call("import_plugin_package", {{"data", "QUJD"}}), error("Missing param: fileName"));
    EXPECT_EQ(call("import_plugin_package", {{"fileName", "p"}}), error("Missing param: data"));
    EXPECT_EQ(call("cancel_plugin_import"), error("Missing param: sessionId"));
}

// ---- delete and reset -----------------------------------------------------------------------------

TEST_F(PluginMethods, DeleteRefusesBuiltInPlugins) {
    builtin_plugin("fx.builtin", "effect");
    load();
    // The request also asks for the data to go, but the refusal comes first: neither the plugin's
    // folder nor a stored state is touched.
    EXPECT_EQ(call("delete_plugin", {{"pluginId", "fx.builtin"}, {"deleteData", true}}),
              error("Cannot delete built-in plugin 'fx.builtin'. Use reset_plugin instead."));
    EXPECT_TRUE(fs::exists(builtin() / "fx.builtin/manifest.json"));
    EXPECT_FALSE(fs::exists(config() / "plugins.json"));
    EXPECT_EQ(call("delete_plugin"), error("Missing param: pluginId"));
}

// Deleting an unknown id is a success. The index is written with no plugins and the change is
// announced, but there is no state to suspend and so no plugins.json.
TEST_F(PluginMethods, DeleteOfAnUnknownIdStillRewritesTheIndexAndAnnounces) {
    auto events = subscribe_events(*context.broadcaster);
    EXPECT_EQ(call("delete_plugin", {{"pluginId", "nobody"}}), nullptr);
    EXPECT_EQ(registry_json(), json::parse(R"({"schemaVersion":1,"plugins":{}})"));
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"plugins-changed"});
    EXPECT_FALSE(fs::exists(config() / "plugins.json"));
}

TEST_F(PluginMethods, DeleteStopsARunningExtensionForGood) {
    // Brought in by a refresh rather than written by hand, so the registry has an entry that the
    // delete can be seen to remove.
    write_plugin(staged("plugin", "ext"), kExt, "extension");
    ASSERT_EQ(call("refresh_plugins"), nullptr);  // installed with a registry entry
    write_file(data_dir(kExt) / "settings.json", "{}");
    start_extension_runtime();
    plugin::extension::start_enabled_extensions(*context.extensions);
    ASSERT_EQ(running(), std::vector<std::string>{std::string(kExt)});

    // The number 1 does not count as true, so the plugin's folder goes and its data stays.
    EXPECT_EQ(call("delete_plugin", {{"pluginId", kExt}, {"deleteData", 1}}), nullptr);  // only true deletes data
    EXPECT_TRUE(running().empty());
    EXPECT_FALSE(fs::exists(installed(kExt)));
    EXPECT_TRUE(fs::exists(data_dir(kExt) / "settings.json"));
    EXPECT_EQ(registry_json()["plugins"], json::object());
    // The id stays in the state file as disabled, although the plugin itself is gone from the
    // disk, the index and the listing.
    EXPECT_EQ(plugins_json()["extensionPlugins"], json({{kExt, false}}));
    EXPECT_EQ(listed("extensions", kExt), nullptr);

    user_plugin("fx", "effect");
    write_file(data_dir("fx") / "settings.json", "{}");
    load();
    EXPECT_EQ(call("delete_plugin", {{"pluginId", "fx"}, {"deleteData", true}}), nullptr);
    EXPECT_FALSE(fs::exists(data_dir("fx")));
}

// A folder that nothing may change, not even root: the file system's immutable flag, cleared again
// at the end. Only root may set it, and not every file system has it: `held` tells.
class ImmutableFolder {
public:
    // dir_ is declared before held_ and so is set first; set(true) already opens that path. If the
    // flag cannot be set, held_ is false and there is nothing to undo later.
    explicit ImmutableFolder(fs::path dir) : dir_(std::move(dir)), held_(set(true)) {}
    // The object is a local of the test, so the flag is cleared before the fixture removes its
    // temporary folders, which would fail on an immutable one.
    ~ImmutableFolder() { release(); }
    // With a copy, two objects would answer for one flag, and the first to be destroyed would
    // clear it under the other.
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool held() const { return held_; }
    void release() {
        // May be called more than once. If clearing the flag fails, held_ stays true, and the
        // destructor tries again.
        if (held_) held_ = !set(false);
    }

private:
    bool set(bool on) const {
        // The flags are read and written through a descriptor of the folder itself. O_DIRECTORY
        // makes the open fail on anything that is not a folder.
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // The flags are read first and only the one bit is changed, so other attributes of the
            // folder keep their values. The result goes back as a complete set.
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    fs::path dir_;
    bool held_ = false;
};

// A delete whose folder cannot go starts the extension it stopped again; one whose thread the
// system does not give is answered after the removal's error, once the change is announced.
TEST_F(PluginMethods, AFailedDeleteAnswersTheExtensionsThatDidNotStartAgain) {
    velkora::test::RefusedThreadNames threads;
    user_plugin(kExt, "extension");
    load();
    start_extension_runtime(threads.start());
    plugin::extension::start_enabled_extensions(*context.extensions);
    ASSERT_EQ(running(), std::vector<std::string>{std::string(kExt)});
    // With the flag set, entries in the folder can be neither removed nor added, so the delete
    // fails with "operation not permitted" even for root.
    ImmutableFolder held(installed(kExt));
    if (!held.held()) GTEST_SKIP() << "this file system or user cannot keep a folder from being removed";
    // Refused only now, so the first start above succeeded. The name is "ext-" followed by the
    // extension's id, and the next attempt to start that thread fails.
    threads.refuse({"ext-" + std::string(kExt)});
    auto events = subscribe_events(*context.broadcaster);

    const json answer = call("delete_plugin", {{"pluginId", kExt}});
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string text = answer["error"];
    // The answer holds two failures in the order they happened: first the removal with its path,
    // then, on a line of its own, the extension that was stopped for the delete and could not be
    // started again.
    EXPECT_TRUE(text.starts_with("Failed to delete plugin directory: " +
                                 std::make_error_code(std::errc::operation_not_permitted).message() +
                                 " (path: " + installed(kExt).string() + ")"))
        << text;
    EXPECT_TRUE(text.ends_with("\n" + std::string(kExt) + ": Failed to spawn extension thread: " +
                               velkora::test::refused_thread_text()))
        << text;
    // One refused thread shows that the restart was attempted, and exactly once.
    EXPECT_EQ(threads.refused(), std::vector<std::string>{"ext-" + std::string(kExt)});
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"plugins-changed"});
    EXPECT_TRUE(fs::exists(installed(kExt) / "manifest.json"));
    // The delete had suspended the extension, and the failure gives its state back. It is enabled
    // without running, so a later start can pick it up.
    EXPECT_EQ(listed("extensions", kExt)["enabled"], true);

    // Once the folder may go, the delete goes through.
    held.release();
    threads.refuse({});
    EXPECT_EQ(call("delete_plugin", {{"pluginId", kExt}}), nullptr);
    EXPECT_FALSE(fs::exists(installed(kExt)));
}

// The user's copy hides the built-in one of the same id. The reset removes that copy, and the
// built-in extension takes its place with the same state and keeps running.
TEST_F(PluginMethods, ResetOfAnOverriddenBuiltInExtensionKeepsItRunning) {
    builtin_plugin(kExt, "extension");
    user_plugin(kExt, "extension", R"("description":"my override")");
    write_file(data_dir(kExt) / "settings.json", "{}");
    load();
    start_extension_runtime();
    plugin::extension::start_enabled_extensions(*context.extensions);
    // Confirms the starting point: the user's copy is the one listed while both exist.
    ASSERT_EQ(listed("extensions", kExt)["builtIn"], false);

    EXPECT_EQ(call("reset_plugin", {{"pluginId", kExt}}), nullptr);

    const json item = listed("extensions", kExt);
    EXPECT_EQ(item["builtIn"], true);
    EXPECT_EQ(item["enabled"], true);
    EXPECT_EQ(running(), std::vector<std::string>{std::string(kExt)});
    EXPECT_EQ(plugins_json()["extensionPlugins"], json({{kExt, true}}));
    EXPECT_TRUE(fs::exists(data_dir(kExt))) << "the data stays without resetData";
    // No override is left at this point, yet the reset still succeeds: it deletes the data, and
    // the extension is running afterwards.
    EXPECT_EQ(call("reset_plugin", {{"pluginId", kExt}, {"resetData", true}}), nullptr);
    EXPECT_FALSE(fs::exists(data_dir(kExt)));
    EXPECT_EQ(running(), std::vector<std::string>{std::string(kExt)});
}

// ---- enabled states -------------------------------------------------------------------------------

TEST_F(PluginMethods, EffectSwitchesDefaultToOnAndAlwaysSave) {
    auto events = subscribe_events(*context.broadcaster);
    EXPECT_EQ(call("set_effect_plugins_enabled", {{"pluginIds", {"a", "b"}}, {"enabled", false}}), nullptr);
    // The text "no" is not a boolean, so the switch takes its default of true and b is enabled
    // again.
    EXPECT_EQ(call("set_effect_plugins_enabled", {{"pluginIds", {"b"}}, {"enabled", "no"}}), nullptr);
    EXPECT_EQ(plugins_json()["effectPlugins"], json({{"a", false}, {"b", true}}));
    fs::remove(config() / "plugins.json");
    // Without parameters the list of ids is empty and no state changes, but the file just removed
    // is written again and the change is announced.
    EXPECT_EQ(call("set_effect_plugins_enabled"), nullptr);
    EXPECT_TRUE(fs::exists(config() / "plugins.json"));
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>(3, "plugins-changed"));

    // A missing list is accepted, but one that is given has to be an array of strings. Refused are
    // a text, an explicit null, an array with a number and an object.
    for (const json& ids : {json("abc"), json(nullptr), json({1}), json({{"a", true}})}) {
        const json answer = call("set_effect_plugins_enabled", {{"pluginIds", ids}, {"enabled", true}});
        EXPECT_TRUE(answer.value("error", "").starts_with("Invalid pluginIds: ")) << ids << " " << answer;
    }
    // The refused calls asked for enabled true, one of them with "a" as a key. It is still off
    // from the first call, so they changed nothing.
    EXPECT_FALSE(core::effect_enabled_states().is_plugin_enabled("a"));
}

TEST_F(PluginMethods, ExtensionSwitchesStartAndStopOnlyWhatChanges) {
    user_plugin(kExt, "extension");
    load();
    start_extension_runtime();
    // The call compares old and new states. The extension already counts as enabled by default, so
    // there is no change to act on, even though it is not running.
    EXPECT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt}}}), nullptr);
    EXPECT_TRUE(running().empty()) << "an extension that was never switched off is not started";

    plugin::extension::start_extension(*context.extensions, kExt);
    auto events = subscribe_events(*context.broadcaster);
    EXPECT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt}}, {"enabled", false}}), nullptr);
    EXPECT_TRUE(running().empty());
    const auto names = test_support::event_names(events);
    // Switching off ends with two events in this order, since devices can go with a stopped
    // extension. Switching on, checked below, gives just plugins-changed.
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"plugins-changed", "devices-changed"}));

    EXPECT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt}}, {"enabled", true}}), nullptr);
    EXPECT_EQ(running(), std::vector<std::string>{std::string(kExt)});
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"plugins-changed"});
    EXPECT_EQ(plugins_json()["extensionPlugins"], json({{kExt, true}}));
}

// Goes through switching on, refresh, failed refresh, reset and install with one thread refused.
// Each of them has to finish its work and announce it before it answers with the failure. The
// steps build on each other, so their order cannot be changed freely.
TEST_F(PluginMethods, AnExtensionThreadThatCannotStartIsAnsweredOnceTheRestIsDone) {
    velkora::test::RefusedThreadNames threads;
    const std::string failed = ": Failed to spawn extension thread: " + velkora::test::refused_thread_text();
    const std::string ext_failed = std::string(kExt) + failed;
    builtin_plugin(kExt, "extension");
    user_plugin(kExt, "extension", R"("description":"my override")");
    user_plugin("acme.other", "extension");
    load();
    start_extension_runtime(threads.start());
    // Both are switched off first, because switching on starts only extensions whose state really
    // changes.
    ASSERT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt, "acme.other"}}, {"enabled", false}}), nullptr);
    threads.refuse({"ext-" + std::string(kExt)});
    auto events = subscribe_events(*context.broadcaster);

    // Switched on: the other one starts and the change is announced; the answer names the one
    // that did not start, which stays enabled.
    EXPECT_EQ(call("set_extension_plugins_enabled", {{"pluginIds", {kExt, "acme.other"}}, {"enabled", true}}),
              error(ext_failed));
    EXPECT_EQ(running(), std::vector<std::string>{"acme.other"});
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"plugins-changed"});
    EXPECT_EQ(plugins_json()["extensionPlugins"], json({{kExt, true}, {"acme.other", true}}));

    // A refresh starts every extension again and lists the one that did not start beside the
    // imports; a refresh whose rebuild fails appends it to its own error.
    write_plugin(staged("plugin", "new"), "acme.new", "effect");
    EXPECT_EQ(call("refresh_plugins"), error("Plugin refresh completed with errors:\n" + ext_failed));
    EXPECT_EQ(listed("effects", "acme.new")["enabled"], true) << "the import went through";
    EXPECT_EQ(running(), std::vector<std::string>{"acme.other"});
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");
    // Kept so that the reset and the install further down rebuild the registries for real again.
    const auto reload = context.plugin_registry_reload;
    context.plugin_registry_reload = [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("the disk went away"));
    };
    // The failed rebuild still leads to a restart of the extensions, so its error comes first and
    // the refused thread follows on the next line.
    EXPECT_EQ(call("refresh_plugins"), error("Plugin refresh failed: the disk went away\n" + ext_failed));
    EXPECT_EQ(running(), std::vector<std::string>{"acme.other"});
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");
    context.plugin_registry_reload = reload;

    // A reset gives the built-in copy the state of the override; its start fails the same way.
    EXPECT_EQ(call("reset_plugin", {{"pluginId", kExt}}), error(ext_failed));
    EXPECT_EQ(listed("extensions", kExt)["builtIn"], true);
    EXPECT_EQ(listed("extensions", kExt)["enabled"], true);
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");

    // An installed extension whose thread does not start is installed and announced all the same.
    using plugin::test::zfile;
    const json imported = call("import_plugin_package",
                               {{"fileName", "p.velplugin"},
                                {"data", package_base64({zfile("ext/manifest.json", plugin::test::manifest_json("pkg.ext", "extension")),
                                                         zfile("ext/main.lua", std::string(kEchoExtension))})}});
    // The new list replaces the old one, so the first name has to be repeated to stay refused.
    threads.refuse({"ext-" + std::string(kExt), "ext-pkg.ext"});
    EXPECT_EQ(call("install_plugins", {{"sessionId", imported["sessionId"]}, {"pluginIds", {"pkg.ext"}}}),
              error("pkg.ext" + failed));
    EXPECT_EQ(listed("extensions", "pkg.ext")["enabled"], true);
    EXPECT_EQ(test_support::event_names(events).back(), "plugins-changed");
    EXPECT_EQ(running(), std::vector<std::string>{"acme.other"});

    // Once threads can be had, the next start runs them.
    threads.refuse({});
    // The failed starts left the extensions enabled, so an ordinary refresh is enough to run the
    // three of them; nothing has to be switched on again.
    EXPECT_EQ(call("refresh_plugins"), nullptr);
    EXPECT_EQ(sorted_running(), (std::vector<std::string>{std::string(kExt), "acme.other", "pkg.ext"}));
}

TEST_F(PluginMethods, ControllerSwitchesRemoveAndProbeTheirDevices) {
    user_plugin(kCtrl, "controller");
    load();
    plug_in_controlled_device();
    world.journal->clear();
    auto events = subscribe_events(*context.broadcaster);

    // The parameter is a text and not a list, and the device is still there afterwards: the ids
    // are checked before a device is removed.
    EXPECT_EQ(call("set_controller_plugins_enabled", {{"pluginIds", "abc"}, {"enabled", false}}).value("error", "").rfind("Invalid pluginIds: ", 0), 0u);
    EXPECT_EQ(world.ports(), std::vector<std::string>{"COM3"});

    // The id without a plugin is accepted, and its state is stored beside the real one. It does
    // not stop the real plugin's device from being removed.
    EXPECT_EQ(call("set_controller_plugins_enabled", {{"pluginIds", {kCtrl, "acme.none"}}, {"enabled", false}}), nullptr);
    EXPECT_TRUE(world.ports().empty());
    // Controller switches announce just the device change here, unlike the effect and extension
    // switches, which send plugins-changed.
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"devices-changed"});
    EXPECT_EQ(world.journal->entries(), std::vector<std::string>{"disconnected COM3 Acme-Strip-unknown"});
    EXPECT_EQ(plugins_json()["controllerPlugins"], json({{"acme.none", false}, {kCtrl, false}}));

    // Without "enabled" the switch defaults to true. The port is still plugged in, and the probe
    // reads the new state and gets a controller again.
    EXPECT_EQ(call("set_controller_plugins_enabled", {{"pluginIds", {kCtrl}}}), nullptr);
    EXPECT_EQ(world.ports(), std::vector<std::string>{"COM3"}) << "the re-enabled plugin's device is probed again";
    EXPECT_EQ(test_support::event_names(events), std::vector<std::string>{"devices-changed"});
}

// ---- extension pages ------------------------------------------------------------------------------

TEST_F(PluginMethods, PageMessagesReachTheRunningExtension) {
    EXPECT_EQ(call("ext_page_send", {{"extId", kExt}, {"data", 1}}), nullptr) << "no extension runtime yet";
    // Written by hand because the extension needs the echoing main.lua in place of the one the
    // helper writes.
    write_file(installed(kExt) / "manifest.json", plugin::test::manifest_json(kExt, "extension"));
    write_file(installed(kExt) / "main.lua", std::string(kEchoExtension));
    load();
    start_extension_runtime();
    plugin::extension::start_extension(*context.extensions, kExt);
    auto events = subscribe_events(*context.broadcaster);

    // A message to an extension that is not running is dropped and still answers null, so the page
    // cannot tell from the answer whether it arrived.
    EXPECT_EQ(call("ext_page_send", {{"extId", "nobody"}, {"data", "lost"}}), nullptr);
    EXPECT_EQ(call("ext_page_send", {{"extId", kExt}, {"data", {{"hello", {1, 2}}}}}), nullptr);
    EXPECT_EQ(call("ext_page_send", {{"extId", kExt}}), nullptr);
    std::vector<std::pair<std::string, json>> seen;
    // The echo comes from the extension's own thread, some time after the call has answered. The
    // loop gathers events across rounds, up to 500 times 20 ms or about 10 seconds, and ends early
    // once both have arrived.
    for (int i = 0; i < 500 && seen.size() < 2; ++i) {
        for (auto& event : test_support::take_events(events)) seen.push_back(std::move(event));
        std::this_thread::sleep_for(20ms);
    }
    const std::string name = "ext-page-message:" + std::string(kExt);
    // The two echoes keep the order of sending, and the message sent without data arrives as null.
    // The one for "nobody" left no event.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{{name, {{"hello", {1, 2}}}}, {name, nullptr}}));
    EXPECT_EQ(call("ext_page_send"), error("Missing param: extId"));
}

}  // namespace
}  // namespace velkora::server
