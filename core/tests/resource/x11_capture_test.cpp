// Screen capture on a private Xvfb screen with colour blocks painted by the test.

#include "resource/screen/x11_capture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display_power_reader.hpp"
#include "plugin/effect/effect_fixture.hpp"
#include "resource/screen/capture_settings.hpp"
#include "resource/screen/display_power.hpp"
#include "resource/screen/screen_capture.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/x11_canvas.hpp"

namespace velkora::resource::screen {
namespace {

using namespace std::chrono_literals;

// Tests walk these in order on one ScreenCapture, so settings, painted colours and cache_ contents
// left by one pass are still there in the next.
constexpr CaptureMethod kMethods[] = {CaptureMethod::Dxgi, CaptureMethod::Gdi, CaptureMethod::Graphics};

// Eight blocks of 160 × 180 on the 640 × 360 screen, row by row.
constexpr std::int64_t kBlocks[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                     0x00FFFF, 0xFF00FF, 0x804020, 0xFFFFFF};

// Member order matters here: members are destroyed in reverse, so capture_ goes before the clock_
// and power_ it was given, and display_, declared first, outlives the canvas and the DISPLAY
// override.
class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so tests may use canvas_ and capture_ without
        // checking them.
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
        // The capture backend finds its server through DISPLAY, so the override has to be in place
        // before a test lists displays or subscribes.
        env_.emplace("DISPLAY", display_.name());
        canvas_.emplace(display_.name());
        ASSERT_TRUE(canvas_->ok());
        // Block i sits at column i % 4 and row i / 4: block 6 is painted at x 320, y 180 in
        // 0x804020. A 4 × 2 sample therefore returns kBlocks in order.
        for (int i = 0; i < 8; ++i)
            canvas_->fill((i % 4) * 160, (i / 4) * 180, 160, 180, static_cast<std::uint32_t>(kBlocks[i]));
        // The manual clock stands still unless a test moves it, so two polls without next_frame()
        // between them happen at the same instant.
        capture_ = ScreenCapture::create({x11_capture_backend(), &power_, clock_.clock()});
    }

    // One poll of a grid; none when it failed or gave no frame.
    std::optional<std::vector<std::int64_t>> sample(ScreenSubscription& s, std::uint64_t columns, std::uint64_t rows,
                                                    std::uint64_t screen = 0) {
        // No colour is negative, so a -1 left after the poll means that nothing was written there.
        // This tells an untouched buffer from one filled with black, which is 0.
        output_.assign(columns * rows, -1);
        ScreenSampleRequest request;
        request.columns = columns;
        request.rows = rows;
        request.screen_index_key = screen;
        request.output = &output_;
        request.cache = &cache_;
        // A poll has three outcomes: an error, success without a frame, and success with one. An
        // unchanged frame belongs to the last kind: the caller gets a vector, but it still holds
        // the -1 values.
        auto polled = capture_->poll(s, request);
        EXPECT_TRUE(polled) << polled.error().text;
        if (!polled || !*polled) return std::nullopt;
        return output_;
    }

    // A failure is recorded here but does not end the test, so callers check for null before they
    // use the result.
    std::unique_ptr<ScreenSubscription> subscribe(std::uint64_t index) {
        auto s = capture_->create_subscription(index);
        EXPECT_TRUE(s) << s.error().text;
        return s ? std::move(*s) : nullptr;
    }

    // Lets the next grab be due.
    void next_frame() { clock_.advance(1s); }

    testing::PrivateDisplay display_{"640x360x24"};
    std::optional<testing::ScopedEnv> env_;
    std::optional<testing::X11Canvas> canvas_;
    // Handing over a fixed power state keeps these tests independent of the real display and of
    // the monitor thread that a capture without one starts.
    FixedDisplayPower power_{kDisplayOn};
    util::ManualClock clock_{util::SteadyTime{} + 1h};
    std::shared_ptr<ScreenCapture> capture_;
    std::vector<std::int64_t> output_;
    // Shared by all sample() calls of a test, whatever the subscription or method. Its
    // last_sequence shows whether a poll brought a new frame or the one already sampled.
    ScreenSampleCache cache_;
};

TEST_F(X11Capture, ListsTheMonitorsOfTheServer) {
    auto displays = capture_->enumerate_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].name, "screen");
    EXPECT_EQ((*displays)[0].width, 640u);
    EXPECT_EQ((*displays)[0].height, 360u);
    EXPECT_FALSE((*displays)[0].is_hdr);

    // Added monitors come first and the whole screen moves to the end: "screen" is at index 0
    // above and at index 2 after two additions. The second monitor has an empty name and must
    // still be listed.
    canvas_->add_monitor("LEFT", 0, 0, 320, 360);
    canvas_->add_monitor("", 320, 0, 320, 360);
    displays = capture_->enumerate_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 3u);
    EXPECT_EQ((*displays)[0].name, "LEFT");
    EXPECT_EQ((*displays)[1].index, 1u);
    EXPECT_EQ((*displays)[1].width, 320u);
    EXPECT_EQ((*displays)[2].name, "screen");
}

TEST_F(X11Capture, EveryMethodSeesThePaintedBlocks) {
    for (CaptureMethod method : kMethods) {
        capture_->set_capture_method(method);
        auto s = subscribe(0);
        ASSERT_TRUE(s);
        EXPECT_EQ(sample(*s, 4, 2), std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)))
            << capture_method_name(method);
        // Without a budget the frame is the whole screen, pixel for pixel.
        capture_->set_capture_max_pixels(0);
        // The clock has not moved since the sample above, so finding the blocks here instead of -1
        // shows that changing the budget alone leads to fresh samples.
        EXPECT_EQ(sample(*s, 4, 2), std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)))
            << capture_method_name(method) << " without a budget";
        // The capture is reused by the next pass, which should again begin with a budget.
        capture_->set_capture_max_pixels(2304);
    }
}

TEST_F(X11Capture, CapturesOneMonitorOfSeveral) {
    canvas_->add_monitor("LEFT", 0, 0, 320, 360);
    canvas_->add_monitor("RIGHT", 320, 0, 320, 360);
    for (CaptureMethod method : kMethods) {
        capture_->set_capture_method(method);
        auto right = subscribe(1);
        ASSERT_TRUE(right);
        // RIGHT starts at x 320, so its two columns are columns 2 and 3 of the whole screen:
        // blocks 2 and 3 above, 6 and 7 below.
        EXPECT_EQ(sample(*right, 2, 2, 1), (std::vector<std::int64_t>{kBlocks[2], kBlocks[3], kBlocks[6], kBlocks[7]}))
            << capture_method_name(method);
    }
}

TEST_F(X11Capture, IndexesPastTheMonitors) {
    for (CaptureMethod method : {CaptureMethod::Dxgi, CaptureMethod::Graphics}) {
        capture_->set_capture_method(method);
        EXPECT_EQ(capture_->create_subscription(3).error().text,
                  "Screen capture invalid state: No monitor at screen index 3 on display " + display_.name())
            << capture_method_name(method);
    }
    // GDI takes the whole screen instead.
    canvas_->add_monitor("LEFT", 0, 0, 320, 360);
    capture_->set_capture_method(CaptureMethod::Gdi);
    // LEFT makes the fallback visible: four columns across LEFT alone would show blocks 0 and 1
    // twice each in the top row, whereas the whole screen gives all eight.
    auto whole = subscribe(3);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sample(*whole, 4, 2, 3), std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)));
}

TEST_F(X11Capture, FollowsPaintingAndSkipsAnUnchangedScreen) {
    // At 60 frames per second a grab is due after about 17 ms, so the one-second step of
    // next_frame() is ample while a clock at rest never reaches it.
    capture_->set_capture_fps(60);
    for (CaptureMethod method : kMethods) {
        capture_->set_capture_method(method);
        // The previous pass left 0x654321 in this block, so it is painted red again before the new
        // method starts.
        canvas_->fill(0, 0, 160, 180, 0xFF0000);
        auto s = subscribe(0);
        ASSERT_TRUE(s);
        ASSERT_TRUE(sample(*s, 4, 2));
        // Kept as the reference for this pass: the same number later means the same frame, a
        // different one means a new grab with changed content.
        const std::uint64_t sequence = cache_.last_sequence;

        // Nothing painted: the frame is the same, and the samples are not written again.
        next_frame();
        auto unchanged = sample(*s, 4, 2);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(cache_.last_sequence, sequence) << capture_method_name(method);
        EXPECT_EQ(*unchanged, std::vector<std::int64_t>(8, -1)) << capture_method_name(method);

        // A new colour is seen once the next grab is due.
        canvas_->fill(0, 0, 160, 180, 0x123456);
        next_frame();
        auto painted = sample(*s, 4, 2);
        ASSERT_TRUE(painted);
        EXPECT_EQ((*painted)[0], 0x123456) << capture_method_name(method);
        EXPECT_EQ((*painted)[1], kBlocks[1]) << capture_method_name(method);
        const std::uint64_t repainted = cache_.last_sequence;
        EXPECT_NE(repainted, sequence);

        // Right after a grab the retained frame is served, whatever was painted since.
        canvas_->fill(0, 0, 160, 180, 0x654321);
        // There is no next_frame() before this poll, so no grab is due and the sequence must stay
        // that of the 0x123456 frame.
        auto early = sample(*s, 4, 2);
        ASSERT_TRUE(early);
        EXPECT_EQ(cache_.last_sequence, repainted) << capture_method_name(method);
    }
}

TEST_F(X11Capture, ReportsWhatWasRedrawnAsDirtyRectangles) {
    // This test drives a capturer directly, without ScreenCapture and its retained frame, so each
    // grab() result can be examined by itself.
    CaptureSettings settings(clock_.clock());
    auto capturer = x11_capture_backend()->create_capturer(CaptureMethod::Dxgi, 0, settings);
    ASSERT_TRUE(capturer) << capturer.error().display_text();
    auto first = (*capturer)->grab();
    ASSERT_TRUE(first) << first.error().display_text();
    // The frame is reduced to fit the pixel budget while the source size stays the real one. Here
    // both sides shrink by 16: 640 / 16 is 40, and 360 / 16 is 22.5, cut to 22.
    EXPECT_EQ(first->width, 40u);
    EXPECT_EQ(first->height, 22u);
    EXPECT_EQ(first->source_width, 640u);
    EXPECT_EQ(first->source_height, 360u);

    canvas_->fill(170, 20, 30, 40, 0x000000);
    next_frame();
    auto second = (*capturer)->grab();
    ASSERT_TRUE(second) << second.error().display_text();
    // Dirty rectangles are in source pixels, not in those of the reduced frame: x 170 would lie
    // outside a frame 40 pixels wide.
    EXPECT_EQ(std::vector<DirtyRect>(second->dirty_rects.begin(), second->dirty_rects.end()),
              (std::vector<DirtyRect>{{170, 20, 30, 40}}));
    next_frame();
    auto third = (*capturer)->grab();
    ASSERT_TRUE(third);
    // The rectangle was handed out with the second grab and is not repeated; with nothing painted
    // since, the list is empty.
    EXPECT_TRUE(third->dirty_rects.empty());
}

TEST_F(X11Capture, AMethodChangeReCreatesTheCapturers) {
    auto a = subscribe(0);
    auto b = subscribe(0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(sample(*a, 4, 2));
    ASSERT_EQ(capture_->capturers().size(), 1u);
    // A copy of the entry, since the method change below empties the list. The count of 2 shows
    // that subscriptions to the same screen share one capturer.
    const auto before = capture_->capturers()[0];
    EXPECT_EQ(before.use_count, 2u);

    capture_->set_capture_method(CaptureMethod::Gdi);
    // Setting the method drops the capturers at once. The subscriptions survive, and the next poll
    // creates a capturer for the new method.
    EXPECT_TRUE(capture_->capturers().empty());
    EXPECT_EQ(sample(*a, 4, 2), std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)));
    // Both subscriptions are polled before the count is taken, so that each has had the chance to
    // attach to the new capturer.
    ASSERT_TRUE(sample(*b, 4, 2));
    ASSERT_EQ(capture_->capturers().size(), 1u);
    const auto after = capture_->capturers()[0];
    EXPECT_EQ(after.method, CaptureMethod::Gdi);
    // The serial identifies the capturer object, so a different one proves a replacement rather
    // than an old capturer switched to another method.
    EXPECT_NE(after.serial, before.serial);
    EXPECT_EQ(after.use_count, 2u);
}

TEST_F(X11Capture, ADimmedDisplayGivesBlackFramesWithoutGrabbing) {
    auto s = subscribe(0);
    ASSERT_TRUE(s);
    power_.set(kDisplayDimmed);
    // Zeros are written samples, as opposed to -1, so a dimmed display yields a real black frame
    // with a sequence of its own.
    EXPECT_EQ(sample(*s, 4, 2), std::vector<std::int64_t>(8, 0));
    const std::uint64_t sequence = cache_.last_sequence;
    next_frame();
    EXPECT_EQ(sample(*s, 4, 2), std::vector<std::int64_t>(8, -1));  // the cache holds: nothing written
    EXPECT_EQ(cache_.last_sequence, sequence);
    power_.set(kDisplayOn);
    // The clock has not moved since the last poll, yet the blocks are back: leaving the black
    // frame needs no further next_frame().
    EXPECT_EQ(sample(*s, 4, 2), std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)));
}

TEST_F(X11Capture, ALayoutChangeEndsADuplicationThatIsThenReCreated) {
    capture_->set_capture_fps(60);
    auto s = subscribe(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(sample(*s, 4, 2));
    const std::uint64_t serial = capture_->capturers().at(0).serial;
    canvas_->add_monitor("LEFT", 0, 0, 320, 360);  // the whole screen is now display 1
    next_frame();
    // The subscription still asks for index 0, which now resolves to LEFT, 320 pixels wide. Its
    // two columns cover blocks 0 and 1 above, 4 and 5 below. One poll both notices the change and
    // delivers the new picture.
    EXPECT_EQ(sample(*s, 2, 2), (std::vector<std::int64_t>{kBlocks[0], kBlocks[1], kBlocks[4], kBlocks[5]}))
        << "display 0 is LEFT now";
    EXPECT_NE(capture_->capturers().at(0).serial, serial);
}

TEST_F(X11Capture, ALostServerIsAnErrorAndTheProcessRunsOn) {
    auto s = subscribe(0);
    ASSERT_TRUE(s);
    // This poll succeeds while the server is still up, so the later failure is that of a working
    // capture losing its connection.
    ASSERT_TRUE(sample(*s, 1, 1));
    // Copied before the stop, because the error expected below must name the display the capturer
    // was connected to, not the one DISPLAY names by then.
    const std::string gone = display_.name();
    display_.stop();
    // Tests running beside this one may start an Xvfb of their own on the number just freed, so
    // later connections go to a number that no test server takes.
    env_.reset();
    env_.emplace("DISPLAY", ":65000");
    next_frame();
    output_.assign(1, -1);
    ScreenSampleRequest request;
    request.output = &output_;
    request.cache = &cache_;
    // Polled by hand because sample() records a failed poll as a test failure, and here the error
    // is what is wanted. Xlib's default handler for a broken connection ends the process, so
    // getting an error back at all is part of the check.
    auto polled = capture_->poll(*s, request);
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().text.starts_with("Screen capture OS error (XSync, display " + gone +
                                                "): the connection to the X server broke"))
        << polled.error().text;
    // Releasing the last subscription must remove the capturer even though its connection is
    // already dead.
    s.reset();
    EXPECT_TRUE(capture_->capturers().empty());
    // A new subscription connects afresh and reads DISPLAY again, so this error names :65000 while
    // the one above named the lost display.
    auto again = capture_->create_subscription(0);
    ASSERT_FALSE(again);
    const std::string refused = "Screen capture OS error (XOpenDisplay, display :65000): no X server accepted the connection";
    EXPECT_EQ(again.error().text, refused);
    auto displays = capture_->enumerate_displays();
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error(), refused);
}

// An effect plugin sampling through its `screen` table sees the painted blocks with each method;
// its one subscription follows the method changes.
TEST_F(X11Capture, AnEffectPluginSeesThePaintedBlocks) {
    velkora::test::LogCapture logs;
    resource::install_screen_service(capture_);
    // A failed ASSERT returns from the test early; the destructor still takes the service out, so
    // the fixture's capture does not stay installed for later tests. The effect is declared after
    // this object and is thus destroyed before it.
    struct Uninstall {
        ~Uninstall() { resource::install_screen_service(nullptr); }
    } uninstall;
    auto effect = plugin::effect::test::EffectPlugin(R"(
        return { on_tick = function()
            local g = screen.capture(4, 2)
            print(g and (g.width .. 'x' .. g.height .. ':' .. table.concat(g.pixels, ',')) or 'nil')
        end })",
                                                     {"screen:capture"})
                      .create();
    ASSERT_TRUE(effect);
    // The script prints colours in decimal, so the text begins "4x2:16711680,65280,255". Leaving
    // out the comma after kBlocks[7] works because no other block has that colour.
    std::string expected = "4x2:";
    for (std::int64_t colour : kBlocks) expected += std::to_string(colour) + (colour == kBlocks[7] ? "" : ",");
    for (CaptureMethod method : kMethods) {
        capture_->set_capture_method(method);
        plugin::effect::test::tick_frame(*effect, 1);
        auto prints = logs.with_message("lua print");
        ASSERT_FALSE(prints.empty());
        // The log keeps the prints of earlier passes too, so the last one belongs to the method
        // just set.
        EXPECT_EQ(prints.back().value("msg", ""), expected) << capture_method_name(method);
        EXPECT_TRUE(effect->is_ready());
    }
    // Still a single capturer after the method changes; destroying the effect then ends its
    // subscription, and the capturer goes with it.
    EXPECT_EQ(capture_->capturers().size(), 1u);
    effect.reset();
    EXPECT_TRUE(capture_->capturers().empty());
}

// Without a display every listing and capture fails naming the X call, the display (when one is
// named) and why.
TEST(X11CaptureWithoutDisplay, FailsNamingTheCallAndTheDisplay) {
    // An unset DISPLAY leaves no name to report, so the first message omits the display part that
    // the second one has.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "Screen capture OS error (XOpenDisplay): DISPLAY is not set"},
        {":65001", "Screen capture OS error (XOpenDisplay, display :65001): no X server accepted the connection"},
    };
    for (const auto& [display, error] : cases) {
        testing::ScopedEnv env("DISPLAY", display);
        auto capture = ScreenCapture::create({x11_capture_backend(), nullptr, util::steady_clock()});
        EXPECT_EQ(capture->enumerate_displays().error(), error);
        // Gdi is included although it accepts an index past the monitors: without a server there
        // is no whole screen to fall back to.
        for (CaptureMethod method : kMethods) {
            capture->set_capture_method(method);
            EXPECT_EQ(capture->create_subscription(0).error().text, error) << capture_method_name(method);
        }
    }
}

TEST(DisplayPower, MapsDpmsLevels) {
    using platform::DpmsLevel;
    // The level counts only when both flags are true: off gives 255 with neither set, 1 with just
    // the first, and 0 with both. Suspend shares 0 with off, while standby has a value of its own,
    // 2.
    const struct {
        platform::DpmsReading reading;
        std::uint8_t state;
    } cases[] = {
        {{false, false, DpmsLevel::off}, 255},   {{true, false, DpmsLevel::off}, 1},
        {{true, true, DpmsLevel::on}, 1},        {{true, true, DpmsLevel::standby}, 2},
        {{true, true, DpmsLevel::suspend}, 0},   {{true, true, DpmsLevel::off}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_power_from_dpms(c.reading), c.state)
            << c.reading.capable << c.reading.enabled << static_cast<int>(c.reading.level);
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. Names there
// are cut to 15 characters, so a longer argument would never match; "screen-power-mo" is exactly
// 15. A comm file that cannot be read counts as no match.
bool has_thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

TEST_F(X11Capture, TheFirstPollStartsThePowerMonitor) {
    // Xvfb has no DPMS: the state stays unknown and the screen is captured.
    auto reader = platform::DisplayPowerReader::open();
    ASSERT_TRUE(reader) << reader.error();
    auto reading = (*reader)->read();
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(display_power_from_dpms(*reading), kDisplayPowerUnknown);

    // Without a power source of its own, this capture relies on the process-wide monitor that
    // process_display_power() returns.
    auto process = ScreenCapture::create({x11_capture_backend(), nullptr, clock_.clock()});
    auto s = process->create_subscription(0);
    ASSERT_TRUE(s);
    // Subscribing alone must not start the thread. The check needs a process in which no capture
    // without its own power source was polled before; the other tests here that poll pass in
    // power_.
    EXPECT_FALSE(has_thread_named("screen-power-mo"));
    output_.assign(8, -1);
    ScreenSampleRequest request;
    request.columns = 4;
    request.rows = 2;
    request.output = &output_;
    // Comparing with true covers both levels of the result: no error, and a frame was delivered.
    // The request carries no cache, which poll accepts.
    ASSERT_EQ(process->poll(**s, request), true);
    EXPECT_EQ(output_, std::vector<std::int64_t>(std::begin(kBlocks), std::end(kBlocks)));
    // The thread names itself as it starts.
    for (int i = 0; i < 500 && !has_thread_named("screen-power-mo"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_thread_named("screen-power-mo"));
    // The state is still unknown although the blocks were sampled above, so unknown is not treated
    // like a dimmed display, which would give black.
    EXPECT_EQ(process_display_power().state(), kDisplayPowerUnknown);
}

}  // namespace
}  // namespace velkora::resource::screen
