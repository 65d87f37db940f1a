// The simple shell's URI schemes over a temporary page root: its empty registry, file paths taken
// as the address carries them, drive prefixes refused, and the fixed overlay page.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "simple/shell/uri_schemes.hpp"

namespace velkora::simple {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder under /tmp for one test and removes it with its contents at the end of the
// scope.
class SimpleSchemesDir {
public:
    SimpleSchemesDir() {
        char name[] = "/tmp/velkora-simple-schemes-XXXXXX";
        // mkdtemp writes the final name over the six X's, so it needs a writable array. canonical
        // then resolves symbolic links, so that paths built from this one are already in resolved
        // form.
        path_ = fs::canonical(::mkdtemp(name));
    }
    ~SimpleSchemesDir() {
        // With an error code the removal reports a failure there instead of throwing, which inside
        // a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a request can read it.
void simple_schemes_write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Calls the scheme's handler directly, so no web view is needed and the response is there on
// return.
shell::SchemeResponse ask(const shell::CustomScheme& scheme, const std::string& uri,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return scheme.handler(shell::SchemeRequest{uri, std::move(headers)});
}

// Gives the first header with exactly this name, case included. An empty optional means that the
// header is absent, which differs from one with an empty value.
std::optional<std::string> header_of(const shell::SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return std::nullopt;
}

// The address set here is the one that the page test expects as "wsUrl" in the script put into
// index.html.
auto ready_connection() {
    auto connection = std::make_shared<shell::CoreConnectionState>();
    connection->set_ready("ws://127.0.0.1:5000");
    return connection;
}

TEST(SimpleSchemes, TheEmptyRegistryAnswersEveryPage404) {
    const auto scheme = simple_ext_page_scheme(std::make_shared<const shell::ExtensionPageRegistry>(), ready_connection());
    EXPECT_EQ(scheme.name, "ext-page");
    // The token is taken from the path or, failing that, from the cookie. An empty path segment
    // still counts as a token, named ''. Among cookies the first of the name decides: an empty one
    // followed by ext-2 gives no token, while an unrelated "a=b" before it is passed over.
    const struct {
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    } cases[] = {
        {"ext-page://localhost/__ext_page__/ext-1/index.html", {}, "Extension page token 'ext-1' is not registered"},
        {"ext-page://localhost//__ext_page__/ext-1", {}, "Extension page token 'ext-1' is not registered"},
        {"ext-page://localhost/__ext_page__//app.js", {}, "Extension page token '' is not registered"},
        {"ext-page://localhost/style.css", {}, "Invalid extension page URL"},
        {"ext-page://localhost/__EXT_PAGE__/ext-1/a.js", {}, "Invalid extension page URL"},
        {"ext-page://localhost/app.js", {{"referer", "ext-page://localhost/__ext_page__//index.html"}}, "Invalid extension page URL"},
        {"ext-page://localhost/app.js", {{"cookie", "velkora-ext-page-token=; velkora-ext-page-token=ext-2"}}, "Invalid extension page URL"},
        {"ext-page://localhost/app.js", {{"cookie", "a=b; velkora-ext-page-token=ext-2"}}, "Extension page token 'ext-2' is not registered"},
    };
    for (const auto& c : cases) {
        const auto response = ask(scheme, c.uri, c.headers);
        EXPECT_EQ(response.status, 404) << c.uri;
        EXPECT_EQ(response.body, c.body) << c.uri;
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
    }
}

TEST(SimpleSchemes, PathsAreTakenAsTheAddressCarriesThem) {
    SimpleSchemesDir dir;
    const fs::path root = dir.path() / "page";
    // Both spellings exist as files, so the body tells which one was opened: "escaped name" means
    // that %20 was left alone.
    simple_schemes_write(root / "a%20b.txt", "escaped name");
    simple_schemes_write(root / "a b.txt", "decoded name");
    simple_schemes_write(root / "C:" / "x.txt", "drive-like folder");
    simple_schemes_write(root / "index.html", "<html><head></head><body></body></html>");
    simple_schemes_write(dir.path() / "outside.txt", "outside");
    // The link lies inside the root but its target does not, which is the case answered with 403
    // below.
    fs::create_symlink(dir.path() / "outside.txt", root / "leak.txt");
    auto registry = std::make_shared<shell::ExtensionPageRegistry>();
    const std::string token = registry->register_page("ext.demo", root);
    const auto scheme = simple_ext_page_scheme(registry, ready_connection());
    const std::string base = "ext-page://localhost/__ext_page__/" + token + "/";

    auto served = ask(scheme, base + "a%20b.txt");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "escaped name");
    EXPECT_EQ(header_of(served, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header_of(served, "Set-Cookie"), "velkora-ext-page-token=" + token + "; Path=/; SameSite=Strict");

    // C:/x.txt exists, so its 400 comes from the drive rule and not from a missing file. In
    // ..%2Foutside.txt the escape stays as it is, leaving one odd file name that is not found.
    // sub/../a%20b.txt is refused for its ".." although it would end inside the root.
    const std::pair<std::string, int> refused[] = {
        {"C:/x.txt", 400}, {"c:x.txt", 400}, {"..%2Foutside.txt", 404}, {"sub/../a%20b.txt", 400}, {"leak.txt", 403}, {"", 404}};
    for (const auto& [relative, status] : refused) EXPECT_EQ(ask(scheme, base + relative).status, status) << relative;
    EXPECT_EQ(ask(scheme, base + "C:/x.txt").body, "Invalid extension page path");
    // With the trailing slash the empty remainder is looked up as a file and not found. Without
    // the slash, as in the next request, index.html is served.
    EXPECT_TRUE(ask(scheme, base).body.starts_with("File not found: "));

    // Root-relative requests of the page find it through the cookie, without a new cookie.
    auto page = ask(scheme, base.substr(0, base.size() - 1) + "?locale=zh+CN");
    // In the query "+" stands for a space, so zh+CN reaches the page as "zh CN". The script goes
    // directly after <head>, ahead of whatever else the head may hold.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html><head><script>window.__VELKORA_EXT_PAGE__ = "
                         "{\"extId\":\"ext.demo\",\"locale\":\"zh CN\",\"wsUrl\":\"ws://127.0.0.1:5000\"};</script>"
                         "</head><body></body></html>");
    // The address has no token, so the cookie alone picks the page, and %20 is kept undecoded on
    // this way too.
    auto asset = ask(scheme, "ext-page://localhost/a%20b.txt", {{"cookie", "velkora-ext-page-token=" + token}});
    EXPECT_EQ(asset.body, "escaped name");
    EXPECT_FALSE(header_of(asset, "Set-Cookie"));
}

TEST(SimpleSchemes, TheOverlayPageIsAnsweredToEveryRequest) {
    const auto scheme = screen_overlay_custom_scheme();
    EXPECT_EQ(scheme.name, "screen-overlay");
    // Path and query play no part in the answer: both addresses get the same body and headers.
    for (const std::string uri : {"screen-overlay://localhost/", "screen-overlay://localhost/anything?x=1"}) {
        const auto response = ask(scheme, uri);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}}));
        EXPECT_EQ(response.body, screen_overlay_page());
    }
    EXPECT_NE(screen_overlay_page().find("screen-region-selected"), std::string_view::npos);
}

}  // namespace
}  // namespace velkora::simple
