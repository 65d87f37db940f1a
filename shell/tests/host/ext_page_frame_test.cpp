// Extension pages in the full shell's web view, as a page built with root paths (Vite's default
// base) uses them: the page's address from the shell's command, loaded in a frame of the shell's
// page, with a root-path module script, a style sheet with an @import and a url() picture, a
// dynamic import(), an XHR and a fetch(); a path out of the folder and another extension's files
// stay refused. The full shell's "screen-overlay" scheme answers too.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "api/commands.hpp"
#include "api/shell_app.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "host/web_host.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/test_files.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The requests a scheme answered: path and status.
class ServedLog {
public:
    // Appends without looking for an earlier entry, so a repeated request is kept as a further
    // record. The lock allows adding and looking up from different threads.
    void add(std::string uri, int status) {
        std::lock_guard lock(mutex_);
        served_.emplace_back(std::move(uri), status);
    }
    int status_of(std::string_view uri_end) const {
        std::lock_guard lock(mutex_);
        for (const auto& [uri, status] : served_)
            if (uri.ends_with(uri_end)) return status;
        return -1;
    }

private:
    // Mutable so that the const lookup can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, int>> served_;
};

// Writes a page whose parts each arrive by a different route and carry a distinct value, so a
// wrong result shows which route failed. The HTML refers to /app.js, which is not written here;
// the test adds it for the lamp page only.
void write_page(const fs::path& ui, const std::string& title) {
    testing::write_text(ui / "index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/style.css"><script type="module" src="/app.js"></script></head>
<body><h1>)" + title + R"(</h1><div id="box"></div><img id="pic" src="/assets/pic.png" width="40" height="40"></body></html>)");
    testing::write_text(ui / "style.css", "@import \"/more.css\";\n#box { width: 40px; height: 40px; background: url(\"/assets/pic.png\"); }\n");
    // The margin is the marker for the @import: browsers give body 8px by default, so a computed
    // 7px shows that this second sheet was applied.
    testing::write_text(ui / "more.css", "body { margin: 7px; background: #1d3557; color: #f1faee; font: 20px sans-serif; }\n");
    testing::write_text(ui / "lib" / "mod.js", "export const value = 'module';\n");
    testing::write_text(ui / "lib" / "late.js", "export const late = 'dynamic';\n");
    testing::write_text(ui / "data" / "x.json", R"({"v":"xhr"})");
    testing::write_text(ui / "data" / "y.json", R"({"v":"fetch"})");
    // Holds the title so that a read across folders would be recognisable by its text.
    testing::write_text(ui / "secret.txt", "secret of " + title);
    // A 1 x 1 picture.
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
    // A new pixbuf's memory is not initialised, so it is filled before it is saved.
    gdk_pixbuf_fill(picture, 0xe63946ff);
    // gdk_pixbuf_save does not create missing folders.
    fs::create_directories(ui / "assets");
    gdk_pixbuf_save(picture, (ui / "assets" / "pic.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
}

// Two scripts cooperate. The one run in the shell's page obtains both addresses, opens the lamp
// page in a frame and waits for a message; the lamp page's app.js tries each kind of load and
// posts one object of results, which the expectations at the end read.
TEST(ExtensionPageFrame, APageWithRootPathsLoadsWholeAndStaysInItsFolder) {
    ASSERT_NE(testing::display_session, nullptr);
    auto built = context::create_context(embedded_asset_table());
    ASSERT_TRUE(built) << built.error();
    testing::TempFolder dir;
    const fs::path plugins = dir.path() / "plugins";
    testing::write_text(plugins / "lamp" / "manifest.json", "{}");
    testing::write_text(plugins / "other" / "manifest.json", "{}");
    write_page(plugins / "lamp" / "ui", "Lamp page");
    // This page is never opened. It exists as the target of the lamp page's attempts to fetch and
    // import from another extension.
    write_page(plugins / "other" / "ui", "Other page");
    // The page's script reports what it could load to the shell's page.
    testing::write_text(plugins / "lamp" / "ui" / "app.js", R"JS(
import { value } from "/lib/mod.js";
const results = { module: value, injected: window.__VELKORA_EXT_PAGE__ };
const settle = (promise) => promise.then((v) => v, (e) => "refused: " + String(e && e.name));
results.late = await settle(import("/lib/late.js").then((m) => m.late));
results.xhr = await new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open("GET", "/data/x.json");
  request.onload = () => resolve(JSON.parse(request.responseText).v);
  request.onerror = () => resolve("failed");
  request.send();
});
results.fetch = await settle(fetch("/data/y.json").then((r) => r.json()).then((j) => j.v));
results.margin = getComputedStyle(document.body).marginTop;
results.picture = await new Promise((resolve) => {
  const img = document.getElementById("pic");
  if (img.complete) resolve(img.naturalWidth); else img.onload = () => resolve(img.naturalWidth);
  img.onerror = () => resolve(-1);
});
results.escape = await settle(fetch("/assets/..%2fsecret.txt").then((r) => r.status));
const other = new URL(location.href).searchParams.get("other");
results.foreignFetch = await settle(fetch(other + "secret.txt").then((r) => r.text()));
results.foreignImport = await settle(import(other + "lib/mod.js").then((m) => m.value));
parent.postMessage(results, "*");
)JS");

    auto commands = std::make_shared<ShellCommandContext>();
    commands->config_dir = dir.path();
    commands->exe_path = dir.path() / "bin" / "velkora";
    commands->connection = std::make_shared<CoreConnectionState>();
    // A fixed address, expected back unchanged as wsUrl in the object injected into the frame.
    commands->connection->set_ready("ws://127.0.0.1:4567");
    commands->core_process = std::make_shared<CoreProcess>();
    // The commands and the schemes get this same registry, which ties the address returned by the
    // resolve command to the files the scheme answers with.
    commands->ext_pages = std::make_shared<ExtensionPageRegistry>();
    auto served = std::make_shared<ServedLog>();
    HostConfig config;
    // Only a pointer is stored here, so the context is kept in this scope, declared before the
    // host and destroyed after it.
    config.context = &*built;
    config.commands = shell_commands(commands);
    for (CustomScheme scheme : full_shell_schemes(commands->ext_pages, commands->connection)) {
        // Copied out before scheme.handler is replaced. The wrapper calls this copy, and passes
        // its response on unchanged after recording the status.
        auto handler = scheme.handler;
        scheme.handler = [handler, served](const SchemeRequest& request) {
            SchemeResponse response = handler(request);
            served->add(request.uri, response.status);
            return response;
        };
        config.schemes.push_back(std::move(scheme));
    }
    auto host = WebHost::create(std::move(config));
    ASSERT_TRUE(host) << host.error();
    (*host)->show();
    // The script below uses window.__VELKORA__ and document.body, so the shell's page must have
    // loaded first.
    ASSERT_TRUE(testing::spin_until([&] { return !webkit_web_view_is_loading((*host)->web_view()); }, 30s));

    const std::string lamp_page = (plugins / "lamp" / "ui" / "index.html").string();
    const std::string other_page = (plugins / "other" / "ui" / "index.html").string();
    // dump() turns each path into a quoted, escaped string literal for the script. The message
    // listener is added before the frame gets its address, so the report cannot be missed. The
    // other extension's address is cut down to its root with a closing slash, to which app.js
    // appends "secret.txt" and "lib/mod.js".
    auto answer = testing::run_page_script((*host)->web_view(), R"JS(
const api = window.__VELKORA__;
const address = await api.invoke('resolve_extension_page_url', { extId: 'lamp.ext', pagePath: )JS" + json(lamp_page).dump() +
                                                                 R"JS(, locale: 'de' });
const other = await api.invoke('resolve_extension_page_url', { extId: 'other.ext', pagePath: )JS" + json(other_page).dump() +
                                                                 R"JS( });
const overlay = await fetch('screen-overlay://localhost/').then((r) => r.text());
const frame = document.createElement('iframe');
frame.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;border:0;z-index:99999;background:#fff';
frame.sandbox = 'allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads';
const url = new URL(address);
url.searchParams.set('other', new URL(other).origin === 'null' ? other.replace(/[^/]*$/, '') : new URL(other).origin + '/');
const reported = new Promise((resolve) => window.addEventListener('message', (event) => resolve(event.data), { once: true }));
frame.src = url.href;
document.body.appendChild(frame);
const results = await reported;
return { address, other, overlay: overlay.includes('screen-region-selected'), results };
)JS", 40s);
    ASSERT_TRUE(answer) << answer.error();
    const json& a = *answer;
    // Computed from the extension id and the canonical folder of the page, not the page file.
    // Resolving links matters where the temporary folder is reached through one.
    const std::string token = ext_page_token("lamp.ext", fs::canonical(plugins / "lamp" / "ui"));
    // The page's folder becomes the root of the address: .../lamp/ui/index.html turns into
    // /index.html, with the locale as its query.
    EXPECT_EQ(a["address"], "ext-page://" + token + "/index.html?locale=de");
    EXPECT_EQ(a["overlay"], true);
    const json& r = a["results"];
    EXPECT_EQ(r["module"], "module") << r;
    EXPECT_EQ(r["injected"], (json{{"extId", "lamp.ext"}, {"locale", "de"}, {"wsUrl", "ws://127.0.0.1:4567"}})) << r;
    EXPECT_EQ(r["late"], "dynamic") << r;
    EXPECT_EQ(r["xhr"], "xhr") << r;
    EXPECT_EQ(r["fetch"], "fetch") << r;
    EXPECT_EQ(r["margin"], "7px") << r;  // the @import of the style sheet
    // naturalWidth is the width of the picture file, not the 40 of the img element; a failed load
    // would report -1 or 0.
    EXPECT_EQ(r["picture"], 1) << r;
    // The slash is written as %2f so that the browser does not fold the ".." away before sending,
    // and the request reaches the handler as written. The fetch itself succeeds and yields the
    // status.
    EXPECT_EQ(r["escape"], 400) << r;
    // settle() turns a rejection into "refused: " and the error's name. Had the read worked, the
    // text would be "secret of Other page"; the import below would have given "module".
    EXPECT_TRUE(r["foreignFetch"].get<std::string>().starts_with("refused")) << r;
    EXPECT_TRUE(r["foreignImport"].get<std::string>().starts_with("refused")) << r;
    // The style sheet's url() picture came from the page's folder as well.
    EXPECT_TRUE(testing::spin_until([&] { return served->status_of("/assets/pic.png") == 200; }, 5s));
    // Checks the host's side of the load: the frame's style sheets were answered by the wrapped
    // scheme handlers.
    EXPECT_EQ(served->status_of("/more.css"), 200);
    EXPECT_EQ(served->status_of("/style.css"), 200);
    // The condition is never true, so this waits out the full 300 ms, giving the page time to
    // paint before the picture is taken.
    testing::spin_until([] { return false; }, 300ms);
    EXPECT_TRUE(testing::save_snapshot((*host)->web_view(), testing::artifact_dir() / "velkora_extension_page.png"));
}

}  // namespace
}  // namespace velkora::shell
