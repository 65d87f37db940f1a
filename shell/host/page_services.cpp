// The page services that the web interfaces call besides the shell's commands: the window's
// title-bar actions, the application's identity, the page's log, the opener and shell events.

#include <webkit2/webkit2.h>

#include <string>

#include "host/web_host_state.hpp"

namespace velkora::shell {

namespace {

using State = WebHost::State;
using nlohmann::json;

// Nlohmann's find returns end() for anything but an object, so arguments sent as null or as a list
// fail here just as a missing name does. A value of another type gets the same error text, in
// which the operation's name tells the page which call was refused.
std::expected<std::string, std::string> text_argument(const json& args, const char* name, std::string_view operation) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::unexpected(std::string(operation) + " needs the text argument " + name);
    return it->get<std::string>();
}

CallResult closed_window() { return std::unexpected(std::string("The window is closed")); }

void add_window_operations(State& state) {
    PageBridge& bridge = state.bridge;
    auto window_action = [&state](void (*action)(GtkWindow*)) {
        // The GTK function is captured by value because the parameter of window_action is gone by
        // the time the page calls. A finished action has nothing to report and answers JSON null.
        return answer_with([&state, action](const json&) -> CallResult {
            if (!state.window) return closed_window();
            action(GTK_WINDOW(state.window));
            return json(nullptr);
        });
    };
    bridge.add_operation("window.minimize", window_action(gtk_window_iconify));
    bridge.add_operation("window.maximize", window_action(gtk_window_maximize));
    bridge.add_operation("window.unmaximize", window_action(gtk_window_unmaximize));
    // GTK treats this like a press on the title bar's close button, so a delete-event handler can
    // still stop it. The answer means that closing was requested, not that the window is gone.
    bridge.add_operation("window.close", window_action(gtk_window_close));
    // GTK's hide and show take a widget, not a window. The lambdas do the cast and capture
    // nothing, so they still convert to the plain function pointer that window_action expects.
    bridge.add_operation("window.hide", window_action([](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); }));
    bridge.add_operation("window.show", window_action([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }));
    bridge.add_operation("window.is_maximized", answer_with([&state](const json&) -> CallResult {
        if (!state.window) return closed_window();
        // A gboolean is an int; without the cast the page would get 1 or 0 instead of true or
        // false.
        return json(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(state.window))));
    }));
    bridge.add_operation("window.internal_toggle_maximize", answer_with([&state](const json&) -> CallResult {
        if (!state.window) return closed_window();
        GtkWindow* window = GTK_WINDOW(state.window);
        // A window configured as not resizable or not maximizable is left as it is and the call
        // still answers null, so a double click on a drag region raises no error there.
        if (state.window_config.resizable && state.window_config.maximizable) {
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
        }
        return json(nullptr);
    }));
    bridge.add_operation("window.start_dragging", answer_with([&state](const json&) -> CallResult {
        if (!state.window) return closed_window();
        // GTK's move drag needs the button, root position and time of a real pointer press, and
        // the page's call carries none of them, so the recorded press supplies them.
        if (!state.last_press) return std::unexpected(std::string("No pointer press to start dragging from"));
        const auto& press = *state.last_press;
        gtk_window_begin_move_drag(GTK_WINDOW(state.window), static_cast<gint>(press.button), press.x_root,
                                   press.y_root, press.time);
        return json(nullptr);
    }));
}

void add_app_operations(State& state) {
    PageBridge& bridge = state.bridge;
    // The lambdas keep a reference to the context, so it has to outlive the bridge's operations;
    // each answer copies the text into its JSON value.
    const AppContext& context = state.context;
    bridge.add_operation("app.version", answer_with([&context](const json&) -> CallResult {
        return json(context.package.version_text);
    }));
    bridge.add_operation("app.name", answer_with([&context](const json&) -> CallResult {
        return json(context.package.name);
    }));
    bridge.add_operation("app.identifier", answer_with([&context](const json&) -> CallResult {
        return json(context.identifier);
    }));
    bridge.add_operation("app.framework_version", answer_with([](const json&) -> CallResult {
        return json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                    "." + std::to_string(webkit_get_micro_version()));
    }));
}

// The page's log levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<LogLevel> page_log_level(const json& value) {
    // Only a JSON integer counts, so 3.0 and "3" are refused, and 0 or 6 reach the default case
    // instead of being clamped.
    if (!value.is_number_integer()) return std::nullopt;
    switch (value.get<int>()) {
    case 1: return LogLevel::trace;
    case 2: return LogLevel::debug;
    case 3: return LogLevel::info;
    case 4: return LogLevel::warn;
    case 5: return LogLevel::error;
    default: return std::nullopt;
    }
}

void add_log_operation(State& state) {
    state.bridge.add_operation("log.log", answer_with([&state](const json& args) -> CallResult {
        const auto level_value = args.find("level");
        // A missing level and an unusable one both become nullopt, so the single test below covers
        // both.
        const auto level = level_value == args.end() ? std::nullopt : page_log_level(*level_value);
        if (!level) return std::unexpected(std::string("log.log needs a level from 1 (trace) to 5 (error)"));
        auto message = text_argument(args, "message", "log.log");
        if (!message) return std::unexpected(message.error());
        LogRecord record;
        record.level = *level;
        // The target always starts with this word; a location of "main" makes it "webview:main".
        record.target = "webview";
        if (const auto location = args.find("location"); location != args.end() && location->is_string())
            record.target += ":" + location->get<std::string>();
        record.message = std::move(*message);
        // Only level and message can refuse the call. The other arguments are optional, and one of
        // the wrong type is left out of the record without an error.
        if (const auto file = args.find("file"); file != args.end() && file->is_string())
            record.file = file->get<std::string>();
        if (const auto line = args.find("line"); line != args.end() && line->is_number_unsigned())
            record.line = line->get<std::uint32_t>();
        if (const auto values = args.find("keyValues"); values != args.end() && values->is_object())
            for (const auto& [key, value] : values->items()) record.fields.emplace_back(key, value);
        state.config.log->write(record);
        return json(nullptr);
    }));
}

void add_opener_operation(State& state) {
    state.bridge.add_operation("opener.open_url", answer_with([&state](const json& args) -> CallResult {
        auto url = text_argument(args, "url", "opener.open_url");
        if (!url) return std::unexpected(url.error());
        std::optional<std::string> program;
        // An explicit null counts as no program, the same as leaving `with` out; any other value
        // that is not a text is an error rather than being ignored.
        if (const auto with = args.find("with"); with != args.end() && !with->is_null()) {
            if (!with->is_string()) return std::unexpected(std::string("opener.open_url: `with` must be a text"));
            program = with->get<std::string>();
        }
        if (auto opened = state.open_outside(*url, program); !opened) return std::unexpected(opened.error());
        return json(nullptr);
    }));
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        // The ranges are written out so that the result does not depend on the locale.
        // "tab:open/1" passes, while "tab.open" fails on the dot and any UTF-8 letter outside
        // ASCII fails on its first byte.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

constexpr const char* event_name_rule =
    "Event names must include only alphanumeric characters, `-`, `/`, `:` and `_`";

void add_event_operations(State& state) {
    state.bridge.add_operation("event.listen", answer_with([&state](const json& args) -> CallResult {
        auto event = text_argument(args, "event", "event.listen");
        if (!event) return std::unexpected(event.error());
        if (!valid_event_name(*event)) return std::unexpected(std::string(event_name_rule));
        // The number is taken only after the name has passed, so a refused call uses none up. The
        // page gives it back as eventId to end this one listener, even when others wait for the
        // same event.
        const std::uint64_t id = state.next_listener++;
        state.listeners.emplace(id, std::move(*event));
        return json(id);
    }));
    state.bridge.add_operation("event.unlisten", answer_with([&state](const json& args) -> CallResult {
        const auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_unsigned())
            return std::unexpected(std::string("event.unlisten needs the listener number eventId"));
        // Erasing a number that is not in the map does nothing, so ending a listener twice also
        // answers null.
        state.listeners.erase(id->get<std::uint64_t>());
        return json(nullptr);
    }));
}

}  // namespace

void add_page_services(WebHost::State& state) {
    add_window_operations(state);
    add_app_operations(state);
    add_log_operation(state);
    add_opener_operation(state);
    add_event_operations(state);
}

}  // namespace velkora::shell
