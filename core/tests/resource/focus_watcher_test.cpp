// The window_focus topic: normalising, the tracker's rules for what is sent, and the watcher on a
// private X display with windows that carry the window manager's hints.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_list.hpp"
#include "resource/focus_watcher.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "support/window_manager.hpp"

namespace velkora::resource {
namespace {

using nlohmann::json;
using std::nullopt;
using Text = std::optional<std::string>;

// State, tracker and event sink wired together for one test. The order of the members matters: the
// state's callback copies the sink pointer and the tracker is built on the state, so each must
// exist before the next.
struct Watched {
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    SystemState state{[sink = sink] { return sink; }};
    FocusTracker tracker{state};
    // Reads the topic as a subscriber would see it. The dereference relies on the name being
    // known, since an unknown topic gives nullopt.
    json topic() { return *system_state_topic(state, "window_focus"); }
};

TEST(FocusNormalising, TrimsBothPartsAndLowerCasesTheAsciiOfTheName) {
    struct Case {
        Text app, title;
        std::optional<FocusApp> expected;
    };
    // A part that is blank after trimming counts as absent, and U+3000 is trimmed like a tab. The
    // result is nullopt only when both parts are absent; one remaining part is enough to keep the
    // entry.
    const Case cases[] = {
        {"  Code.EXE ", " Main.cpp - Velkora  ", FocusApp{"code.exe", "Main.cpp - Velkora"}},
        {"ÉDITEUR", "Title", FocusApp{"Éditeur", "Title"}},  // only A-Z change
        {"firefox", "\t\u3000", FocusApp{"firefox", nullopt}},
        {nullopt, "Untitled", FocusApp{nullopt, "Untitled"}},
        {"   ", nullopt, nullopt},
        {nullopt, nullopt, nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_focus_app(c.app, c.title), c.expected) << c.app.value_or("-");
}

TEST(FocusTracker, TheSeedCountsAsPublished) {
    Watched w;
    EXPECT_EQ(w.topic(), json::parse(R"({"supported":true,"current":null})"));
    // Seeding fills the topic but sends no event, so the first real change has something to be
    // compared with.
    w.tracker.seed(7, {"Code", "main.cpp"});
    EXPECT_EQ(w.topic(), json::parse(R"({"supported":true,"current":{"app_name":"code","window_title":"main.cpp"}})"));
    w.tracker.foreground_changed(7, {"code", " main.cpp "});  // the same after normalising
    EXPECT_TRUE(w.sink->events().empty());
}

TEST(FocusTracker, SendsForegroundChangesWithTheRawPreviousValues) {
    Watched w;
    w.tracker.seed(1, {"Code", "a"});
    // What counts is the normalised app and title, not the window id, so moving from window 1 to 2
    // with equal values stays silent.
    w.tracker.foreground_changed(2, {"Code", "a"});  // another window, same app and title: nothing
    w.tracker.foreground_changed(0, {"other", "x"});  // no window: ignored
    // A window with neither name nor title still counts as a change: current becomes null, and the
    // next event therefore has null as its previous value.
    w.tracker.foreground_changed(3, {nullopt, nullopt});
    w.tracker.foreground_changed(4, {"  Term ", "bash"});
    ASSERT_EQ(w.sink->names(), (std::vector<std::string>{"system.focus.changed", "system.focus.changed"}));
    EXPECT_EQ(w.sink->events()[0].data, json::parse(R"({"supported":true,"reason":"foreground_changed","current":null,
        "previous":{"app_name":"code","window_title":"a"}})"));
    EXPECT_EQ(w.sink->events()[1].data, json::parse(R"({"supported":true,"reason":"foreground_changed",
        "current":{"app_name":"term","window_title":"bash"},"previous":null})"));
}

TEST(FocusTracker, FollowsTitleChangesOfTheFocusedWindowOnly) {
    Watched w;
    w.tracker.seed(1, {"code", "a"});
    w.tracker.title_changed(2, "elsewhere");  // not the focused window
    w.tracker.title_changed(1, "a");           // the same text
    w.tracker.title_changed(1, "b");
    // Losing the title keeps the entry because the app name is still known: window_title turns
    // null, not the whole of current.
    w.tracker.title_changed(1, nullopt);
    ASSERT_EQ(w.sink->events().size(), 2u);
    EXPECT_EQ(w.sink->events()[0].data, json::parse(R"({"supported":true,"reason":"title_changed",
        "current":{"app_name":"code","window_title":"b"},"previous":{"app_name":"code","window_title":"a"}})"));
    EXPECT_EQ(w.sink->events()[1].data, json::parse(R"({"supported":true,"reason":"title_changed",
        "current":{"app_name":"code","window_title":null},"previous":{"app_name":"code","window_title":"b"}})"));
    EXPECT_EQ(system_state_topic(w.state, "no_such_topic"), nullopt);
}

TEST(FocusWatcher, WithoutADisplaySaysSoAndEnds) {
    velkora::testing::ScopedEnv no_display("DISPLAY", nullopt);
    test::LogCapture logs;
    Watched w;
    // The default stop token can never ask for a stop, so this call returns only because the
    // watcher gives up by itself when it finds no display.
    run_focus_watcher(w.state, "/", platform::current_process_id(), {});
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"failed to install foreground watcher"});
    EXPECT_EQ(w.topic(), json::parse(R"({"supported":true,"current":null})"));
}

// Polls a condition up to 500 times with 10 ms between tries, so a wait that fails takes about
// five seconds. Other threads supply the result, which is why a single check would not do.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(FocusWatcher, ReportsTheFocusedWindowOfAnotherProcessAndItsTitleChanges) {
    velkora::testing::PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // The watcher is given no display name, so DISPLAY must point at the private server before its
    // thread starts.
    velkora::testing::ScopedEnv on_display("DISPLAY", display.name());
    auto sleeper = velkora::testing::detail::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(sleeper);
    velkora::testing::ChildProcess other(*sleeper);
    const auto other_pid = static_cast<std::uint32_t>(other.pid());
    // A child just spawned may still carry the name of this test program until it has become
    // sleep; reading it too early would give the wrong app name.
    ASSERT_TRUE(eventually([&] { return platform::process_name("/", other_pid) == "sleep"; }));
    const std::uint32_t own_pid = platform::current_process_id();

    velkora::testing::FakeWindowManager desktop(display.name());
    ASSERT_TRUE(desktop.open());
    const auto own = desktop.window(own_pid, "Velkora");
    const auto app = desktop.window(other_pid, "  Test Window ");
    // Activated before the watcher starts, so that this window is the one it finds in front and
    // seeds from.
    desktop.activate(own);

    Watched w;
    // Declared last among the objects it uses: the jthread asks for a stop and joins on
    // destruction, before the state, the desktop and the display go away.
    std::jthread watcher([&](std::stop_token stop) { run_focus_watcher(w.state, "/", own_pid, stop); });
    // The window in front at start is the seed, even one of this process.
    ASSERT_TRUE(eventually([&] { return !w.topic()["current"].is_null(); }));
    EXPECT_EQ(w.topic()["current"], json::parse(R"({"app_name":"resource_tests","window_title":"Velkora"})"));

    // The watcher reads a window when it hears of the change, so each step waits for its event.
    auto events_reach = [&](std::size_t n) { return eventually([&] { return w.sink->events().size() >= n; }); };
    desktop.activate(app);
    ASSERT_TRUE(events_reach(1));
    desktop.set_title(app, "Renamed");
    ASSERT_TRUE(events_reach(2));
    // Since own windows are skipped, the stored window remains the other process's. Returning to
    // it compares equal, and of the five calls up to "Final" only that title gives an event.
    desktop.activate(own);              // this process: not reported
    desktop.set_title(own, "Ignored");  // nor its titles
    desktop.activate(app);              // still the stored window: nothing new
    desktop.set_title(app, "Renamed");  // the same text
    desktop.set_title(app, "Final");
    ASSERT_TRUE(events_reach(3)) << json(w.sink->names()).dump();
    // One change more: its event comes after whatever the steps before gave, so once it is there
    // nothing of theirs is still to come.
    desktop.set_title(app, "Last");
    ASSERT_TRUE(events_reach(4)) << json(w.sink->names()).dump();

    const auto events = w.sink->events();
    // The waits above accept more events than asked for, so the exact count is what shows that the
    // silent steps sent nothing.
    ASSERT_EQ(events.size(), 4u) << json(w.sink->names()).dump();
    for (const auto& e : events) EXPECT_EQ(e.name, "system.focus.changed");
    // The previous value is the seed, which shows that a window of this process can appear there
    // although later switches to it are not reported.
    EXPECT_EQ(events[0].data, json::parse(R"({"supported":true,"reason":"foreground_changed",
        "current":{"app_name":"sleep","window_title":"Test Window"},
        "previous":{"app_name":"resource_tests","window_title":"Velkora"}})"));
    EXPECT_EQ(events[1].data, json::parse(R"({"supported":true,"reason":"title_changed",
        "current":{"app_name":"sleep","window_title":"Renamed"},
        "previous":{"app_name":"sleep","window_title":"Test Window"}})"));
    EXPECT_EQ(events[2].data["current"], json::parse(R"({"app_name":"sleep","window_title":"Final"})"));
    EXPECT_EQ(events[3].data["current"], json::parse(R"({"app_name":"sleep","window_title":"Last"})"));
    EXPECT_EQ(w.topic()["current"], events[3].data["current"]);
}

TEST(FocusWatcher, ALostDisplayEndsTheWatcherNotTheProgram) {
    // Held in an optional so that the server can be shut down in the middle of the test, while the
    // watcher is still running.
    std::optional<velkora::testing::PrivateDisplay> display(std::in_place);
    if (display->name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    velkora::testing::ScopedEnv on_display("DISPLAY", display->name());
    test::LogCapture logs;
    std::optional<velkora::testing::FakeWindowManager> desktop(std::in_place, display->name());
    ASSERT_TRUE(desktop->open());
    desktop->activate(desktop->window(platform::current_process_id(), "Velkora"));
    Watched w;
    // Set by the watcher thread and polled by the test thread, hence atomic. It turns true only
    // after the watcher function has returned.
    std::atomic<bool> ended = false;
    std::jthread watcher([&](std::stop_token stop) {
        run_focus_watcher(w.state, "/", platform::current_process_id(), stop);
        ended = true;
    });
    // Once the watcher has read the window in front, the server goes away.
    ASSERT_TRUE(eventually([&] { return !w.topic()["current"].is_null(); }));
    // The window manager goes first, while its server is still there; the watcher is then the one
    // left to meet the lost connection.
    desktop.reset();
    display.reset();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    // Read only after the watcher has returned, so its warning is already logged. No stop was
    // requested before that, so the lost display is what ended it.
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"foreground watcher stopped"});
}

}  // namespace
}  // namespace velkora::resource
