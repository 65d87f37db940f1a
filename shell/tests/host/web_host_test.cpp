// The web-view host for real: a GTK window with a WebKitGTK view on the test display, the page
// of the full shell's embedded table, and page scripts that call the shell through its bridge.

#include "host/web_host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "support/display_session.hpp"
#include "support/gtk_wait.hpp"
#include "support/loopback_http.hpp"
#include "support/recording_log.hpp"

namespace velkora::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::display_session;
using testing::run_page_script;
using testing::spin_until;

using testing::RecordingLog;

// Helpers every page script of these tests starts with.
constexpr std::string_view prelude = R"JS(
const api = window.__VELKORA__;
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
const click = (element, init) =>
  element.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
const link = (href, target) => {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  a.textContent = href;
  document.body.appendChild(a);
  return a;
};
)JS";

// Fixture that gives each test a WebHost of its own with three commands: echo, echo_later and
// fail. A test calls show_and_wait() first, then page() to run a script in the page and get its
// result as JSON. It checks that against what the shell side shows through GTK, the recorded log
// or the recorded opened addresses. The host runs on the test's own main loop, so tests wait with
// spin_until() and don't block, or neither page nor shell would get on.
class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(display_session, nullptr);
        // The context is built into a member and not a local because the host's configuration
        // takes only its address. The same holds for the log.
        auto built = context::create_context(embedded_asset_table());
        ASSERT_TRUE(built) << built.error();
        context_ = std::move(*built);
        HostConfig config;
        config.context = &context_;
        config.log = &log_;
        // The three commands cover the ways a call can end: an answer given within the call, an
        // answer given later from another thread, and an error text. Any other name a test invokes
        // has to be known to the host itself or is refused.
        config.commands = {
            {"echo", answer_with([](const json& args) -> CallResult { return args; })},
            {"echo_later",
             [this](const json& args, Reply reply) {
                 // The handler returns at once and the thread answers 20 ms later, so the reply is
                 // made off the main thread. The arguments are captured by copy, because the
                 // thread runs on after the handler has returned.
                 threads_.emplace_back([args, reply = std::move(reply)] {
                     std::this_thread::sleep_for(20ms);
                     reply(json{{"later", args}});
                 });
             }},
            {"fail", answer_with([](const json&) -> CallResult {
                 return std::unexpected(std::string("Echo failed: because"));
             })},
        };
        // Taken just before the host is created, so that the first-paint time includes building
        // the window and the view.
        started_ = std::chrono::steady_clock::now();
        auto host = WebHost::create(std::move(config));
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);
        host_->set_destroyed_handler([this] { destroyed_ = true; });
    }

    void TearDown() override {
        // The host goes first, so a thread that is still sleeping replies after the host is gone.
        // The threads must be joined here, since destroying a joinable std::thread ends the
        // process.
        host_.reset();
        for (auto& thread : threads_) thread.join();
        // The condition is never true, so this runs the main loop for the full 50 ms. Work still
        // queued by the host's end gets done while the context and the log exist.
        spin_until([] { return false; }, 50ms);
    }

    // Shows the window and waits until the page's bridge is there.
    void show_and_wait() {
        host_->show();
        bool ready = false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            // A finished document is not enough: the script also makes a full echo call, so a true
            // answer proves the way to the shell and back. The terms short-circuit, so nothing is
            // invoked before the document is complete and the bridge object exists.
            auto answer = run_page_script(host_->web_view(),
                                          "return document.readyState === 'complete' && typeof window.__VELKORA__ === "
                                          "'object' && (await window.__VELKORA__.invoke('echo', {})) !== undefined;",
                                          5s);
            // A script that fails or times out counts as "not ready yet" and is tried again after
            // 50 ms, because a page that is still loading can refuse scripts. Only the 30 s
            // deadline makes it a failure.
            ready = answer && *answer == json(true);
            if (!ready) spin_until([] { return false; }, 50ms);
        }
        ASSERT_TRUE(ready) << "the page did not come up";
    }

    // Runs the prelude and the body as one async function, so a body may use await and its return
    // value becomes the result. Constants end with the call; what a later call needs must be
    // stored on window. A failing script is recorded as a test failure and yields a null value.
    json page(std::string_view body) {
        auto result = run_page_script(host_->web_view(), std::string(prelude) + std::string(body));
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : json();
    }

    // Both the message and the url field must match exactly, so a record of the same message about
    // another address does not count.
    bool logged(std::string_view message, std::string_view url) const {
        for (const auto& record : log_.records()) {
            if (record.message != message) continue;
            for (const auto& [key, value] : record.fields)
                if (key == "url" && value == url) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order, so the context and the log, declared before the
    // host, outlive it. Keep them above host_, which was given plain pointers to both.
    AppContext context_;
    RecordingLog log_;
    std::unique_ptr<WebHost> host_;
    // Filled by the echo_later command and joined in TearDown().
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point started_;
    bool destroyed_ = false;
};

// These two build the shapes that the prelude's settle() returns: {"value": ...} for a resolved
// promise and {"error": ...} for a rejected one. Both take text only; tests spell out results of
// other types.
json value(std::string text) { return json{{"value", std::move(text)}}; }
json error(std::string text) { return json{{"error", std::move(text)}}; }

TEST_F(WebHostTest, FirstPaintAndScreenshot) {
    host_->show();
    // A widget has a GdkWindow only once it is realized, so the host has to be shown before this.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(host_->window()));
    ASSERT_NE(window, nullptr);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    // The origin is in root window coordinates, so the region covers what the display really shows
    // at the window's place. 800 by 600 is the window's starting size.
    const testing::RootRegion region{x, y, 800, 600};
    // The page has been painted once the window shows more than its blank background. The first
    // view of the process also starts WebKit's own processes, slow on a loaded machine.
    ASSERT_TRUE(spin_until([&] { return testing::distinct_colours(region) > 2; }, 90s));
    const auto first_paint = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    RecordProperty("first_paint_ms", static_cast<int>(first_paint.count()));
    std::cout << "[ timing   ] host created to first page paint: " << first_paint.count() << " ms\n";

    // Waiting for the bridge comes after the time is taken, so the echo calls do not add to the
    // measured paint.
    show_and_wait();
    // Two pictures are kept: one from the web view itself and one from the screen, which also
    // shows whether the view's content reached the window.
    EXPECT_TRUE(testing::save_snapshot(host_->web_view(), testing::artifact_dir() / "host_page.png"));
    EXPECT_TRUE(testing::save_root_region(region, testing::artifact_dir() / "host_window.png"));
}

// The web processes start without JavaScriptCore's optimising compiler, which holds memory from
// the page's start on, and with a heap collected from 8 MiB on.
TEST_F(WebHostTest, ThePagesProcessRunsWithALightScriptEngine) {
    show_and_wait();
    // The name has 15 characters because Linux cuts process names to that length; the full
    // "WebKitWebProcess" with its 16 would not match.
    const auto page_process = testing::first_started_child(::getpid(), "WebKitWebProces");
    ASSERT_TRUE(page_process);
    // The kernel lists the environment the process was started with as entries that end in a NUL
    // byte, hence the binary mode and the '\0' delimiter below. 8388608 is 8 * 1024 * 1024 bytes.
    std::ifstream file("/proc/" + std::to_string(*page_process) + "/environ", std::ios::binary);
    std::vector<std::string> environment;
    for (std::string entry; std::getline(file, entry, '\0');) environment.push_back(entry);
    for (const char* setting : {"JSC_useDFGJIT=false", "JSC_largeHeapSize=8388608"})
        EXPECT_NE(std::find(environment.begin(), environment.end(), setting), environment.end()) << setting;
}

// Without a GPU the pages are drawn without compositing, which there would run through software GL.
TEST_F(WebHostTest, WithoutAGpuThePagesAreDrawnWithoutCompositing) {
    // The policy is already set before the window is first shown. The page is then brought up
    // under it, so the test also covers that the chosen policy yields a working page.
    WebKitSettings* settings = webkit_web_view_get_settings(host_->web_view());
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
              has_gpu_render_node() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    show_and_wait();
}

TEST_F(WebHostTest, TheWindowIsTheContextsMainWindow) {
    GtkWindow* window = host_->window();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));  // hidden until the shell shows it
    EXPECT_STREQ(gtk_window_get_title(window), "Velkora");
    // No system title bar: GTK draws the frame (its resize edges and shadow), whose title bar is an
    // empty widget that is never shown; the page draws its own.
    GtkWidget* titlebar = gtk_window_get_titlebar(window);
    // Fatal, because the next check would pass a null widget to GTK.
    ASSERT_NE(titlebar, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(titlebar));
    EXPECT_TRUE(gtk_window_get_resizable(window));
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    std::filesystem::create_directories(testing::artifact_dir());
    // Scaling 32 pixels by 8 gives 256, and nearest-neighbour keeps each icon pixel a sharp square
    // for viewing. The scaled copy is a new object that has to be released here, while the icon
    // belongs to the window and must not be.
    GdkPixbuf* large = gdk_pixbuf_scale_simple(icon, 256, 256, GDK_INTERP_NEAREST);
    EXPECT_TRUE(gdk_pixbuf_save(large, (testing::artifact_dir() / "window_icon_x8.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(large);
    show_and_wait();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "velkora://app/index.html");
}

TEST_F(WebHostTest, PageCallsReachTheShellAndGetTheirAnswers) {
    show_and_wait();
    // The payload holds what breaks when JSON is pasted into script or markup: the line separators
    // U+2028 and U+2029, a closing script tag, both quotes, a backslash, and a character outside
    // the basic plane written as a surrogate pair. The raw string leaves these escapes to
    // JavaScript.
    const json result = page(R"JS(
const payload = { text: 'a\u2028b\u2029c </script> "q" \'s\' \\', n: 1.5, list: [1, null, true], nested: { e: '\u00e9\ud83d\udca1' } };
return {
  payload,
  echo: await settle(api.invoke('echo', payload)),
  later: await settle(api.invoke('echo_later', { from: 'thread' })),
  concurrent: await Promise.all([1, 2, 3].map((i) => api.invoke('echo', { i }))),
  noArgs: await settle(api.invoke('echo')),
  fail: await settle(api.invoke('fail')),
  missing: await settle(api.invoke('nope')),
  version: await settle(api.invoke('app.version')),
  framework: await settle(api.invoke('app.framework_version')),
  name: await settle(api.invoke('app.name')),
  identifier: await settle(api.invoke('app.identifier')),
  platform: api.os.platform,
  family: api.os.family,
  arch: api.os.arch,
  origin: location.origin,
  secure: window.isSecureContext,
  unknownSecret: await settle(fetch('/.velkora-bridge/' + '0'.repeat(32) + '?document=' + encodeURIComponent(location.href),
                                    { method: 'POST', body: JSON.stringify({ cmd: 'echo', args: {} }) })),
  noSecret: await settle(fetch('/.velkora-bridge/', { method: 'POST', body: JSON.stringify({ cmd: 'echo', args: {} }) })),
  kept: (() => { try { window.__VELKORA__ = null; } catch (e) {} return window.__VELKORA__ === api && Object.isFrozen(api); })(),
  uncloneable: await settle(api.invoke('echo', { f: () => 1 })),
};
)JS");
    // Compares the echo with the payload returned by the same script. Damage on the way back to
    // the test would hit both alike, so the next check compares the text with its literal value.
    EXPECT_EQ(result["echo"], (json{{"value", result["payload"]}}));
    EXPECT_EQ(result["payload"]["text"], "a\u2028b\u2029c </script> \"q\" 's' \\");
    EXPECT_EQ(result["later"], (json{{"value", {{"later", {{"from", "thread"}}}}}}));
    // Three calls are open at once, and each answer must land in the promise of its own call: i =
    // 1, 2, 3 come back in the order of the calls.
    EXPECT_EQ(result["concurrent"], json::parse(R"([{"i":1},{"i":2},{"i":3}])"));
    // A call without arguments reaches the command as an empty object, not as null, so handlers
    // can look up keys without a check of their own.
    EXPECT_EQ(result["noArgs"], (json{{"value", json::object()}}));
    EXPECT_EQ(result["fail"], error("Echo failed: because"));
    EXPECT_EQ(result["missing"], error("Command nope not found"));
    EXPECT_EQ(result["version"], value("3.0.1"));
    // The expected text comes from the functions of the loaded WebKitGTK library and not from its
    // header macros, so it stays right when the library is updated without a rebuild.
    EXPECT_EQ(result["framework"], value(std::to_string(webkit_get_major_version()) + "." +
                                         std::to_string(webkit_get_minor_version()) + "." +
                                         std::to_string(webkit_get_micro_version())));
    EXPECT_EQ(result["name"], value("Velkora"));
    EXPECT_EQ(result["identifier"], value("com.velkora.desktop"));
    EXPECT_EQ(result["platform"], "linux");
    EXPECT_EQ(result["family"], "unix");
    EXPECT_FALSE(result["arch"].get<std::string>().empty());
    EXPECT_EQ(result["origin"], "velkora://app");
    EXPECT_EQ(result["secure"], true);
    // Only the relay's world knows the bridge address: the page's own guesses reach nothing.
    EXPECT_TRUE(result["unknownSecret"].contains("error")) << result["unknownSecret"];
    EXPECT_TRUE(result["noSecret"].contains("error")) << result["noSecret"];
    // The script tried to overwrite the bridge object. Such an assignment is either ignored or
    // throws, which the try block covers; in both cases the same frozen object must still be
    // there.
    EXPECT_EQ(result["kept"], true);
    // A function cannot be sent to the shell. The promise has to reject, or the caller would wait
    // for an answer that never comes.
    EXPECT_TRUE(result["uncloneable"].contains("error")) << result["uncloneable"];
}

TEST_F(WebHostTest, RefusedOperationsAnswerWithTheirTextAndChangeNothing) {
    show_and_wait();
    // Every name is called with the same arguments, a new title and a size of 10 by 10. If one of
    // the refused window operations took effect, the title and size checks below would show it.
    const json result = page(R"JS(
const names = ['window.set_title', 'window.set_size', 'window.toggle_maximize', 'window.set_position',
  'autostart.enable', 'autostart.disable', 'autostart.is_enabled', 'os.platform', 'os.hostname', 'os.arch',
  'opener.open_path', 'app.default_window_icon', 'window.inner_size', 'store.get'];
const answers = {};
for (const name of names) answers[name] = await settle(api.invoke(name, { title: 'Changed', width: 10, height: 10 }));
answers.platformRead = api.os.platform;
answers.log = await settle(api.invoke('log.log', { level: 3, message: 'from the page', location: 'test.js:1', keyValues: { k: 'v' } }));
answers.badLevel = await settle(api.invoke('log.log', { level: 9, message: 'x' }));
return answers;
)JS");
    for (const char* name : {"window.set_title", "window.set_size", "window.toggle_maximize", "window.set_position",
                             "autostart.enable", "autostart.disable", "autostart.is_enabled", "os.platform",
                             "os.hostname", "os.arch", "opener.open_path", "app.default_window_icon"})
        EXPECT_EQ(result[name], error(std::string("Command ") + name + " not allowed by ACL")) << name;
    // The last two names are refused with another text than the twelve above: they are reported as
    // not available, not as disallowed.
    EXPECT_EQ(result["window.inner_size"], error("Operation window.inner_size is not available"));
    EXPECT_EQ(result["store.get"], error("Operation store.get is not available"));
    EXPECT_EQ(result["platformRead"], "linux");
    EXPECT_STREQ(gtk_window_get_title(host_->window()), "Velkora");
    int width = 0, height = 0;
    gtk_window_get_size(host_->window(), &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);

    EXPECT_EQ(result["log"], (json{{"value", nullptr}}));
    // Level 9 lies outside the range from 1 to 5, so the call is answered with an error.
    EXPECT_EQ(result["badLevel"], error("log.log needs a level from 1 (trace) to 5 (error)"));
    const auto records = log_.records();
    // Other records may surround the page's own, so it is looked up by its message. Level 3 has to
    // arrive as info, the location behind the "webview:" prefix in the target, and each key of
    // keyValues as a field.
    const auto record = std::find_if(records.begin(), records.end(),
                                     [](const LogRecord& r) { return r.message == "from the page"; });
    ASSERT_NE(record, records.end());
    EXPECT_EQ(record->level, LogLevel::info);
    EXPECT_EQ(record->target, "webview:test.js:1");
    EXPECT_EQ(record->fields, (std::vector<std::pair<std::string, json>>{{"k", "v"}}));
}

TEST_F(WebHostTest, FramesInsideThePageHaveNoBridge) {
    show_and_wait();
    // The order of messages matters. The sandboxed frame first offers its fake port to the page,
    // then reports "ready"; only then does the page call echo, and the frame is asked last for
    // what its port heard. Each next() is called before the step that triggers the message, or the
    // message could be missed.
    const json result = page(R"JS(
const sameOrigin = document.createElement('iframe');
sameOrigin.src = '/some/route';
await new Promise((resolve) => { sameOrigin.onload = resolve; document.body.appendChild(sameOrigin); });
const inner = sameOrigin.contentWindow;
const same = {
  origin: inner.location.origin,
  api: typeof inner.__VELKORA__,
  bridge: await inner.fetch('/.velkora-bridge/', { method: 'POST', body: '{"cmd":"echo"}' }).then(() => 'reached', () => 'refused'),
};

// A frame of another (opaque) origin tries every door, and hands the page a channel of its own.
const sandboxed = document.createElement('iframe');
sandboxed.sandbox = 'allow-scripts';
sandboxed.srcdoc = `<script>
  const report = { api: typeof window.__VELKORA__ };
  const tried = fetch('velkora://app/.velkora-bridge/', { method: 'POST', body: '{"cmd":"echo"}' })
    .then(() => { report.bridge = 'reached'; }, () => { report.bridge = 'refused'; });
  try { report.parentApi = typeof parent.__VELKORA__; } catch (e) { report.parentApi = 'blocked'; }
  try { parent.dispatchEvent(new Event('x')); report.parentEvents = 'reached'; } catch (e) { report.parentEvents = 'blocked'; }
  let heard = 0;
  const fake = new MessageChannel();
  fake.port1.onmessage = () => { heard++; };
  parent.postMessage({ velkoraBridgePort: true }, '*', [fake.port2]);
  window.addEventListener('message', (e) => { if (e.data === 'report') parent.postMessage({ report, heard }, '*'); });
  tried.then(() => parent.postMessage('ready', '*'));
<\/script>`;
const messages = [];
const next = () => new Promise((resolve) => {
  const take = (e) => { if (e.source === sandboxed.contentWindow) { window.removeEventListener('message', take); resolve(e.data); } };
  window.addEventListener('message', take);
});
const ready = next();
document.body.appendChild(sandboxed);
await ready;
// The page's own calls still go to the shell, not to the frame's channel.
const echoed = await settle(api.invoke('echo', { after: 'frame' }));
const reported = next();
sandboxed.contentWindow.postMessage('report', '*');
return { same, sandboxed: await reported, echoed };
)JS");
    EXPECT_EQ(result["same"], (json{{"origin", "velkora://app"}, {"api", "undefined"}, {"bridge", "refused"}}));
    // The frame may run scripts but has no allow-same-origin, so its origin is opaque and reading
    // the parent's properties throws. That is what "blocked" stands for; "refused" means that the
    // fetch itself failed.
    EXPECT_EQ(result["sandboxed"]["report"], (json{{"api", "undefined"},
                                                    {"bridge", "refused"},
                                                    {"parentApi", "blocked"},
                                                    {"parentEvents", "blocked"}}));
    // Had the page taken up the offered port, its echo call would have been counted here, and the
    // echo below would have had no answer from the shell.
    EXPECT_EQ(result["sandboxed"]["heard"], 0);
    EXPECT_EQ(result["echoed"], (json{{"value", {{"after", "frame"}}}}));
}

// An event of its own: the interface itself listens for the shell's real events (such as
// "window-close-requested") and would answer them.
TEST_F(WebHostTest, ShellEventsReachTheListenersUntilTheyStop) {
    show_and_wait();
    EXPECT_FALSE(host_->page_listens("shell-test-event"));
    // The received events and the functions that stop listening are kept on window, because the
    // later page() calls in this test are scripts of their own and need them.
    EXPECT_EQ(page(R"JS(
window.__got = [];
window.__stop = await api.listen('shell-test-event', (e) => window.__got.push(e));
window.__other = await api.listen('something-else', (e) => window.__got.push(e));
return true;
)JS"),
              json(true));
    EXPECT_TRUE(host_->page_listens("shell-test-event"));
    // The space and the exclamation mark are outside the permitted characters, so the promise
    // rejects and no listener is added.
    EXPECT_EQ(page("return await settle(api.listen('bad name!', () => {}));"),
              error("Event names must include only alphanumeric characters, `-`, `/`, `:` and `_`"));

    int done = 0;
    std::vector<std::string> failures;
    // Called once for each emit with its outcome. The counter includes failures, so the wait below
    // ends even when an event could not be sent, and the next check then shows why.
    auto count = [&](std::expected<void, std::string> sent) {
        ++done;
        if (!sent) failures.push_back(sent.error());
    };
    const json tricky = {{"text", "x\u2028y\u2029z </script><script>alert(1)</script> \"'"}, {"n", 1}};
    host_->emit("shell-test-event", nullptr, count);
    host_->emit("shell-test-event", tricky, count);
    // Nobody listens for this event. Sending it still has to report success, so callers need not
    // ask page_listens() first.
    host_->emit("unheard-event", {{"a", 1}}, count);
    ASSERT_TRUE(spin_until([&] { return done == 3; }, 10s));
    // The streamed text is evaluated only if the check fails, so front() is never reached on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();

    // An answer through the same channel comes after the events sent before it.
    json got = page("await api.invoke('echo'); return window.__got;");
    // Three events were sent but only two had a listener: the first with a null payload, the
    // second with the tricky text, in the order they were sent.
    ASSERT_EQ(got.size(), 2u) << got;
    EXPECT_EQ(got[0]["event"], "shell-test-event");
    EXPECT_EQ(got[0]["payload"], nullptr);
    EXPECT_TRUE(got[0]["id"].is_number_unsigned());
    EXPECT_EQ(got[1]["payload"], tricky);

    EXPECT_EQ(page("await window.__stop(); return true;"), json(true));
    EXPECT_FALSE(host_->page_listens("shell-test-event"));
    EXPECT_TRUE(host_->page_listens("something-else"));
    // Reset so that the wait below counts only the next event.
    done = 0;
    host_->emit("shell-test-event", nullptr, count);
    ASSERT_TRUE(spin_until([&] { return done == 1; }, 10s));
    // The event after the stop was reported as sent, yet the list keeps its length of 2. The echo
    // call in between makes sure that a late event would have arrived before the length is read.
    EXPECT_EQ(page("await api.invoke('echo'); return window.__got.length;"), json(2));

    // A new document starts without listeners.
    webkit_web_view_reload(host_->web_view());
    // The page never stopped this listener; the host has to forget it when the document is
    // replaced, or it would go on reporting listeners that no longer exist.
    ASSERT_TRUE(spin_until([&] { return !host_->page_listens("something-else"); }, 10s));
}

TEST_F(WebHostTest, TitleBarActionsActOnTheWindow) {
    show_and_wait();
    GtkWidget* window = GTK_WIDGET(host_->window());
    EXPECT_EQ(page("return await settle(api.invoke('window.hide'));"), (json{{"value", nullptr}}));
    EXPECT_FALSE(gtk_widget_get_visible(window));
    // This script runs while the window is hidden: hiding keeps the page and its bridge alive, so
    // the page can bring its own window back.
    EXPECT_EQ(page("return await settle(api.invoke('window.show'));"), (json{{"value", nullptr}}));
    EXPECT_TRUE(gtk_widget_get_visible(window));
    // Without a window manager the display cannot maximise or minimise; the calls still arrive.
    const json result = page(R"JS(
return {
  minimize: await settle(api.invoke('window.minimize')),
  maximize: await settle(api.invoke('window.maximize')),
  unmaximize: await settle(api.invoke('window.unmaximize')),
  toggle: await settle(api.invoke('window.internal_toggle_maximize')),
  isMaximized: typeof (await api.invoke('window.is_maximized')),
  drag: await settle(api.invoke('window.start_dragging')),
};
)JS");
    EXPECT_EQ(result, (json{{"minimize", {{"value", nullptr}}},
                            {"maximize", {{"value", nullptr}}},
                            {"unmaximize", {{"value", nullptr}}},
                            {"toggle", {{"value", nullptr}}},
                            {"isMaximized", "boolean"},
                            {"drag", error("No pointer press to start dragging from")}}));

    // Closing asks the shell first.
    int asked = 0;
    // While this is false, the handler refuses the close. The page's call is still answered with
    // null, so the answer does not tell whether the window closed.
    bool allow = false;
    host_->set_close_request_handler([&] {
        ++asked;
        return allow;
    });
    EXPECT_EQ(page("return await settle(api.invoke('window.close'));"), (json{{"value", nullptr}}));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(destroyed_);
    EXPECT_NE(host_->window(), nullptr);
    allow = true;
    // The call is not awaited: the view goes away with the window, so its answer might never
    // arrive and the script would hang.
    page("api.invoke('window.close'); return true;");
    ASSERT_TRUE(spin_until([&] { return destroyed_; }, 10s));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(host_->window(), nullptr);
    // Starts as true so that a false proves that the callback ran. No main loop turn lies between
    // emit and the check, so the failure must be reported before emit returns.
    bool emitted = true;
    host_->emit("late", nullptr, [&](std::expected<void, std::string> sent) { emitted = sent.has_value(); });
    EXPECT_FALSE(emitted);
}

TEST_F(WebHostTest, DraggingTheDragRegionMovesTheWindow) {
    show_and_wait();
    // The bar is 40 pixels high and covers the full width above the page's content, so the press
    // below, at 300, 20 within the window, lands on the marked element.
    page(R"JS(
const bar = document.createElement('div');
bar.setAttribute('data-velkora-drag-region', '');
bar.style.cssText = 'position:fixed;left:0;top:0;right:0;height:40px;background:#345;z-index:99';
document.body.appendChild(bar);
return true;
)JS");
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(host_->window()));
    int x0 = 0, y0 = 0;
    gdk_window_get_origin(window, &x0, &y0);
    auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return testing::run_process(args, 10s);
    };
    // Makes a condition for spin_until(). The position is captured by value, because the returned
    // function outlives the parameters.
    auto origin_is = [window](int x, int y) {
        return [window, x, y] {
            int ox = 0, oy = 0;
            gdk_window_get_origin(window, &ox, &oy);
            return ox == x && oy == y;
        };
    };
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The wait for the grab below means something only if nothing holds the pointer yet.
    ASSERT_FALSE(gdk_display_device_is_grabbed(display, pointer));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 20), "mousedown", "1"}));
    // The press reaches the page, which asks the shell to move the window: the move holds the pointer.
    ASSERT_TRUE(spin_until([&] { return gdk_display_device_is_grabbed(display, pointer); }, 10s));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x0 + 350), std::to_string(y0 + 60)}));
    // The window follows the pointer by the same distance: from 300, 20 to 350, 60 is 50 right and
    // 40 down. The second move ends 100 and 80 from the press, measured from the window's first
    // origin and not from its last one.
    EXPECT_TRUE(spin_until(origin_is(x0 + 50, y0 + 40), 10s));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(x0 + 400), std::to_string(y0 + 100)}));
    EXPECT_TRUE(spin_until(origin_is(x0 + 100, y0 + 80), 10s));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
}

// Waits, with the main loop running, until the recorder holds `count` addresses and returns them
// sorted (launches may overtake each other).
std::vector<std::string> wait_for_opened(std::size_t count) {
    // The result of the wait is ignored on purpose: after 20 s the caller gets what has been
    // recorded, and its comparison shows what is missing. More than `count` addresses are returned
    // as well, so extra ones do not go unnoticed. Expected lists must be written in sorted order.
    spin_until([&] { return display_session->opened_urls().size() >= count; }, 20s);
    auto urls = display_session->opened_urls();
    std::sort(urls.begin(), urls.end());
    return urls;
}

TEST_F(WebHostTest, OpenerHandsOnlyAdmittedAddressesToTheSystem) {
    show_and_wait();
    // Removes what earlier tests had recorded, as the counts below start from zero.
    std::filesystem::remove(display_session->opened_urls_file());
    const json result = page(R"JS(
const open = (url, extra) => settle(api.invoke('opener.open_url', Object.assign({ url }, extra)));
const r = {
  https: await open('https://example.com/a?b=1#c'),
  mail: await open('mailto:someone@example.com'),
  file: await open('file:///etc/passwd'),
  ftp: await open('ftp://example.com/f'),
  caps: await open('HTTPS://EXAMPLE.COM/'),
  program: await open('https://example.com/p', { with: 'firefox' }),
  noUrl: await settle(api.invoke('opener.open_url', {})),
  openPath: await settle(api.invoke('opener.open_path', { path: '/etc' })),
};
// The page's own click handler, registered after the opener's, sees what the opener decided and
// then stops every navigation.
const decided = [];
window.addEventListener('click', (e) => { decided.push(e.defaultPrevented); e.preventDefault(); });
const blank = link('https://example.com/blank', '_blank');
click(blank);
click(blank, { button: 1 });
click(blank, { altKey: true });
click(blank, { metaKey: true });
click(link('https://example.com/ctrl'), { ctrlKey: true });
click(link('tel:+4930123', '_blank'));
click(link('ftp://example.com/other', '_blank'));
click(link('https://example.com/plain'));
const handled = document.createElement('a');
handled.href = 'https://example.com/handled';
handled.target = '_blank';
handled.addEventListener('click', (e) => e.preventDefault());
document.body.appendChild(handled);
click(handled);
r.decided = decided;
r.marker = await open('https://example.com/marker');
return r;
)JS");
    EXPECT_EQ(result["https"], (json{{"value", nullptr}}));
    EXPECT_EQ(result["mail"], (json{{"value", nullptr}}));
    EXPECT_EQ(result["file"], error("Not allowed to open url file:///etc/passwd"));
    EXPECT_EQ(result["ftp"], error("Not allowed to open url ftp://example.com/f"));
    // The same kind of address is admitted in lower case above; written in capitals it is refused,
    // and the error quotes it as given.
    EXPECT_EQ(result["caps"], error("Not allowed to open url HTTPS://EXAMPLE.COM/"));
    // Naming a program refuses an address of a kind that is admitted without one.
    EXPECT_EQ(result["program"], error("Not allowed to open url https://example.com/p with firefox"));
    EXPECT_EQ(result["noUrl"], error("opener.open_url needs the text argument url"));
    EXPECT_EQ(result["openPath"], error("Command opener.open_path not allowed by ACL"));
    // One entry per click, in order; true means that the default was already prevented. The opener
    // takes the plain click on a _blank link, the ctrl click and the tel link. It leaves the
    // middle, alt and meta clicks, the ftp link and the link without a target. The last is true
    // because the page's own handler prevented it.
    EXPECT_EQ(result["decided"], json::parse("[true, false, false, false, true, true, false, false, true]"));
    EXPECT_EQ(result["marker"], (json{{"value", nullptr}}));
    // Two admitted calls, three clicks taken by the opener and the marker make six. The link that
    // the page handled itself must not be among them. The marker is requested last, so the list is
    // not complete before all clicks have been dealt with.
    EXPECT_EQ(wait_for_opened(6), (std::vector<std::string>{
                                      "https://example.com/a?b=1#c", "https://example.com/blank",
                                      "https://example.com/ctrl", "https://example.com/marker",
                                      "mailto:someone@example.com", "tel:+4930123"}));
}

TEST_F(WebHostTest, TheMainFrameStaysOnItsOwnPagesWhileFramesMayShowOthers) {
    testing::LoopbackHttpServer server("<!doctype html><title>outside</title><p>outside page</p>");
    show_and_wait();
    std::filesystem::remove(display_session->opened_urls_file());
    const std::string frame_url = server.url("/frame-page");
    const std::string link_url = server.url("/plain-link");
    const std::string script_url = server.url("/script-navigation");
    const std::string popup_url = server.url("/popup");
    // An address where nothing listens, to show that a navigation is stopped before any connection
    // matters.
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/closed";
    // The mark on window lasts only as long as this document does, so later scripts can tell
    // whether the page was replaced. The frame has to finish loading before the link is clicked.
    const json started = page(R"JS(
window.__sameDocument = 'yes';
const frame = document.createElement('iframe');
frame.src = ')JS" + frame_url + R"JS(';
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
link(')JS" + link_url + R"JS(').click();
return { popup: window.open(')JS" + popup_url + R"JS(') === null };
)JS");
    EXPECT_EQ(started["popup"], true);
    // A click on a plain link leaves for the system's handler instead; a script's navigation just
    // stops, whether the address answers or not.
    EXPECT_EQ(wait_for_opened(1), (std::vector<std::string>{link_url}));
    page("link('mailto:plain@example.com').click(); return true;");
    // The recorder's list grows over the whole test, so the first link is expected again beside
    // the new address.
    EXPECT_EQ(wait_for_opened(2), (std::vector<std::string>{link_url, "mailto:plain@example.com"}));
    for (const std::string& url : {script_url, closed_url}) {
        page("location.href = '" + url + "'; return true;");
        EXPECT_TRUE(spin_until([&] { return logged("[window] kept the window on its own pages", url); }, 10s)) << url;
    }

    const json after = page(R"JS(
return { same: window.__sameDocument, href: location.href, echo: await settle(api.invoke('echo', { still: 'here' })) };
)JS");
    EXPECT_EQ(after, (json{{"same", "yes"}, {"href", "velkora://app/index.html"}, {"echo", {{"value", {{"still", "here"}}}}}}));

    // A document without a response of its own sends the window back to its page.
    page("location.href = 'about:blank'; return true;");
    ASSERT_TRUE(spin_until([&] { return logged("[window] left its own pages; loading the page again", "about:blank"); }, 10s));
    // The window loads a new document here, so its bridge has to be waited for again before a
    // script can use it.
    show_and_wait();
    const json reloaded = page(R"JS(
return { same: window.__sameDocument === undefined ? 'new' : 'old', href: location.href };
)JS");
    EXPECT_EQ(reloaded, (json{{"same", "new"}, {"href", "velkora://app/index.html"}}));
    EXPECT_STREQ(webkit_web_view_get_uri(host_->web_view()), "velkora://app/index.html");
    const auto paths = server.paths();
    // The server saw the frame's request but none for the popup. The rule that keeps the window on
    // its own pages applies to the main frame only, so the frame's address was not logged as
    // stopped either.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/frame-page"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "/popup"), paths.end());
    EXPECT_FALSE(logged("[window] kept the window on its own pages", frame_url));
    // Still the two clicked links: the navigations started by scripts were not handed to the
    // system.
    EXPECT_EQ(display_session->opened_urls().size(), 2u);
}

TEST_F(WebHostTest, TheSchemeServesTheEmbeddedTableOnlyForItsOwnHost) {
    show_and_wait();
    // The four good addresses reach the same page by different ways: the root, the full name, a
    // route without a file of its own, and an escaped name, where %69 is the letter i.
    const json result = page(R"JS(
const get = async (url) => {
  try {
    const response = await fetch(url);
    return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
  } catch (e) {
    return { error: String(e) };
  }
};
return {
  root: await get('/'),
  index: await get('velkora://app/index.html'),
  route: await get('/devices/123'),
  escaped: await get('/%69ndex.html'),
  otherHost: await get('velkora://other/index.html'),
  withPort: await get('velkora://app:8080/index.html'),
};
)JS");
    // The expected body comes from the same table by a direct call, so the test need not change
    // when the page does.
    auto served = serve_asset(embedded_asset_table(), "/");
    ASSERT_TRUE(served) << served.error();
    for (const char* name : {"root", "index", "route", "escaped"}) {
        EXPECT_EQ(result[name]["status"], 200) << name;
        EXPECT_EQ(result[name]["type"], "text/html; charset=utf-8") << name;
        EXPECT_EQ(result[name]["text"], served->body) << name;
    }
    // A route of the page is answered through the fallbacks, each logged at debug level under the
    // host's target.
    std::vector<std::string> fallbacks;
    for (const auto& record : log_.records()) {
        if (record.message != "[window] page asset fallback") continue;
        EXPECT_EQ(record.level, LogLevel::debug);
        EXPECT_EQ(record.target, "velkora_lib");
        for (const auto& [key, value] : record.fields)
            if (key == "path" && value == "/devices/123")
                for (const auto& [other, fallback] : record.fields)
                    if (other == "fallback") fallbacks.push_back(fallback.get<std::string>());
    }
    // The order is part of the check: first the path with .html added, then index.html inside it
    // as a directory, and last the page at the root.
    EXPECT_EQ(fallbacks, (std::vector<std::string>{"/devices/123.html", "/devices/123/index.html", "/index.html"}));
    // Another host or an added port makes the fetch itself fail; no response with an error status
    // comes back.
    EXPECT_TRUE(result["otherHost"].contains("error")) << result["otherHost"];
    EXPECT_TRUE(result["withPort"].contains("error")) << result["withPort"];
}

// The page's views off its first screen come from chunks of their own in the table: each script of
// the table loads as a module from the page's scheme, a hot file answers alike on every request,
// and the settings view, from its chunk, opens in the real page.
TEST_F(WebHostTest, TheViewsInChunksOfTheirOwnLoadFromTheTable) {
    show_and_wait();
    json chunks = json::array();
    std::string main_script;
    for (const AssetEntry& entry : embedded_asset_table().entries()) {
        const std::string path(entry.path);
        // Takes each script of the table except those named socketWorker-, which are not tried as
        // modules here.
        if (!path.ends_with(".js") || path.find("/socketWorker-") != std::string::npos) continue;
        chunks.push_back(path);
        if (path.starts_with("/assets/index-")) main_script = path;
    }
    ASSERT_GT(chunks.size(), 3u) << "the page is one chunk";
    ASSERT_FALSE(main_script.empty());
    // The paths are written into the script as JSON, which is also valid JavaScript, so quoting
    // and escaping are taken care of. Failed imports are stored by path with their error text. The
    // settings view is polled up to 200 times at 50 ms, about 10 s, and a missing button shows up
    // as clicked = false.
    const json result = page("const chunks = " + chunks.dump() + ";\nconst main = " + json(main_script).dump() + R"JS(;
const loaded = {};
for (const path of chunks) loaded[path] = await import(path).then(() => 'ok', (e) => String(e));
const texts = [];
for (let i = 0; i < 2; ++i) {
  const response = await fetch(main);
  texts.push({ type: response.headers.get('content-type'), text: await response.text() });
}
const settingsButton = [...document.querySelectorAll('.sidebar-icon-button')].find((b) => b.getAttribute('aria-label') === 'Settings');
settingsButton?.click();
let opened = false;
for (let i = 0; i < 200 && !opened; ++i) {
  await new Promise((done) => setTimeout(done, 50));
  opened = document.querySelector('.root-view')?.getAttribute('data-active-view') === 'settings' &&
    document.querySelector('[data-setting="language"]') !== null;
}
return { loaded, first: texts[0], same: texts[0].text === texts[1].text, opened, clicked: settingsButton !== undefined };
)JS");
    for (const auto& path : chunks) EXPECT_EQ(result["loaded"][path.get<std::string>()], "ok") << path;
    auto served = serve_asset(embedded_asset_table(), main_script);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(result["first"]["type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(result["first"]["text"], served->body);
    EXPECT_EQ(result["same"], true);
    EXPECT_EQ(result["clicked"], true);
    EXPECT_EQ(result["opened"], true) << "the settings view did not open from its chunk";
}

}  // namespace
}  // namespace velkora::shell
