/*
 * Checks the permission rules from the bottom up. Patterns are matched first, then a caller's
 * window, web view and origin are compared with the grants for an operation, and then an address
 * is compared with the allow and deny entries of a scope. The last test builds such a table from a
 * capability and the known services. The tables here are small and made by hand, so each refusal
 * has one clear cause.
 */
#include "host/permissions.hpp"

#include <gtest/gtest.h>

namespace velkora::shell {
namespace {

// The whole text must match, not just its beginning, and a star may also stand for nothing.
TEST(GlobMatch, StarSpansAnyRunIncludingSlashesAndCaseMatters) {
    // "*ab" against "aab" needs a second try: the star first takes nothing, "a" fits, "b" meets
    // the second "a", and only with the star taking one "a" does the rest match.
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"https://*", "https://example.com/a/b?c#d", true},
        {"https://*", "https://", true},
        {"https://*", "HTTPS://EXAMPLE.COM", false},
        {"https://*", "http://example.com", false},
        {"https://*", " https://example.com", false},
        {"mailto:*", "mailto:", true},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"*ab", "aab", true},
        {"a*b*c", "a/x/b/y/c", true},
        {"a*b*c", "a/x/b/y/", false},
        {"*.js", "/assets/index.js", true},
        {"a?c", "abc", false},  // only "*" is special
        {"a?c", "a?c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// Grants made here are for local pages only; the remote caller below relies on that.
Grant grant_for(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    return Grant{std::move(windows), std::move(webviews), PageOrigin::local};
}

TEST(CheckOperation, KeepsOnlyTheGrantsThatMatchTheCaller) {
    PermissionTable table;
    // The three grants differ in what they match: an exact window, a window pattern, and a web
    // view with no window at all.
    table.allowed["window.minimize"] = {grant_for({"main"}), grant_for({"other-*"}), grant_for({}, {"view"})};
    table.allowed["window.close"] = {grant_for({"main"})};
    table.denied["window.close"] = {grant_for({"main"})};

    const Caller main{"main", "main", PageOrigin::local};
    auto kept = check_operation(table, "window.minimize", main);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    // The result points at the table's own entries and does not copy them, so it is valid only
    // while the table lives and its lists stay unchanged.
    EXPECT_EQ(kept->front(), &table.allowed["window.minimize"][0]);

    // A web-view label alone may match.
    EXPECT_TRUE(check_operation(table, "window.minimize", Caller{"elsewhere", "view", PageOrigin::local}));
    // Here the window alone decides, through "other-*"; no grant names the web view "x".
    EXPECT_TRUE(check_operation(table, "window.minimize", Caller{"other-7", "x", PageOrigin::local}));

    const struct {
        const char* operation;
        Caller caller;
    } refused[] = {
        {"window.minimize", {"second", "second", PageOrigin::local}},
        {"window.minimize", {"main", "main", PageOrigin::remote}},  // local grants only
        {"window.close", main},                                     // a matching deny entry wins
        {"window.set_title", main},                                 // absent from the table
    };
    for (const auto& c : refused) {
        auto result = check_operation(table, c.operation, c.caller);
        ASSERT_FALSE(result) << c.operation;
        // The reason is not told apart: a wrong window, a remote page, a deny entry and an unknown
        // operation give the same text.
        EXPECT_EQ(result.error(), std::string("Command ") + c.operation + " not allowed by ACL");
    }
}

TEST(CheckUrlScope, DenyBeatsAllowAndANamedProgramNeedsAnEntryForIt) {
    Scope scope;
    // The first entry names no program, so it admits opening only when none is asked for. The
    // second admits a mailto address with "mailer".
    scope.allow = {{{"url", "https://*"}}, {{"url", "mailto:*"}, {"app", "mailer"}}};
    scope.deny = {{{"url", "https://blocked.example/*"}}};

    EXPECT_TRUE(check_url_scope(scope, "https://example.com/", std::nullopt));
    EXPECT_TRUE(check_url_scope(scope, "mailto:a@b.c", std::string_view("mailer")));
    const struct {
        const char* url;
        std::optional<std::string_view> program;
        const char* error;
    } refused[] = {
        {"https://blocked.example/x", std::nullopt, "Not allowed to open url https://blocked.example/x"},
        {"https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
        {"mailto:a@b.c", "other", "Not allowed to open url mailto:a@b.c with other"},
        {"ftp://example.com/", std::nullopt, "Not allowed to open url ftp://example.com/"},
    };
    for (const auto& c : refused) {
        auto result = check_url_scope(scope, c.url, c.program);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error(), c.error);
    }
    // Entries that are not {"url": text} admit nothing.
    Scope odd;
    // A bare string, a url that is a number and an object without a url must be passed over
    // without throwing.
    odd.allow = {nlohmann::json("https://*"), {{"url", 5}}, nlohmann::json::object()};
    EXPECT_FALSE(check_url_scope(odd, "https://example.com/", std::nullopt));
}

TEST(ResolveCapability, GrantsEachOperationToTheCapabilitysWindowsAndRefusesUnknownPermissions) {
    // The empty list after the windows is the one for web views, so the grants below depend on the
    // window label alone.
    const Capability capability{"test", {"main"}, {}, {"log:default", "window:allow-start-dragging", "opener:default"}};
    auto table = resolve_capability(capability, framework_services());
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->allowed.size(), 4u);  // log.log, window.start_dragging, opener.open_url, opener.reveal_item_in_dir
    ASSERT_TRUE(table->allowed.contains("window.start_dragging"));
    const Grant& grant = table->allowed.at("window.start_dragging").front();
    EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_EQ(grant.origin, PageOrigin::local);
    // A service without a scope gives a null pointer, as the log does below, so this is checked
    // before it is followed.
    ASSERT_NE(table->service_scope("opener"), nullptr);
    EXPECT_EQ(table->service_scope("opener")->allow.size(), 4u);
    EXPECT_EQ(table->service_scope("log"), nullptr);

    // One bad name fails the whole capability instead of being skipped. The names miss in
    // different ways: no service part, no such permission, no such service, or one part too many.
    for (const char* permission : {"nope", "window:fly", "window:allow-fly", "unknown:default", "core:window:default"}) {
        const Capability bad{"test", {"main"}, {}, {permission}};
        auto resolved = resolve_capability(bad, framework_services());
        ASSERT_FALSE(resolved) << permission;
        EXPECT_EQ(resolved.error(), std::string("Capability test names unknown permission ") + permission);
    }
}

}  // namespace
}  // namespace velkora::shell
