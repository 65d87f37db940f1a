#include "api/commands.hpp"

#include "api/shell_log.hpp"

namespace velkora::shell {

std::string command_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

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

std::string unmanaged(std::string_view command, std::string_view field) { return state_not_managed(command, field); }

std::string not_available(std::string_view command) { return command_not_available(command); }

CallResult null_or_error(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return json(nullptr);
}

}  // namespace

std::expected<void, std::string> execute_close_behavior(WindowCloseBehavior behavior, ShellCommandContext& context) {
    switch (behavior) {
    case WindowCloseBehavior::ask:
        return std::unexpected(std::string("window close action 'ask' cannot be executed directly"));
    case WindowCloseBehavior::close_to_tray:
        break;
    case WindowCloseBehavior::exit_app:
        if (auto asked = request_core_shutdown(700ms); !asked) {
            shell_log(LogLevel::warn, "[core] failed to request shutdown on UI close", {{"err", asked.error()}});
            if (context.core_process)
                if (auto child = context.core_process->take()) kill_and_wait_child(std::move(*child));
        }
        break;
    }
    if (context.exit_app) context.exit_app(0);
    return {};
}

std::vector<std::pair<std::string, Handler>> shell_commands(std::shared_ptr<ShellCommandContext> context) {
    std::vector<std::pair<std::string, Handler>> commands;
    auto add = [&](std::string_view name, Handler handler) { commands.emplace_back(std::string(name), std::move(handler)); };
    auto sync = [&](std::string_view name, std::function<CallResult(const json&)> body) { add(name, answer_with(std::move(body))); };
    ShellCommandContext& c = *context;

    // Answered when the link resolves; the main loop runs on meanwhile.
    add("get_core_ws_connection", [context](const json&, Reply reply) {
        if (!context->connection) {
            reply(std::unexpected(unmanaged("get_core_ws_connection", "connection")));
            return;
        }
        context->connection->when_resolved([reply](CoreConnectionState::Outcome outcome) {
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
        if (*action == WindowCloseBehavior::ask)
            return std::unexpected(std::string("window close request cannot be resolved with 'ask'"));
        if (!c.core_process) return std::unexpected(unmanaged("execute_window_close_action", "coreProcess"));
        return null_or_error(execute_close_behavior(*action, c));
    });
    sync("switch_to_simple_ui", [](const json&) -> CallResult { return std::unexpected(not_available("switch_to_simple_ui")); });
    sync("get_system_info", [&c](const json&) -> CallResult { return system_info_json(get_system_info(c.system)); });
    sync("get_shell_config_dir", [&c](const json&) -> CallResult { return path_text(c.config_dir); });
    sync("open_shell_config_dir", [&c](const json&) -> CallResult {
        return null_or_error(open_shell_config_dir(c.config_dir, c.open_folder));
    });
    sync("open_layouts_dir", [&c](const json&) -> CallResult { return null_or_error(open_layouts_dir(c.config_dir, c.open_folder)); });
    sync("scan_layout_presets", [](const json&) -> CallResult { return std::unexpected(not_available("scan_layout_presets")); });
    sync("save_layout_preset", [](const json& args) -> CallResult {
        if (auto value = required_key(args, "save_layout_preset", "request"); !value) return std::unexpected(value.error());
        return std::unexpected(not_available("save_layout_preset"));
    });
    sync("select_screen_region", [](const json& args) -> CallResult {
        if (auto value = required_key(args, "select_screen_region", "displayIndex"); !value) return std::unexpected(value.error());
        return std::unexpected(not_available("select_screen_region"));
    });
    sync("resolve_extension_page_url", [](const json& args) -> CallResult {
        for (std::string_view key : {"extId", "pagePath"})
            if (auto value = required_key(args, "resolve_extension_page_url", key); !value) return std::unexpected(value.error());
        return std::unexpected(not_available("resolve_extension_page_url"));
    });
    return commands;
}

}  // namespace velkora::shell
