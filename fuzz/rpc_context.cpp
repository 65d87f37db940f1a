#include "rpc_context.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "manager/discovery_fakes.hpp"
#include "logging/logger.hpp"
#include "manager/effect.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/runner.hpp"
#include "manager/logical_device.hpp"
#include "platform/fake_hotkeys.hpp"
#include "plugin/core/enabled_states.hpp"
#include "plugin/core/registry.hpp"
#include "plugin/effect/lua_effect.hpp"
#include "plugin/effect/manager_catalogue.hpp"
#include "server/request_handler.hpp"
#include "server/server_context.hpp"
#include "shortcut/hotkeys.hpp"
#include "support.hpp"
#include "util/text.hpp"

namespace velkora::fuzz {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path builtin_plugins() { return scratch_dir() / "builtin"; }
fs::path log_dir() { return scratch_dir() / "logs"; }

// Used for the first catalogue build and again by the context's reload hook, so a reload searches
// the same two folders.
std::vector<plugin::core::PluginRoot> plugin_roots(const fs::path& config_dir) {
    return {{config_dir / "plugins", 3, false}, {builtin_plugins(), 1, true}};
}

// The effect plugins that the core's own tests use, copied into the scratch folder so that no
// method can touch the tree.
void copy_effect_plugins() {
    // Overwriting lets a scratch folder that already holds the copies be set up again without an
    // error.
    fs::copy(fs::path(VELKORA_FUZZ_FIXTURES) / "server" / "effects", builtin_plugins(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Everything in the scratch folder but the rigs' configuration folders (below TMPDIR) and the
// log: what no method may change.
std::vector<std::pair<fs::path, std::uintmax_t>> outside_config() {
    // Entries are compared by path and size. Folders and other entries that are not regular files
    // count as size 0.
    std::vector<std::pair<fs::path, std::uintmax_t>> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(scratch_dir(), fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path == scratch_dir() / "tmp" || path == log_dir()) {
            // The iterator would otherwise descend on the next increment, and files in these
            // folders change during normal requests.
            it.disable_recursion_pending();
            continue;
        }
        // A separate error code, so that a size that cannot be read does not end the walk, whose
        // loop stops on ec.
        std::error_code size_ec;
        out.emplace_back(path, it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0);
    }
    // Directory iteration has no fixed order; sorting makes two listings of the same tree compare
    // equal.
    std::sort(out.begin(), out.end());
    return out;
}

// The baseline is taken on the first call and kept for the whole process. A first call after a
// request has run would accept that request's changes as the normal state.
const std::vector<std::pair<fs::path, std::uintmax_t>>& untouched() {
    static const auto listing = outside_config();
    return listing;
}

// A log that does not exist yet counts as empty, so its first line also shows as growth.
std::uintmax_t log_size() {
    std::error_code ec;
    const auto size = fs::file_size(log_dir() / "core.log", ec);
    return ec ? 0 : size;
}

std::string read_log() {
    std::ifstream in(log_dir() / "core.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A device as the native probe would attach it.
void attach(manager::DeviceManager& m, const std::string& port, std::vector<manager::OutputDescriptor> outputs) {
    auto c = std::make_unique<manager::testing::FakeController>();
    c->port_ = port;
    c->model_ = "Model " + port;
    c->outputs_ = std::move(outputs);
    c->on_update = [log = c->log.get()] { log->frames.clear(); };  // frames are not kept
    if (!manager::attach_controller(m.table, std::move(c), manager::ControllerOrigin::native))
        finding("a stand-in device does not attach", port);
}

// The map is the identity: a 4 by 3 panel has 12 LEDs and the map 0 to 11, with no gaps.
manager::OutputDescriptor matrix_output(std::string id, std::uint32_t width, std::uint32_t height) {
    manager::OutputDescriptor d = manager::testing::linear_output(std::move(id), std::uint64_t{width} * height);
    d.output_type = api::SegmentType::Matrix;
    api::MatrixMap map;
    map.width = width;
    map.height = height;
    for (std::uint32_t i = 0; i < width * height; ++i) map.map.push_back(static_cast<std::int64_t>(i));
    d.matrix = map;
    return d;
}

// The main thread's side of shortcut updates: applies them to a hot-key manager with no window
// system behind it.
void serve_shortcut_updates(shortcut::ShortcutUpdateReceiver updates) {
    auto system = std::make_shared<platform::FakeHotKeySystem>();
    auto runtime = shortcut::init_hotkey_manager(std::make_shared<shortcut::HotkeyActionMap>(), [system] {
        return std::expected<std::unique_ptr<platform::HotKeyManager>, std::string>(
            std::make_unique<platform::FakeHotKeyManager>(system));
    });
    // Runs until receive gives nothing, which is how the rig's destructor ends the thread. If the
    // hot-key manager did not start, each update is still answered, with that error.
    for (;;) {
        auto update = updates.receive();
        if (!update) return;
        shortcut::ShortcutReply result = runtime ? shortcut::apply_global_shortcuts(*runtime, update->config)
                                                 : std::unexpected(runtime.error());
        (void)update->reply.try_send(std::move(result));
    }
}

void require_reply(std::string_view request, std::string_view reply) {
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // reports as a finding.
    const auto value = json::parse(reply, nullptr, false);
    require(!value.is_discarded() && value.is_object(), "a reply that is not one JSON object", reply);
    require(util::is_valid_utf8(reply), "a reply that is not UTF-8", reply);
    require(value.value("jsonrpc", "") == "2.0", "a reply without its version", reply);
    const bool result = value.contains("result");
    const bool error = value.contains("error");
    // Unequal flags mean exactly one is present: a reply with both or with neither fails.
    require(result != error, "a reply needs exactly one of result and error", reply);
    if (error) {
        const json& e = value["error"];
        require(e.is_object() && e.contains("code") && e["code"].is_number_integer() && e.contains("message") &&
                    e["message"].is_string() && !e["message"].get<std::string>().empty(),
                "an error reply without code and text", reply);
    }
    // The id comes back as sent (texts that are not UTF-8 excepted: they come back as U+FFFD).
    if (!util::is_valid_utf8(request)) return;
    // The request goes through the project's own reader, since plain json names the nlohmann type
    // here. Requests that do not parse, are not objects or have no id are not held to the id rule.
    const auto parsed = velkora::json::parse(request);
    if (parsed && parsed->is_object() && parsed->contains("id"))
        require(value.contains("id") && value["id"] == (*parsed)["id"], "a reply with another id", reply);
}

}  // namespace

void init_rpc() {
    // No sound server and no session bus to find, and none started on demand.
    ::setenv("PULSE_SERVER", ("unix:" + (scratch_dir() / "run/no-pulse").string()).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch_dir() / "run/no-bus").string()).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (scratch_dir() / "run/no-bus").string()).c_str(), 1);
    // The copy has to precede the listing at the end of this function, or every request would seem
    // to have added the plugin files.
    copy_effect_plugins();
    manager::install_effect_catalog(std::make_shared<plugin::effect::PluginEffectCatalog>());
    manager::install_plugin_effect_factory(plugin::effect::instantiate_plugin_effect);
    // A method that throws is logged as an error by the request handler: nothing else is logged.
    logging::LogConfig config;
    config.log_dir = log_dir();
    // With this filter, any growth of the log file can be read as a method that threw.
    config.default_filter = "off,core_lib::server::handler=error";
    config.console = false;
    config.max_file_size = 0;
    if (auto installed = logging::init_logging(config); !installed) finding("no log", installed.error());
    (void)untouched();
}

struct RpcRig::State {
    manager::testing::TestManager t{
        [](manager::DeviceManagerServices& s) { s.lighting = manager::engine::make_engine_lighting_services(); }};
    server::ServerContext context;
    std::optional<server::EventReceiver> events;
    std::thread shortcuts;
    // Taken per rig and not moved forward, so growth at any time in the rig's life is reported by
    // its next request.
    std::uintmax_t log_before = log_size();

    State() {
        // These states are not held by the rig, so they are emptied before the catalogue is built;
        // otherwise a former rig's choices would carry over.
        plugin::core::replace_controller_enabled_states({});
        plugin::core::replace_effect_enabled_states({});
        plugin::core::replace_extension_enabled_states({});
        if (auto built = plugin::core::rebuild_plugin_registries_forced(plugin_roots(t.dir.path())); !built)
            finding("the plugin catalogue does not build", built.error());
        auto [state, updates] = shortcut::new_shortcut_state();
        context.manager = t.manager;
        context.broadcaster = server::broadcaster_new(1024);
        context.shortcuts = state;
        context.startup_status = std::make_shared<api::SharedStartupStatus>();
        context.startup_status->status.plugins.state = api::StartupPhaseState::Complete;  // plugin methods may run
        context.plugin_registry_reload = [](const fs::path& config_dir) {
            return plugin::core::rebuild_plugin_registries_forced(plugin_roots(config_dir));
        };
        // Subscribed before the listeners are set and the devices attach, so events sent from here
        // on are checked by the first request.
        events.emplace(context.broadcaster->subscribe_ignoring_led_updates());
        manager::set_led_locks_listener(t.manager, context.broadcaster);
        manager::set_edit_preview_listener(t.manager, context.broadcaster);
        shortcuts = std::thread(serve_shortcut_updates, std::move(updates));
        attach(*t.manager, "COM1", {manager::testing::linear_output("strip", 10)});
        attach(*t.manager, "COM2",
               {manager::testing::linear_output("fan", 8, "Fan"), matrix_output("panel", 4, 3)});
    }
    // The order matters: runners stop while the manager and context still exist, then clearing the
    // context ends the shortcut thread's loop. Joining first would wait forever, and destroying a
    // thread that is still joinable terminates the process.
    ~State() {
        manager::engine::stop_all_device_runners(*t.manager);
        context = {};  // the shortcut state goes, and with it the updates' sender
        shortcuts.join();
    }
};

RpcRig::RpcRig() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State to delete it.
RpcRig::~RpcRig() = default;

std::string RpcRig::request(std::string_view text) {
    const std::string reply = server::handle_ws_request(state_->context, text);
    // Checked before the reply, so a method that threw is reported with its log text and not as a
    // malformed reply.
    if (log_size() != state_->log_before) finding("a method threw", read_log());
    if (outside_config() != untouched()) finding("a method changed files outside its configuration folder", text);
    require_reply(text, reply);
    for (;;) {
        auto event = state_->events->try_receive();
        if (!event) {
            // Lagging means older events were dropped from the queue, not that it is empty, so
            // reading goes on with those that remain.
            if (event.error().kind == util::BroadcastRecvError::Kind::lagged) continue;
            break;  // nothing more
        }
        // Hides the request's text on purpose of the check below: a finding here shows the event
        // itself.
        const std::string& text = **event;
        const auto value = json::parse(text, nullptr, false);
        require(!value.is_discarded() && value.is_object() && value.contains("params") && util::is_valid_utf8(text),
                "an event that is not a notification", text);
    }
    return reply;
}

}  // namespace velkora::fuzz
