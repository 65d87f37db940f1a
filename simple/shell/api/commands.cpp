/*
 * Turns page calls into calls on the shell's functions and their results into JSON answers, with
 * failures passed back as error text. Bodies that take arguments check them before acting on the
 * shared SimpleCommandContext. Commands that finish within the call return their result through
 * shell::answer_with, while those that finish later keep a copy of the reply and call it from a
 * callback. Two commands are wrapped by after_core_link, so their bodies run once the core link
 * has resolved, or at once when the context has no connection.
 */
#include "simple/shell/api/commands.hpp"

#include "api/commands.hpp"
#include "api/frontend_switch.hpp"
#include "api/region_overlay.hpp"

namespace velkora::simple::api {

namespace {

using json = nlohmann::json;
using shell::CallResult;

// For commands with nothing to return: success becomes JSON null, so the page gets an answer
// either way.
CallResult simple_null_or_error(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return json(nullptr);
}

// An optional unsigned 32-bit value: null or absent is none.
std::expected<void, std::string> check_optional_u32(const json& args, std::string_view command, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return {};
    // Parsed JSON holds non-negative integers as unsigned, so 4294967295 passes and 4294967296 is
    // refused. The signed branch refuses -1, and fractions or strings fail both tests.
    const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 0xFFFFFFFFull
                                               : it->is_number_integer() && it->get<std::int64_t>() >= 0;
    if (!fits)
        return std::unexpected(shell::command_argument_error(command, key, "invalid value: " + it->dump() + ", expected u32"));
    return {};
}

// A command on the core process: while start-up is still making the core link (the window is
// hidden then) it waits for the link, whose end start-up announces on the main thread.
shell::Handler after_core_link(std::shared_ptr<SimpleCommandContext> context, std::function<CallResult(const json&)> body) {
    return [context, handler = shell::answer_with(std::move(body))](const json& args, shell::Reply reply) {
        if (!context->connection) return handler(args, std::move(reply));
        // The callback holds its own copy of args, since the caller's object may be gone when the
        // link resolves. The outcome is ignored, so the body also runs after a failed link and has
        // to check the core process itself.
        context->connection->when_resolved(
            [handler, args, reply](const shell::CoreConnectionState::Outcome&) { handler(args, reply); });
    };
}

}  // namespace

std::vector<std::pair<std::string, shell::Handler>> simple_commands(std::shared_ptr<SimpleCommandContext> context) {
    std::vector<std::pair<std::string, shell::Handler>> commands;
    auto add = [&](std::string_view name, shell::Handler handler) { commands.emplace_back(std::string(name), std::move(handler)); };
    auto sync = [&](std::string_view name, std::function<CallResult(const json&)> body) {
        add(name, shell::answer_with(std::move(body)));
    };
    // Many bodies below capture this plain reference, which does not keep the context alive. The
    // handlers that capture the shared_ptr do, so keep the returned list together or hold the
    // context elsewhere.
    SimpleCommandContext& c = *context;

    add("get_core_ws_connection", [context](const json&, shell::Reply reply) {
        if (!context->connection) {
            reply(std::unexpected(shell::state_not_managed("get_core_ws_connection", "connection")));
            return;
        }
        // A call made before the core link resolves stays pending; a failed link rejects it with
        // the link's own error.
        context->connection->when_resolved([reply](shell::CoreConnectionState::Outcome outcome) {
            if (outcome)
                reply(json{{"wsUrl", *outcome}});
            else
                reply(std::unexpected(outcome.error()));
        });
    });
    sync("get_app_config", [&c](const json&) -> CallResult { return app_config_json(current_app_config(*c.cache, c.autostart)); });
    sync("set_app_config", [&c](const json& args) -> CallResult {
        auto value = shell::required_command_key(args, "set_app_config", "config");
        if (!value) return std::unexpected(value.error());
        auto config = parse_app_config(**value);
        if (!config) return std::unexpected(shell::command_argument_error("set_app_config", "config", config.error()));
        // The answer is built from what set_app_config returns, not from the request, so the page
        // sees the settings reported as applied.
        auto applied = set_app_config(c.config_dir, *c.cache, c.autostart, *config);
        if (!applied) return std::unexpected(applied.error());
        return app_config_json(*applied);
    });
    sync("get_system_info", [&c](const json&) -> CallResult { return shell::system_info_json(shell::get_system_info(c.system)); });
    sync("get_shell_config_dir", [&c](const json&) -> CallResult { return shell::path_text(c.config_dir); });
    sync("open_shell_config_dir", [&c](const json&) -> CallResult {
        return simple_null_or_error(shell::open_shell_config_dir(c.config_dir, c.open_folder));
    });
    add("select_screen_region", [](const json& args, shell::Reply reply) {
        auto index = shell::required_command_key(args, "select_screen_region", "displayIndex");
        if (!index) return reply(std::unexpected(index.error()));
        // An index of 0 or more passes. -1, 1.5 and "0" are refused here, because the later get
        // would convert the first two and throw on the string.
        if (!(*index)->is_number_integer() || ((*index)->is_number_integer() && !(*index)->is_number_unsigned() &&
                                               (*index)->get<std::int64_t>() < 0))
            return reply(std::unexpected(shell::command_argument_error("select_screen_region", "displayIndex",
                                                                       "invalid type: " + (*index)->dump() + ", expected usize")));
        std::optional<std::uint32_t> sizes[2];
        const std::string_view keys[2] = {"displayWidth", "displayHeight"};
        for (int i = 0; i < 2; ++i) {
            if (auto checked = check_optional_u32(args, "select_screen_region", keys[i]); !checked)
                return reply(std::unexpected(checked.error()));
            // Read only after the check above, as get throws on a string. A width of 1920 with a
            // null height gives 1920 and no value.
            if (const auto it = args.find(std::string(keys[i])); it != args.end() && !it->is_null())
                sizes[i] = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        }
        // The callback keeps its own copy of reply, because the overlay can finish after this
        // handler has returned.
        shell::select_screen_region((*index)->get<std::uint64_t>(), sizes[0], sizes[1], [reply](shell::RegionOutcome outcome) {
            if (!outcome) return reply(std::unexpected(outcome.error()));
            reply(shell::selected_screen_region_json(*outcome));
        });
    });
    add("execute_window_close_action", after_core_link(context, [&c](const json& args) -> CallResult {
        auto value = shell::required_command_key(args, "execute_window_close_action", "action");
        if (!value) return std::unexpected(value.error());
        auto action = shell::parse_window_close_behavior(**value);
        if (!action) return std::unexpected(shell::command_argument_error("execute_window_close_action", "action", action.error()));
        if (!c.core_process) return std::unexpected(shell::state_not_managed("execute_window_close_action", "coreProcess"));
        // "ask" parses as a valid behaviour but names nothing to carry out, so it is refused
        // before execute_close_behavior.
        if (*action == shell::WindowCloseBehavior::ask)
            return std::unexpected(std::string("window close request cannot be resolved with 'ask'"));
        return simple_null_or_error(shell::execute_close_behavior(*action, c.core_process.get(), c.exit_app));
    }));
    add("switch_to_advanced_ui", after_core_link(context, [&c](const json&) -> CallResult {
        if (!c.core_process) return std::unexpected(shell::state_not_managed("switch_to_advanced_ui", "coreProcess"));
        shell::FrontendSwitch request;
        request.display_name = advanced_ui_display_name;
        request.program_name = advanced_ui_program_name;
        request.config_dir = c.config_dir;
        request.cache = c.cache;
        // Storing the path goes through persist_frontend_path, so the cache and app.json are kept
        // in step.
        request.persist = [&c](const std::string& path) {
            return persist_frontend_path(c.config_dir, *c.cache, c.autostart, path);
        };
        request.core_process = c.core_process.get();
        // Both sources come from the one exe_path, as text and as a path, so they cannot disagree.
        // Without it the request keeps its own defaults.
        if (c.exe_path) {
            request.frontend_path = [exe = *c.exe_path]() -> std::expected<std::string, std::string> { return exe.string(); };
            request.exe_path = [exe = *c.exe_path]() -> std::expected<std::filesystem::path, std::string> { return exe; };
        }
        request.wait_pid = c.wait_pid;
        // The exit comes only after a successful switch; on failure the page gets the error and
        // this shell keeps running.
        if (auto switched = shell::switch_frontend(request); !switched) return std::unexpected(switched.error());
        if (c.exit_app) c.exit_app(0);
        return json(nullptr);
    }));
    return commands;
}

}  // namespace velkora::simple::api
