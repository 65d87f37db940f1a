#pragma once
// Page permissions: which framework service operations a page may call. A shell states one
// capability (the windows it covers and the permissions it grants); the capability is resolved
// against the services' declarations into a table of allowed operations and service-wide scopes,
// and every service call of a page is checked against that table before it runs. The shell's own
// commands are outside the table.
//
// Operations are named "<service>.<operation>", for example "window.minimize"; a refused call
// fails with "Command <identifier> not allowed by ACL".

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::shell {

// Where the calling page came from: served by the shell itself, or any other address.
enum class PageOrigin { local, remote };

struct Grant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    PageOrigin origin = PageOrigin::local;
};

// Allow and deny values of a scope; the opener's entries are objects {"url": pattern}.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<std::string, Scope, std::less<>> service_scopes;

    const Scope* service_scope(std::string_view service) const;
};

// Who makes a call: the window and web view that hold the page and where the page came from.
struct Caller {
    std::string window_label;
    std::string webview_label;
    PageOrigin origin = PageOrigin::remote;
};

// "*" matches any run of characters, "/" included; everything else matches itself, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants under which `caller` may call `operation`, or the refusal text.
std::expected<std::vector<const Grant*>, std::string> check_operation(
    const PermissionTable& table, std::string_view operation, const Caller& caller);

// The opener's URL check: a URL that a deny entry matches is refused; one that an allow entry
// matches as a whole is admitted, provided the call names no program or the entry names the same
// one. Refusal: "Not allowed to open url <url>" and, when a program was named, " with <program>".
std::expected<void, std::string> check_url_scope(
    const Scope& scope, std::string_view url, std::optional<std::string_view> program);

// --- The services' declarations and the resolution of a capability --------------------------

struct ServiceDeclaration {
    std::string_view name;
    bool built_in = false;  // part of the combined set "core:default"
    std::vector<std::string_view> default_operations;
    // Operations outside the default set, which only a permission of their own grants.
    std::vector<std::string_view> other_operations;
    std::optional<Scope> default_scope;
};

// The fourteen services that the shells know: app, event, image, menu, path, resources, tray,
// webview and window (built in), and log, opener, os, store and autostart.
std::span<const ServiceDeclaration> framework_services();

struct Capability {
    std::string_view identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    // "core:default" (the default sets of all built-in services), "<service>:default", or
    // "<service>:allow-<operation>".
    std::vector<std::string_view> permissions;
};

// The table a capability grants; fails on a permission that names no service or no operation.
std::expected<PermissionTable, std::string> resolve_capability(
    const Capability& capability, std::span<const ServiceDeclaration> services);

}  // namespace velkora::shell
