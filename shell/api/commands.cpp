/*
 * Builds the table of named commands that the page can call, and carries out the closing of the
 * main window. A handler checks its JSON arguments, passes the work to a function of the shell and
 * turns the outcome into JSON or an error text. Most handlers return their answer directly; the
 * core connection and the screen region keep the reply and use it from a callback. All of them
 * work on one shared context. The window's own close and the page's close command meet in
 * execute_close_behavior.
 */
#include "api/commands.hpp"

#include "api/frontend_switch.hpp"
#include "api/layout_presets.hpp"
#include "api/region_overlay.hpp"
#include "api/shell_log.hpp"
#include "api/strict_json.hpp"
#include "host/web_host.hpp"
#include "platform/program.hpp"

namespace velkora::shell {

// For a missing config this gives: invalid args `config` for command `set_app_config`: command
// set_app_config missing required key config.
std::string command_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The pointer leads into `args` and is valid only as long as that value lives unchanged. A key
// holding null counts as present, so the caller's parser has to deal with it; arguments that are
// not an object have no keys and fail as missing.
std::expected<const nlohmann::json*, std::string> required_command_key(const nlohmann::json& args, std::string_view command, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end())
        return std::unexpected(command_argument_error(command, key,
                                              "command " + std::string(command) + " missing required key " + std::string(key)));
    return &*it;
}

std::string state_not_managed(std::string_view command, std::string_view field) {
    return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) + "`";
}

std::string command_not_available(std::string_view command) {
    return "Command " + std::string(command) + " is not available in this version of the shell";
}

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return command_argument_error(command, key, reason);
}

std::expected<const json*, std::string> required_key(const json& args, std::string_view command, std::string_view key) {
    return required_command_key(args, command, key);
}

// For a command whose context lacks the object it needs, as opposed to a bad argument from the
// page.
std::string unmanaged(std::string_view command, std::string_view field) { return state_not_managed(command, field); }

// Success without a value reaches the page as JSON null.
CallResult null_or_error(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return json(nullptr);
}

}  // namespace

std::expected<void, std::string> execute_close_behavior(WindowCloseBehavior behavior, ShellCommandContext& context) {
    return execute_close_behavior(behavior, context.core_process.get(), context.exit_app);
}

// `ask` fails before anything is done. The other two both end in exit_app(0) and differ only in
// whether the core is stopped first.
std::expected<void, std::string> execute_close_behavior(WindowCloseBehavior behavior, CoreProcess* core_process,
                                                        const std::function<void(int status)>& exit_app) {
    switch (behavior) {
    case WindowCloseBehavior::ask:
        return std::unexpected(std::string("window close action 'ask' cannot be executed directly"));
    case WindowCloseBehavior::close_to_tray:
        // The shell exits here too; only the core is left running.
        break;
    case WindowCloseBehavior::exit_app:
        // The core is asked to stop by itself first. Only when that request fails is the child
        // process taken and killed, if there is one to take. The exit goes ahead either way, so a
        // failed request is logged and not returned.
        if (auto asked = request_core_shutdown(700ms); !asked) {
            shell_log(LogLevel::warn, "[core] failed to request shutdown on UI close", {{"err", asked.error()}});
            if (core_process)
                if (auto child = core_process->take()) kill_and_wait_child(std::move(*child));
        }
        break;
    }
    if (exit_app) exit_app(0);
    return {};
}

// Gives true when the shell is to exit along with the core, and false when the page decides or the
// core stays.
bool on_main_window_close(WebHost& host, WindowCloseBehavior behavior, CoreProcess* core_process,
                          const std::function<void(int status)>& exit_app) {
    switch (behavior) {
    case WindowCloseBehavior::ask:
        // Asking makes sense only while the page listens for the event; otherwise nobody would
        // answer and the window could not be closed at all. The page's answer comes back through
        // execute_window_close_action.
        if (host.page_listens("window-close-requested")) {
            // The outcome of sending may arrive after this function has returned, so a failure can
            // only be logged.
            host.emit("window-close-requested", nullptr, [](std::expected<void, std::string> sent) {
                if (!sent) shell_log(LogLevel::warn, "[window] failed to emit close-requested event", {{"err", sent.error()}});
            });
            return false;
        }
        // With no one to ask, the milder choice is taken: the shell exits and the core keeps
        // running.
        shell_log(LogLevel::warn, "[window] no page to ask about closing; leaving the core running");
        (void)execute_close_behavior(WindowCloseBehavior::close_to_tray, core_process, exit_app);
        return false;
    case WindowCloseBehavior::close_to_tray:
        (void)execute_close_behavior(WindowCloseBehavior::close_to_tray, core_process, exit_app);
        return false;
    case WindowCloseBehavior::exit_app:
        if (auto done = execute_close_behavior(WindowCloseBehavior::exit_app, core_process, exit_app); !done)
            shell_log(LogLevel::warn, "[window] failed to exit app on close", {{"err", done.error()}});
        // True even after a failure, which has only been logged.
        return true;
    }
    return true;
}

std::vector<std::pair<std::string, Handler>> shell_commands(std::shared_ptr<ShellCommandContext> context) {
    std::vector<std::pair<std::string, Handler>> commands;
    auto add = [&](std::string_view name, Handler handler) { commands.emplace_back(std::string(name), std::move(handler)); };
    // For commands that have their answer when the body returns; those that answer later use `add`
    // and hold the Reply themselves.
    auto sync = [&](std::string_view name, std::function<CallResult(const json&)> body) { add(name, answer_with(std::move(body))); };
    // The handlers below capture this plain reference, which does not keep the context alive. The
    // shared pointer held by the get_core_ws_connection handler does, so the handlers have to be
    // kept together, or the caller must hold the context for as long as any of them can run.
    ShellCommandContext& c = *context;

    // Answered when the link resolves; the main loop runs on meanwhile. A failed link is made
    // again first.
    add("get_core_ws_connection", [context](const json&, Reply reply) {
        if (!context->connection) {
            reply(std::unexpected(unmanaged("get_core_ws_connection", "connection")));
            return;
        }
        // The callback holds its own copy of `reply`, since it may run after this handler has
        // returned.
        context->connection->ask([reply](CoreConnectionState::Outcome outcome) {
            if (outcome)
                reply(json{{"wsUrl", *outcome}});
            else
                reply(std::unexpected(outcome.error()));
        });
    });
    sync("get_frontend_launch_options", [&c](const json&) -> CallResult { return frontend_launch_options_json(c.options); });
    sync("get_app_config", [&c](const json&) -> CallResult {
        return app_config_json(current_app_config(*c.cache, c.autostart));
    });
    // A value that cannot be parsed is reported as an argument error before any setting is
    // touched; an error from applying it is passed on unchanged. The answer is the configuration
    // that set_app_config returns, not the page's input.
    sync("set_app_config", [&c](const json& args) -> CallResult {
        auto value = required_key(args, "set_app_config", "config");
        if (!value) return std::unexpected(value.error());
        auto config = parse_app_config(**value);
        if (!config) return std::unexpected(argument_error("set_app_config", "config", config.error()));
        auto applied = set_app_config(c.config_dir, *c.cache, c.autostart, *config);
        if (!applied) return std::unexpected(applied.error());
        return app_config_json(*applied);
    });
    sync("execute_window_close_action", [&c](const json& args) -> CallResult {
        auto value = required_key(args, "execute_window_close_action", "action");
        if (!value) return std::unexpected(value.error());
        auto action = parse_window_close_behavior(**value);
        if (!action) return std::unexpected(argument_error("execute_window_close_action", "action", action.error()));
        // Refused here so that the page gets a message about its request; execute_close_behavior
        // would refuse it as well, with another text.
        if (*action == WindowCloseBehavior::ask)
            return std::unexpected(std::string("window close request cannot be resolved with 'ask'"));
        // Needed for both actions, even though close_to_tray does not use the core process.
        if (!c.core_process) return std::unexpected(unmanaged("execute_window_close_action", "coreProcess"));
        return null_or_error(execute_close_behavior(*action, c));
    });
    sync("switch_to_simple_ui", [&c](const json&) -> CallResult {
        if (!c.core_process) return std::unexpected(unmanaged("switch_to_simple_ui", "coreProcess"));
        FrontendSwitch request;
        request.display_name = "Simple UI";
        request.program_name = "velkora-simple";
        request.config_dir = c.config_dir;
        request.cache = c.cache;
        request.autostart = c.autostart;
        // Borrowed: the context keeps ownership of the core process.
        request.core_process = c.core_process.get();
        if (auto switched = switch_frontend(request); !switched) return std::unexpected(switched.error());
        // Reached only after the switch succeeded; on failure this shell stays open and the page
        // gets the error.
        if (c.exit_app) c.exit_app(0);
        return json(nullptr);
    });
    sync("get_system_info", [&c](const json&) -> CallResult { return system_info_json(get_system_info(c.system)); });
    sync("get_shell_config_dir", [&c](const json&) -> CallResult { return path_text(c.config_dir); });
    sync("open_shell_config_dir", [&c](const json&) -> CallResult {
        return null_or_error(open_shell_config_dir(c.config_dir, c.open_folder));
    });
    sync("open_layouts_dir", [&c](const json&) -> CallResult { return null_or_error(open_layouts_dir(c.config_dir, c.open_folder)); });
    sync("scan_layout_presets", [&c](const json&) -> CallResult {
        // Starts as an array so that no presets gives [] and not null.
        CallValue list = CallValue::array();
        for (const LayoutPreset& preset : scan_layout_presets(c.config_dir)) list.push_back(layout_preset_json(preset));
        return list;
    });
    sync("save_layout_preset", [&c](const json& args) -> CallResult {
        auto value = required_key(args, "save_layout_preset", "request");
        if (!value) return std::unexpected(value.error());
        auto request = parse_save_layout_preset_request(**value);
        if (!request) return std::unexpected(argument_error("save_layout_preset", "request", request.error()));
        auto saved = save_layout_preset(c.config_dir, *request);
        if (!saved) return std::unexpected(saved.error());
        return layout_preset_json(*saved);
    });
    add("select_screen_region", [](const json& args, Reply reply) {
        constexpr std::string_view command = "select_screen_region";
        // Three outcomes: an error, no value for an optional key that is missing or null, or the
        // number. A required key never gives "no value", which is why `**index` below needs no
        // check.
        auto number = [&](std::string_view key, bool required) -> std::expected<std::optional<std::uint32_t>, std::string> {
            const auto it = args.find(std::string(key));
            // A null for a required key is not caught here; it goes on to the type check and is
            // refused there.
            if (it == args.end() || (!required && it->is_null())) {
                if (!required) return std::nullopt;
                auto missing = required_key(args, command, key);
                return std::unexpected(missing.error());
            }
            // Takes whole numbers from zero up, whether stored as signed or unsigned. -1 is
            // refused, and so is 2.0, because it is stored as a floating-point number.
            if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
                return std::unexpected(argument_error(command, key, "invalid type: " + json_type_name(*it) + ", expected u32"));
            const auto value = it->get<std::uint64_t>();
            // Checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 would turn
            // into 0 in the cast.
            if (value > 0xffffffffULL)
                return std::unexpected(argument_error(command, key, "invalid value: integer `" + std::to_string(value) + "`, expected u32"));
            return static_cast<std::uint32_t>(value);
        };
        auto index = number("displayIndex", true);
        // Each early return answers once and stops, so the page hears of the first bad argument
        // only.
        if (!index) return reply(std::unexpected(index.error()));
        auto width = number("displayWidth", false);
        if (!width) return reply(std::unexpected(width.error()));
        auto height = number("displayHeight", false);
        if (!height) return reply(std::unexpected(height.error()));
        // Width and height may be empty. The answer comes from the callback, which keeps its own
        // copy of `reply`.
        select_screen_region(**index, *width, *height, [reply](RegionOutcome outcome) {
            if (!outcome) return reply(std::unexpected(outcome.error()));
            reply(selected_screen_region_json(*outcome));
        });
    });
    sync("resolve_extension_page_url", [&c](const json& args) -> CallResult {
        constexpr std::string_view command = "resolve_extension_page_url";
        std::string texts[2];
        const std::string_view keys[2] = {"extId", "pagePath"};
        // Checks extId before pagePath and stops at the first that is missing or not a string.
        for (int i = 0; i < 2; ++i) {
            auto value = required_key(args, command, keys[i]);
            if (!value) return std::unexpected(value.error());
            if (!(*value)->is_string())
                return std::unexpected(argument_error(command, keys[i], "invalid type: " + json_type_name(**value) + ", expected a string"));
            texts[i] = (*value)->get<std::string>();
        }
        std::optional<std::string> locale;
        // A missing locale and a null one both mean none; any other type is refused.
        if (const auto it = args.find("locale"); it != args.end() && !it->is_null()) {
            if (!it->is_string())
                return std::unexpected(argument_error(command, "locale", "invalid type: " + json_type_name(*it) + ", expected a string"));
            locale = it->get<std::string>();
        }
        // Comes after the argument checks, so a malformed call is reported as such even without a
        // registry.
        if (!c.ext_pages) return std::unexpected(unmanaged(command, "registry"));
        // A path set in the context wins over the running program's own. If neither is known, the
        // roots are worked out without one and the lookup still goes ahead.
        std::optional<std::filesystem::path> exe = c.exe_path;
        if (!exe)
            if (auto own = platform::current_exe_path()) exe = *own;
        auto address = resolve_extension_page_url(*c.ext_pages, allowed_plugin_roots(c.config_dir, exe), texts[0], texts[1], locale);
        if (!address) return std::unexpected(address.error());
        return json(*address);
    });
    return commands;
}

}  // namespace velkora::shell
