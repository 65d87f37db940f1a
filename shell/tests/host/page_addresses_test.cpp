/*
 * Checks, with tables of addresses and expected answers, which pages count as the shell's own and
 * which addresses may be handed to the system's programs.
 */
#include <gtest/gtest.h>

#include "host/opener.hpp"
#include "host/web_host.hpp"

namespace velkora::shell {
namespace {

// The host must be exactly "app", without user or port. Path, query and fragment are free, and
// even the path may be missing, but the two slashes may not.
TEST(PageAddresses, OnlyTheAppHostOfTheSchemeIsTheShellsOwn) {
    const std::pair<const char*, bool> cases[] = {
        {"velkora://app/index.html", true},
        {"velkora://app/", true},
        {"velkora://app", true},
        {"velkora://app/assets/index.js?x=1#y", true},
        {"velkora://app:8080/index.html", false},
        {"velkora://user@app/index.html", false},
        {"velkora://other/index.html", false},
        {"velkora://app.example/index.html", false},
        {"http://app/index.html", false},
        {"velkora:app/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, own] : cases) EXPECT_EQ(is_app_page_url(url), own) << url;
}

// Prefixes are compared with case, so "HTTPS:" is refused, and web addresses need their slashes.
// The launch at the end must apply the same rule and name the address in its error.
TEST(PageAddresses, TheOpenerHandsOnOnlyWebMailAndPhoneAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/", true}, {"http://example.com/", true}, {"mailto:a@example.com", true},
        {"tel:+4930123", true},         {"HTTPS://EXAMPLE.COM/", false}, {"file:///etc/passwd", false},
        {"ftp://example.com/", false},  {"javascript:alert(1)", false},  {"https:example.com", false},
        {"xdg-open", false},            {"", false},
    };
    for (const auto& [url, openable] : cases) EXPECT_EQ(is_openable_url(url), openable) << url;
    auto refused = launch_with_system_handler("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to open url file:///etc/passwd: unsupported scheme");
}

}  // namespace
}  // namespace velkora::shell
