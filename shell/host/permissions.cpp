/*
 * Decides whether a page's call to a service operation is allowed. resolve_capability checks a
 * capability's permissions against the declarations from framework_services and builds a
 * PermissionTable from them. check_operation then looks up "<service>.<operation>" in that table
 * and compares the grants found with the caller's labels and origin. For operations that open a
 * URL, service_scope yields the entries that check_url_scope tests. Both checks refuse by default:
 * without a matching allow, the answer is an error text.
 */
#include "host/permissions.hpp"

#include <algorithm>

namespace velkora::shell {

// The maps compare with std::less<>, so the view is looked up without building a string. Null
// means that no scope was recorded for the service, which differs from a recorded but empty one;
// the pointer is good only while the table keeps that entry.
const Scope* PermissionTable::service_scope(std::string_view service) const {
    const auto it = service_scopes.find(service);
    return it == service_scopes.end() ? nullptr : &it->second;
}

// The whole text must match, so an empty pattern fits only an empty text. With "a*bc" and "abbc",
// the star first takes nothing and "b" fits, then "c" fails on the second "b". The star then takes
// one character, matching resumes at that second "b", and "bc" fits to the end.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with one backtrack point: the last "*" seen.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison; otherwise a "*" in the text would use
        // up the pattern's star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries what follows it. Earlier
            // stars need no retry, because a later star can take up whatever they would have
            // taken.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, and trailing stars may match nothing; any other pattern character
    // left over means no match.
    return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, label); });
}

// One fitting label is enough, of the web view or of the window, but the origin must be equal in
// any case. An empty pattern list matches no label, so a grant with two empty lists applies to
// nobody.
bool grant_matches(const Grant& grant, const Caller& caller) {
    const bool label = any_match(grant.webview_patterns, caller.webview_label) ||
                       any_match(grant.window_patterns, caller.window_label);
    return label && grant.origin == caller.origin;
}

std::string refusal(std::string_view operation) {
    return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace

// A successful result holds at least one grant. The pointers lead into the table's vectors, so the
// table must outlive them and its grants must not change meanwhile. Granting an operation twice,
// by default and by name, yields two equal entries.
std::expected<std::vector<const Grant*>, std::string> check_operation(
    const PermissionTable& table, std::string_view operation, const Caller& caller) {
    // Denials come first, so one matching denial outweighs any number of grants.
    if (const auto denied = table.denied.find(operation); denied != table.denied.end()) {
        for (const Grant& grant : denied->second)
            if (grant_matches(grant, caller)) return std::unexpected(refusal(operation));
    }
    const auto allowed = table.allowed.find(operation);
    // An operation that nobody was granted gets the same refusal as one granted only to other
    // callers.
    if (allowed == table.allowed.end()) return std::unexpected(refusal(operation));
    std::vector<const Grant*> kept;
    for (const Grant& grant : allowed->second)
        if (grant_matches(grant, caller)) kept.push_back(&grant);
    if (kept.empty()) return std::unexpected(refusal(operation));
    return kept;
}

namespace {

// An entry {"url": pattern, "app": program?} admits the URL for the program asked for.
bool url_entry_matches(const nlohmann::json& entry, std::string_view url,
                       std::optional<std::string_view> program, bool check_program) {
    // A malformed entry matches nothing, whether it stands in the deny or the allow list.
    if (!entry.is_object()) return false;
    const auto pattern = entry.find("url");
    if (pattern == entry.end() || !pattern->is_string()) return false;
    if (!glob_match(pattern->get_ref<const std::string&>(), url)) return false;
    // Deny entries are tested with check_program off, so they hold whichever program is named. For
    // an allow entry, a call without a program passes even if the entry names one.
    if (!check_program || !program) return true;
    const auto app = entry.find("app");
    return app != entry.end() && app->is_string() && app->get_ref<const std::string&>() == *program;
}

}  // namespace

std::expected<void, std::string> check_url_scope(
    const Scope& scope, std::string_view url, std::optional<std::string_view> program) {
    auto refused = [&] {
        std::string text = "Not allowed to open url " + std::string(url);
        if (program) text += " with " + std::string(*program);
        return std::unexpected(std::move(text));
    };
    for (const auto& entry : scope.deny)
        if (url_entry_matches(entry, url, program, false)) return refused();
    for (const auto& entry : scope.allow)
        if (url_entry_matches(entry, url, program, true)) return {};
    return refused();
}

std::span<const ServiceDeclaration> framework_services() {
    // Built once, on the first call, and kept until the program ends, so the returned span and the
    // names in it stay valid for callers.
    static const std::vector<ServiceDeclaration> services = [] {
        std::vector<ServiceDeclaration> list;
        list.push_back({"app", true,
                        {"version", "name", "framework_version", "identifier", "bundle_type",
                         "register_listener", "remove_listener"},
                        {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                         "remove_data_store", "set_app_theme", "set_dock_visibility"},
                        std::nullopt});
        list.push_back({"event", true, {"listen", "unlisten", "emit", "emit_to"}, {}, std::nullopt});
        list.push_back({"image", true, {"new", "from_bytes", "from_path", "rgba", "size"}, {}, std::nullopt});
        list.push_back({"menu", true,
                        {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                         "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                         "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                         "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
                        {},
                        std::nullopt});
        list.push_back({"path", true,
                        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                         "is_absolute"},
                        {},
                        std::nullopt});
        list.push_back({"resources", true, {"close"}, {}, std::nullopt});
        list.push_back({"tray", true,
                        {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
                        {},
                        std::nullopt});
        list.push_back({"webview", true,
                        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                        {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
                         "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
                         "reparent", "print", "set_webview_background_color", "set_webview_auto_resize",
                         "clear_all_browsing_data"},
                        std::nullopt});
        // The second list stays outside "core:default". A page with only that set may call
        // window.internal_toggle_maximize, but needs "window:allow-start-dragging" before it can
        // drag the window.
        list.push_back({"window", true,
                        {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                         "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                         "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                         "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                         "monitor_from_point", "available_monitors", "cursor_position", "theme",
                         "is_always_on_top", "internal_toggle_maximize"},
                        {"close", "hide", "maximize", "minimize", "show", "start_dragging", "unmaximize",
                         "create", "destroy", "center", "set_title", "set_size", "set_position", "set_focus",
                         "set_decorations", "set_always_on_top", "set_fullscreen", "toggle_maximize", "unminimize",
                         "start_resize_dragging", "request_user_attention"},
                        std::nullopt});
        // From here on built_in is false: these services are granted only by permissions that name
        // them.
        list.push_back({"log", false, {"log"}, {}, std::nullopt});
        // The opener is the one service declared with a scope. Its four patterns limit the default
        // set to mail, telephone and web addresses.
        Scope opener_scope;
        for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
            opener_scope.allow.push_back(nlohmann::json{{"url", pattern}});
        list.push_back({"opener", false, {"open_url", "reveal_item_in_dir"}, {"open_path"}, opener_scope});
        list.push_back({"os", false,
                        {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                        {},
                        std::nullopt});
        list.push_back({"store", false,
                        {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
                         "entries", "length", "reload", "save"},
                        {},
                        std::nullopt});
        list.push_back({"autostart", false, {"enable", "disable", "is_enabled"}, {}, std::nullopt});
        return list;
    }();
    return services;
}

std::expected<PermissionTable, std::string> resolve_capability(
    const Capability& capability, std::span<const ServiceDeclaration> services) {
    PermissionTable table;
    // Every entry gets a copy of this one grant. Its origin is fixed to local, so no capability
    // resolved here lets a remote page through, whatever its labels.
    const Grant grant{capability.windows, capability.webviews, PageOrigin::local};
    auto find_service = [&](std::string_view name) -> const ServiceDeclaration* {
        for (const auto& service : services)
            if (service.name == name) return &service;
        return nullptr;
    };
    auto allow = [&](std::string_view service, std::string_view operation) {
        // The key is an owned string in the form that check_operation looks up, so the table does
        // not depend on the views in the capability or the declarations.
        std::string key = std::string(service) + "." + std::string(operation);
        table.allowed[std::move(key)].push_back(grant);
    };
    // This is the only place that copies a scope into the table. "opener:allow-open-url" alone
    // therefore allows the operation but records no scope, while "opener:default" does both.
    auto grant_default_set = [&](const ServiceDeclaration& service) {
        for (const auto operation : service.default_operations) allow(service.name, operation);
        if (service.default_scope) {
            Scope& scope = table.service_scopes[std::string(service.name)];
            scope.allow.insert(scope.allow.end(), service.default_scope->allow.begin(),
                               service.default_scope->allow.end());
            scope.deny.insert(scope.deny.end(), service.default_scope->deny.begin(),
                              service.default_scope->deny.end());
        }
    };

    for (const std::string_view permission : capability.permissions) {
        auto unknown = [&] {
            return std::unexpected("Capability " + std::string(capability.identifier) + " names unknown permission " +
                                   std::string(permission));
        };
        // Must come before the split at the colon: no declared service is called "core", so the
        // name would be rejected as unknown.
        if (permission == "core:default") {
            for (const auto& service : services)
                if (service.built_in) grant_default_set(service);
            continue;
        }
        const auto colon = permission.find(':');
        if (colon == std::string_view::npos) return unknown();
        const ServiceDeclaration* service = find_service(permission.substr(0, colon));
        if (!service) return unknown();
        const std::string_view rest = permission.substr(colon + 1);
        if (rest == "default") {
            grant_default_set(*service);
            continue;
        }
        constexpr std::string_view prefix = "allow-";
        if (!rest.starts_with(prefix)) return unknown();
        std::string operation(rest.substr(prefix.size()));
        // Permissions are written with hyphens and operations with underscores:
        // "window:allow-start-dragging" becomes "start_dragging".
        std::replace(operation.begin(), operation.end(), '-', '_');
        const auto known = [&](const std::vector<std::string_view>& list) {
            return std::find(list.begin(), list.end(), operation) != list.end();
        };
        // A misspelt operation fails the whole resolution instead of adding a key that no call
        // would ever use.
        if (!known(service->default_operations) && !known(service->other_operations)) return unknown();
        allow(service->name, operation);
    }
    return table;
}

}  // namespace velkora::shell
