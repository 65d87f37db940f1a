/*
 * Resolves the page permission tables of both shells and pins which operations, windows and
 * addresses they admit. A table goes two ways: its grants and scopes are compared directly, or it
 * is handed to check_operation and check_url_scope together with rows of sample calls, where a
 * result holding a value means admitted and an error holds the refusal text. The tests share only
 * constant data and resolve their tables anew, so they can run in any order. Changing a grant or a
 * scope entry means changing the matching expectation here.
 */
#include "context/page_permissions.hpp"

#include <gtest/gtest.h>

#include "simple/shell/context/page_permissions.hpp"

namespace velkora::shell {
namespace {

// Pairs the name printed in failure messages with the function that builds the table. Resolving
// can fail, and then the expected holds a text instead of a table, so a caller must test it before
// reaching through it.
struct ShellTable {
    const char* shell;
    std::expected<PermissionTable, std::string> (*resolve)();
};

const ShellTable shells[] = {
    {"velkora", context::page_permissions},
    {"velkora-simple", simple::context::page_permissions},
};

// Declared outside the tests because rows in the operation test bind to it by reference.
const Caller main_page{"main", "main", PageOrigin::local};

TEST(PagePermissions, EachShellGrants112OperationsToItsTwoWindowsAndDeniesNothing) {
    for (const auto& shell : shells) {
        auto table = shell.resolve();
        // Stops the test on failure, since the lines below dereference the table. The streamed
        // error() is evaluated only when the assertion fails, which is when an error exists.
        ASSERT_TRUE(table) << shell.shell << ": " << table.error();
        EXPECT_EQ(table->allowed.size(), 112u) << shell.shell;
        EXPECT_TRUE(table->denied.empty()) << shell.shell;
        for (const auto& [operation, grants] : table->allowed) {
            // Has to be an assertion that stops, because the next lines index grants[0]. A second
            // grant for an operation fails here too, even if it names the same windows.
            ASSERT_EQ(grants.size(), 1u) << shell.shell << " " << operation;
            // Vector equality is ordered, so the same two patterns the other way round would fail.
            EXPECT_EQ(grants[0].window_patterns, (std::vector<std::string>{"main", "screen-region-overlay"}));
            EXPECT_TRUE(grants[0].webview_patterns.empty());
            EXPECT_EQ(grants[0].origin, PageOrigin::local);
        }
        ASSERT_EQ(table->service_scopes.size(), 1u) << shell.shell;
        const Scope* opener = table->service_scope("opener");
        ASSERT_NE(opener, nullptr);
        // Compared as JSON values: the order of the four entries counts, while spacing in the
        // literal does not. An additional entry in the scope fails as well.
        EXPECT_EQ(nlohmann::json(opener->allow),
                  nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
        EXPECT_TRUE(opener->deny.empty());
    }
}

// Compares operation names only, in the order in which each table yields them. The grants behind
// the names are checked against fixed values in the test above.
TEST(PagePermissions, TheTwoShellsCarryTheSameTable) {
    auto full = context::page_permissions();
    // The new variable hides the namespace of the same name, yet the initializer still compiles: a
    // name before :: is looked up among namespaces and types only.
    auto simple = simple::context::page_permissions();
    ASSERT_TRUE(full && simple);
    std::vector<std::string> full_keys, simple_keys;
    for (const auto& [key, grants] : full->allowed) full_keys.push_back(key);
    for (const auto& [key, grants] : simple->allowed) simple_keys.push_back(key);
    EXPECT_EQ(full_keys, simple_keys);
}

TEST(PagePermissions, OperationByWindow) {
    const Caller overlay{"screen-region-overlay", "screen-region-overlay", PageOrigin::local};
    const Caller other{"settings", "settings", PageOrigin::local};
    const Caller remote{"main", "main", PageOrigin::remote};
    const struct {
        const char* operation;
        // A reference, so the callers named in the rows must be declared before the array and
        // outlive it.
        const Caller& caller;
        bool allowed;
    } cases[] = {
        // What the page itself calls.
        {"log.log", main_page, true},
        {"opener.open_url", main_page, true},
        {"app.version", main_page, true},
        {"app.framework_version", main_page, true},
        {"window.minimize", main_page, true},
        {"window.maximize", main_page, true},
        {"window.unmaximize", main_page, true},
        {"window.is_maximized", main_page, true},
        {"window.close", main_page, true},
        {"window.hide", main_page, true},
        {"window.show", main_page, true},
        {"window.start_dragging", main_page, true},
        {"window.internal_toggle_maximize", main_page, true},
        {"event.listen", main_page, true},
        {"event.unlisten", main_page, true},
        {"store.get", main_page, true},  // granted; no shell registers a store
        {"window.close", overlay, true},
        // Refused for every page.
        {"window.set_title", main_page, false},
        {"window.set_size", main_page, false},
        {"window.toggle_maximize", main_page, false},
        {"window.unminimize", main_page, false},
        {"window.set_position", main_page, false},
        {"window.create", main_page, false},
        {"autostart.enable", main_page, false},
        {"autostart.disable", main_page, false},
        {"autostart.is_enabled", main_page, false},
        {"os.platform", main_page, false},
        {"os.hostname", main_page, false},
        {"os.arch", main_page, false},
        {"os.locale", main_page, false},
        {"opener.open_path", main_page, false},
        {"app.default_window_icon", main_page, false},
        {"app.set_app_theme", main_page, false},
        {"webview.create_webview_window", main_page, false},
        {"webview.clear_all_browsing_data", main_page, false},
        // Other windows and remote content get nothing.
        {"window.minimize", other, false},
        {"log.log", other, false},
        {"app.version", remote, false},
        {"window.close", remote, false},
    };
    for (const auto& shell : shells) {
        auto table = shell.resolve();
        ASSERT_TRUE(table);
        for (const auto& c : cases) {
            auto result = check_operation(*table, c.operation, c.caller);
            EXPECT_EQ(result.has_value(), c.allowed) << shell.shell << " " << c.operation << " in " << c.caller.window_label;
            // The expectation above does not stop the test. When an operation is wrongly granted,
            // result holds no error, and the second condition keeps error() from being called on
            // it.
            if (!c.allowed && !result) {
                // The refusal names the operation but not the window: minimizing from "settings"
                // gives "Command window.minimize not allowed by ACL".
                EXPECT_EQ(result.error(), std::string("Command ") + c.operation + " not allowed by ACL");
            }
        }
    }
}

TEST(PagePermissions, OpenerAddresses) {
    const struct {
        const char* url;
        std::optional<std::string_view> program;
        const char* error;  // nullptr: admitted
    } cases[] = {
        {"https://example.com/a?b#c", std::nullopt, nullptr},
        {"http://example.com", std::nullopt, nullptr},
        {"mailto:someone@example.com", std::nullopt, nullptr},
        {"tel:+49301234567", std::nullopt, nullptr},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"ftp://example.com/f", std::nullopt, "Not allowed to open url ftp://example.com/f"},
        {"HTTPS://EXAMPLE.COM", std::nullopt, "Not allowed to open url HTTPS://EXAMPLE.COM"},
        {"Mailto:someone@example.com", std::nullopt, "Not allowed to open url Mailto:someone@example.com"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"https:example.com", std::nullopt, "Not allowed to open url https:example.com"},
        {"https://example.com", "firefox", "Not allowed to open url https://example.com with firefox"},
    };
    for (const auto& shell : shells) {
        auto table = shell.resolve();
        ASSERT_TRUE(table);
        const Scope& scope = *table->service_scope("opener");
        for (const auto& c : cases) {
            auto result = check_url_scope(scope, c.url, c.program);
            if (!c.error) {
                EXPECT_TRUE(result) << shell.shell << " " << c.url;
            } else {
                // Stops here if the address was admitted, because the next line reads the error.
                ASSERT_FALSE(result) << shell.shell << " " << c.url;
                EXPECT_EQ(result.error(), c.error);
            }
        }
    }
}

}  // namespace
}  // namespace velkora::shell
