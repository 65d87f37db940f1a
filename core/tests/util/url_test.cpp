/*
 * Runs util::parse_url over inputs with known results. Accepted HTTP and HTTPS URLs are compared
 * by their normalised href, URLs of other schemes by their scheme or an empty href, and refused
 * ones by the exact error text.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

namespace util = velkora::util;
using namespace std::string_view_literals;

namespace {

TEST(Url, SerialisesHttpUrls) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://example.com", "http://example.com/"},
        {"HTTP://Example.COM:80/a/./b/../c", "http://example.com/a/c"},
        {"  https://h:443/x?y#z \n", "https://h/x?y#z"},
        {"https:\\\\h\\a\\b", "https://h/a/b"},
        {"http:h", "http://h/"},
        {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
        {"http://h/?a b'#f g", "http://h/?a%20b%27#f%20g"},
        {"http://h/a/%2e%2E/b/..", "http://h/"}, {"http://h/a/b/.", "http://h/a/b/"},
        {"http://u:p w@h:8080/", "http://u:p%20w@h:8080/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1./", "http://127.0.0.1/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
        {"http://h%41/", "http://ha/"},
        {"http://h\t\nost/", "http://host/"},
    };
    for (auto [input, href] : cases) {
        auto url = util::parse_url(input);
        // ASSERT leaves the test at the first refused row, because the next check reads href from
        // the value.
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href, href) << input;
    }
}

TEST(Url, GivesTheSchemeOfOtherUrls) {
    EXPECT_EQ(util::parse_url("FTP://x/y")->scheme, "ftp");
    EXPECT_EQ(util::parse_url("file:///etc/passwd")->scheme, "file");
    EXPECT_EQ(util::parse_url("mailto:a@b")->href, "");
}

TEST(Url, RefusesBadUrls) {
    // Ports end at 65535, so 99999 is refused. The last row needs the sv suffix: as a plain C
    // string it would end at its NUL, and the rest of the host would not reach the parser.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "relative URL without a base"},
        {"/relative", "relative URL without a base"},
        {"example.com", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/", "empty host"},
        {"http://h:99999/", "invalid port number"},
        {"http://h:8x/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        // A NUL in an international name ends no name early.
        {"http://b\xC3\xBC" "cher.example%00.other.example/", "invalid domain character"},
        {"http://b\xC3\xBC" "cher.example\0.other.example/"sv, "invalid domain character"},
    };
    for (auto [input, error] : cases) {
        auto url = util::parse_url(input);
        ASSERT_FALSE(url) << input << " gave " << url->href;
        EXPECT_EQ(url.error(), error) << input;
    }
}

}  // namespace
