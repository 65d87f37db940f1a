// Extension pages over a temporary plugin folder: the address the command gives, and the scheme
// handler's answers to paths, cookies and referers.

#include "api/ext_pages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/recording_log.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;

using PageTempDir = testing::TempFolder;

void put(const fs::path& path, std::string_view bytes) { testing::write_text(path, bytes); }

std::string header_of(const SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "<none>";
}

// plugins/demo (manifest) with the page folder ui/ below it, and a file outside the plugins root.
struct PageTree {
    // Declared first because the paths below are built from it in order of declaration; its
    // destructor also runs after theirs.
    PageTempDir dir;
    fs::path plugins = dir.path() / "plugins";
    fs::path plugin = plugins / "demo";
    fs::path ui = plugin / "ui";

    // The files cover the handler's special cases: a page without a head, a spaced name and an
    // upper-case extension. The bytes 0xff and 0xfe never occur in UTF-8, which makes `bad.html`
    // invalid.
    PageTree() {
        put(plugin / "manifest.json", "{}");
        put(plugin / "secret.txt", "plugin secret");
        put(ui / "index.html", "<html><head><title>x</title></head><body></head></body></html>");
        put(ui / "page.htm", "<p>no head</p>");
        put(ui / "bad.html", "<head>\xff\xfe</head>");
        put(ui / "assets" / "app.js", "console.log(1)");
        put(ui / "app.JS", "upper");
        put(ui / "my page.txt", "spaced");
        put(dir.path() / "outside.txt", "outside secret");
        fs::create_symlink(dir.path() / "outside.txt", ui / "escape.js");
        // A relative link is resolved from its own folder, so this one leads to `demo/secret.txt`:
        // still inside the plugin, but outside the page folder `ui`, which is the limit that
        // counts.
        fs::create_symlink("../secret.txt", ui / "up.txt");
        fs::create_symlink(ui / "assets" / "app.js", ui / "inner.js");  // absolute, but inside
    }
};

std::expected<std::string, std::string> ready_url() { return std::string("ws://127.0.0.1:4567"); }

TEST(ExtensionPages, ResolvesAPageUnderAnAllowedRoot) {
    PageTree tree;
    ExtensionPageRegistry registry;
    const std::vector<fs::path> roots{tree.plugins};
    // The page's folder becomes the root and its file name the path of the address. In the query a
    // space turns into a plus and the ampersand into %26, so "zh TW&x" gives `zh+TW%26x`; in the
    // path a space becomes %20, as the second address shows.
    auto address = resolve_extension_page_url(registry, roots, "demo.ext", (tree.ui / "index.html").string(), "zh TW&x");
    ASSERT_TRUE(address) << address.error();
    const std::string token = ext_page_token("demo.ext", tree.ui);
    // The token is the address's host: the page's root paths stay in its folder.
    EXPECT_EQ(*address, "ext-page://" + token + "/index.html?locale=zh+TW%26x");
    // Resolving also registers the folder under its token; without that the handler could not
    // serve the address.
    EXPECT_EQ(registry.lookup(token)->root, tree.ui);
    EXPECT_EQ(*resolve_extension_page_url(registry, roots, "demo.ext", (tree.ui / "my page.txt").string(), std::nullopt),
              "ext-page://" + token + "/my%20page.txt");

    // The same pair always gives the same token (also in another run: the keys are fixed).
    EXPECT_EQ(ext_page_token("demo.ext", "/plugins/demo/ui"), ext_page_token("demo.ext", "/plugins/demo/ui"));
    // A fixed value pins the token's computation, so a change to its keys or its input shows up
    // here.
    EXPECT_EQ(ext_page_token("a", "/b"), "ext-a91d1acf52131d85");
    // Both pairs join to "a/b", so the token has to keep the border between extension id and
    // folder.
    EXPECT_NE(ext_page_token("a", "/b"), ext_page_token("a/", "b"));

    put(tree.dir.path() / "loose" / "page.html", "x");
    put(tree.dir.path() / "other" / "manifest.json", "{}");
    put(tree.dir.path() / "other" / "page.html", "x");
    // In order: a missing file, a folder instead of a file, a page with no `manifest.json` in its
    // folder or above it, and a page whose plugin has a manifest but lies outside the allowed
    // roots. The plugin's root is found by going up from the page, as for `ui/index.html`, whose
    // manifest is one folder higher.
    const std::pair<fs::path, std::string> failures[] = {
        {tree.ui / "missing.html", "Extension page not found: No such file or directory (os error 2)"},
        {tree.ui / "assets", "Extension page is not a file: " + (tree.ui / "assets").string()},
        {tree.dir.path() / "loose" / "page.html",
         "Could not find plugin root (manifest.json) for: " + (tree.dir.path() / "loose" / "page.html").string()},
        {tree.dir.path() / "other" / "page.html",
         "Extension directory is outside allowed plugins roots: " + (tree.dir.path() / "other").string()},
    };
    for (const auto& [page, error] : failures)
        EXPECT_EQ(resolve_extension_page_url(registry, roots, "demo.ext", page.string(), std::nullopt).error(), error) << page;
}

TEST(ExtensionPages, AllowedRoots) {
    PageTempDir dir;
    // The first folder is listed although it does not exist yet, and just once although it is also
    // the `plugins` folder beside the shell.
    EXPECT_EQ(allowed_plugin_roots(dir.path(), dir.path() / "velkora"), std::vector<fs::path>{dir.path() / "plugins"});
    fs::create_directories(dir.path() / "bin" / "plugins");
    EXPECT_EQ(allowed_plugin_roots(dir.path(), dir.path() / "bin" / "velkora"),
              (std::vector<fs::path>{dir.path() / "plugins", dir.path() / "bin" / "plugins"}));
}

// The address form with the host `localhost`, where the token is a part of the path. All
// extensions share that origin, so a page's root-relative requests carry no token and the handler
// has to find it in the cookie or the referer.
TEST(ExtensionPages, HandlerAnswers) {
    PageTree tree;
    ExtensionPageRegistry registry;
    const std::string token = registry.register_page("demo.ext", tree.ui);
    const std::string base = "ext-page://localhost/__ext_page__/" + token;
    const std::string cookie = "velkora-ext-page-token=" + token + "; Path=/; SameSite=Strict";
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string content_type;
        std::string body_start;
        bool sets_cookie;
    };
    // Without a path the token alone gives `index.html`, but with a trailing slash the path is
    // empty and names the folder itself, hence the 404. An empty cookie value does not count as a
    // token, so the referer is used. The cookie alone does not make the bare root a page.
    const Case cases[] = {
        {base, {}, 200, "text/html; charset=utf-8", "<html><head><title>x</title><script>", true},
        {base + "/assets/app.js", {}, 200, "application/javascript", "console.log(1)", true},
        {base + "/", {}, 404, "text/plain", "File not found: Is a directory (os error 21)", false},
        {base + "/app.JS", {}, 200, "application/octet-stream", "upper", true},
        {base + "/my%20page.txt", {}, 200, "text/plain; charset=utf-8", "spaced", true},
        {base + "/page.htm", {}, 200, "text/html; charset=utf-8", "<script>window.__VELKORA_EXT_PAGE__ = ", true},
        {base + "/inner.js", {}, 200, "application/javascript", "console.log(1)", true},
        // Root-relative requests of a loaded page: by its cookie, else by its referer.
        {"ext-page://localhost/assets/app.js", {{"cookie", "a=b; velkora-ext-page-token = " + token + " ;c=d"}}, 200,
         "application/javascript", "console.log(1)", false},
        {"ext-page://localhost/assets/app.js", {{"referer", base + "/index.html"}}, 200, "application/javascript",
         "console.log(1)", false},
        {"ext-page://localhost/assets/app.js", {{"cookie", "velkora-ext-page-token="}, {"referer", base + "/x"}}, 200,
         "application/javascript", "console.log(1)", false},
        {"ext-page://localhost/assets/app.js", {}, 404, "text/plain", "Invalid extension page URL", false},
        {"ext-page://localhost/", {{"cookie", "velkora-ext-page-token=" + token}}, 404, "text/plain",
         "Invalid extension page URL", false},
        {"ext-page://localhost/__ext_page__/ext-0000000000000000/index.html", {}, 404, "text/plain",
         "Extension page token 'ext-0000000000000000' is not registered", false},
        // Out of the page folder: ".." anywhere, also decoded, is refused; links leading out are 403.
        {base + "/assets/../index.html", {}, 400, "text/plain", "Invalid extension page path", false},
        {base + "/%2E%2E/secret.txt", {}, 400, "text/plain", "Invalid extension page path", false},
        {base + "/assets\\..\\index.html", {}, 400, "text/plain", "Invalid extension page path", false},
        {base + "/escape.js", {}, 403, "text/plain", "Extension page request escaped the page root", false},
        {base + "/up.txt", {}, 403, "text/plain", "Extension page request escaped the page root", false},
        {base + "/missing.js", {}, 404, "text/plain", "File not found: No such file or directory (os error 2)", false},
        {base + "/bad.html", {}, 503, "text/plain", "Extension page HTML is not valid UTF-8", false},
    };
    for (const Case& c : cases) {
        SchemeRequest request{c.uri, c.headers};
        const SchemeResponse response = ext_page_protocol(request, registry, ready_url);
        EXPECT_EQ(response.status, c.status) << c.uri;
        EXPECT_EQ(header_of(response, "Content-Type"), c.content_type) << c.uri;
        EXPECT_TRUE(response.body.starts_with(c.body_start)) << c.uri << ": " << response.body;
        // The cookie is set when the token came with the path and the file was served; answers
        // found through a cookie or referer do not set it again, and refusals do not set it.
        EXPECT_EQ(header_of(response, "Set-Cookie"), c.sets_cookie ? cookie : "<none>") << c.uri;
        EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), c.status == 200 ? "*" : "<none>") << c.uri;
    }

    // A failed core link answers HTML with its text; other files do not wait for it.
    auto failed = [] { return std::expected<std::string, std::string>(std::unexpected(std::string("core not found at /x"))); };
    // The page address leads to `index.html`, whose injected script needs the core's address, so
    // without a link there is nothing useful to serve.
    EXPECT_EQ(ext_page_protocol({base, {}}, registry, failed).status, 503);
    EXPECT_EQ(ext_page_protocol({base, {}}, registry, failed).body, "core not found at /x");
    EXPECT_EQ(ext_page_protocol({base + "/assets/app.js", {}}, registry, failed).status, 200);
}

// The address form with the token as host. Each page folder then has an origin of its own, so
// root-relative paths reach the right folder without a cookie.
TEST(ExtensionPages, ThePageFormServesEveryPathFromThePagesFolder) {
    PageTree tree;
    ExtensionPageRegistry registry;
    const std::string token = registry.register_page("demo.ext", tree.ui);
    const std::string other = registry.register_page("other.ext", tree.plugin);
    const std::string page = "ext-page://" + token;
    // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a
    // handler that opened the file that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((tree.ui / "pipe.js").c_str(), 0600), 0);
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body_start;
    };
    // Here the bare slash does give `index.html`, unlike in the other form. The path is checked
    // after decoding: `..%2Findex.html` becomes `../index.html` and is refused, although it would
    // end inside the folder. Links leading out are found later, on the resolved path, and give 403
    // instead of 400.
    const Case cases[] = {
        {page, {}, 200, "<html><head><title>x</title><script>"},
        {page + "/", {}, 200, "<html><head><title>x</title><script>"},
        {page + "/index.html?locale=de", {}, 200, "<html><head><title>x</title><script>"},
        {page + "/assets/app.js", {}, 200, "console.log(1)"},
        {page + "/my%20page.txt", {}, 200, "spaced"},
        // Its own pages may ask; another extension's page may not, by its Origin or its Referer.
        {page + "/assets/app.js", {{"origin", page}, {"referer", page + "/index.html"}}, 200, "console.log(1)"},
        {page + "/assets/app.js", {{"origin", "ext-page://" + other}}, 403,
         "Extension page request from another extension's page"},
        {page + "/assets/app.js", {{"referer", "ext-page://" + other + "/index.html"}}, 403,
         "Extension page request from another extension's page"},
        {page + "/%2e%2e/secret.txt", {}, 400, "Invalid extension page path"},
        {page + "/assets/..%2Findex.html", {}, 400, "Invalid extension page path"},
        {page + "/escape.js", {}, 403, "Extension page request escaped the page root"},
        {page + "/assets", {}, 404, "File not found: Is a directory (os error 21)"},
        // A FIFO in the folder is no file to serve, and does not hold the request.
        {page + "/pipe.js", {}, 404, "File not found: not a regular file"},
        {"ext-page://ext-0000000000000000/index.html", {}, 404, "Extension page token 'ext-0000000000000000' is not registered"},
    };
    for (const Case& c : cases) {
        const SchemeResponse response = ext_page_protocol(SchemeRequest{c.uri, c.headers}, registry, ready_url);
        EXPECT_EQ(response.status, c.status) << c.uri;
        EXPECT_TRUE(response.body.starts_with(c.body_start)) << c.uri << ": " << response.body;
        // An origin of its own: no cookie, and no other origin may read the answer.
        EXPECT_EQ(header_of(response, "Set-Cookie"), "<none>") << c.uri;
        EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), "<none>") << c.uri;
    }
    // A token is `ext-` and hexadecimal digits in lower case. The last text has the right length
    // but upper-case letters, and `localhost` must not pass, since it is the host of the other
    // address form.
    EXPECT_TRUE(is_ext_page_token(token));
    EXPECT_FALSE(is_ext_page_token("localhost"));
    EXPECT_FALSE(is_ext_page_token("ext-0123456789ABCDEF"));

    // The scheme of a web host logs each refusal.
    testing::CapturedShellLog log;
    // The new registry does not know the token, so the request is refused before the core's
    // address matters; that is why the null passed for it is enough here.
    auto scheme = ext_page_custom_scheme(std::make_shared<ExtensionPageRegistry>(), nullptr);
    EXPECT_EQ(scheme.handler(SchemeRequest{page + "/x.js", {}}).status, 404);
    EXPECT_TRUE(log.has("[ext-page] refused a page request"));
}

TEST(ExtensionPages, InjectedScript) {
    const std::string ws = "ws://127.0.0.1:4567";
    // The script goes directly behind the first `<head>` and leaves the second alone; an absent
    // locale is written as JSON null.
    EXPECT_EQ(*inject_ext_page_script("<head></head><head></head>", "x", std::nullopt, ws),
              "<head><script>window.__VELKORA_EXT_PAGE__ = {\"extId\":\"x\",\"locale\":null,\"wsUrl\":\"ws://127.0.0.1:4567\"};"
              "</script></head><head></head>");
    // The search for the head is case-sensitive: `<HEAD>` is not found, so the script is put in
    // front of the whole text.
    EXPECT_EQ(*inject_ext_page_script("<HEAD></HEAD>", "x", "de", ws),
              "<script>window.__VELKORA_EXT_PAGE__ = {\"extId\":\"x\",\"locale\":\"de\",\"wsUrl\":\"ws://127.0.0.1:4567\"};"
              "</script><HEAD></HEAD>");
    // No value can close the script element or break the line.
    EXPECT_EQ(*inject_ext_page_script("", "a&b", "</script><script>alert(1)</script>\u2028\u2029", ws),
              "<script>window.__VELKORA_EXT_PAGE__ = {\"extId\":\"a\\u0026b\",\"locale\":"
              "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u2028\\u2029\","
              "\"wsUrl\":\"ws://127.0.0.1:4567\"};</script>");
    // The byte 0xc3 starts a two-byte character in UTF-8 and its second byte is missing.
    EXPECT_EQ(inject_ext_page_script("\xc3", "x", std::nullopt, ws).error(), "Extension page HTML is not valid UTF-8");
}

TEST(ExtensionPages, PathAndQueryPieces) {
    using Parsed = std::optional<std::pair<std::string, std::string>>;
    // "T" alone means `index.html`, while "T/" keeps an empty path; the handler's different
    // answers to the two rest on this. Extra leading slashes are skipped, the prefix must match as
    // a whole segment, and it needs a further segment after it. An empty token is still returned
    // as parsed.
    const std::pair<std::string_view, Parsed> paths[] = {
        {"/__ext_page__/T", Parsed{{"T", "index.html"}}},
        {"///__ext_page__/T/", Parsed{{"T", ""}}},
        {"/__ext_page__/T/a/b.js", Parsed{{"T", "a/b.js"}}},
        {"/__ext_page__//x", Parsed{{"", "x"}}},
        {"/__ext_page__", std::nullopt},
        {"/__ext_pagex__/T", std::nullopt},
    };
    for (const auto& [path, want] : paths) EXPECT_EQ(parse_ext_page_path(path), want) << path;

    // The first `locale` decides: if it is empty the result is none, even when a later one has a
    // value. A name without an equals sign counts as absent.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> queries[] = {
        {"locale=de&locale=en", "de"}, {"locale=&locale=en", std::nullopt}, {"locale=zh+TW", "zh TW"},
        {"x=1&locale=%41", "%41"},     {"locale", std::nullopt},           {std::nullopt, std::nullopt},
    };
    for (const auto& [query, want] : queries) EXPECT_EQ(query_locale_param(query), want) << query.value_or("<none>");

    // The text after the last dot decides, compared with its case: "a.tar.gz" is looked up as "gz"
    // and "a.JS" does not match "js". A name that is nothing but a dot and a word, like ".html",
    // has no extension. Unknown types fall back to `application/octet-stream`.
    const std::pair<std::string_view, std::string_view> types[] = {
        {"a.html", "text/html; charset=utf-8"}, {"a.mjs", "application/javascript"}, {"a.woff2", "font/woff2"},
        {"a.map", "application/json"},          {"a.svg", "image/svg+xml"},          {"a.JS", "application/octet-stream"},
        {"noext", "application/octet-stream"},  {".html", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(ext_page_content_type(name), type) << name;
}

}  // namespace
}  // namespace velkora::shell
