// The registry and subscription rules, on a back-end of solid-colour capturers whose failures a
// test sets. The real X11 back-end is tested in x11_capture_test.cpp.

#include "resource/screen/screen_capture.hpp"

#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::resource::screen {
namespace {

using namespace std::chrono_literals;

// Tests how screen capturers are shared, counted, re-created and dropped, on a made-up machine
// held in one struct. A test edits that struct, while the fake back-end and its capturers read it
// by reference and count their calls in it. The fixture builds the capture service on top, with a
// settable display power; polling a subscription writes sampled colours into a Reader's output.
// Colours therefore show which display was sampled and whether it was sampled at all, and the
// counters show how much work that took.
struct FakeScreens {
    // Each display has a colour of its own, so one sampled value is enough to tell which display
    // it came from.
    std::map<std::uint64_t, std::uint32_t> colours{{0, 0x112233}, {1, 0x445566}};  // screen index → 0xRRGGBB
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    // Counts successful creations only, whereas grabs and listings also count the calls that fail.
    int created = 0;
    int grabs = 0;
    int listings = 0;
    // Outcomes of the next grabs of any capturer (front first); empty: a frame.
    std::deque<ScreenCaptureError> grab_failures;
    // Makes creation fail for known displays too, with the same invalid-state error as an unknown
    // index.
    bool fail_creation = false;
    std::optional<ScreenCaptureError> listing_failure;  // what every listing answers when set
};

class FakeCapturer final : public ScreenCapturer {
public:
    // Keeps references to the screens and the settings, so both must outlive the capturer. The
    // colour is copied: editing the map later does not recolour a capturer that already exists.
    FakeCapturer(FakeScreens& screens, std::uint32_t colour, const CaptureSettings& settings)
        : screens_(screens), colour_(colour), settings_(settings) {}

    std::expected<CapturedFrame, ScreenCaptureError> grab() override {
        ++screens_.grabs;
        // Each grab takes one failure from the shared queue, whichever capturer asks. Two queued
        // failures thus make the next two grabs fail, even when a new capturer is created between
        // them.
        if (!screens_.grab_failures.empty()) {
            auto failure = screens_.grab_failures.front();
            screens_.grab_failures.pop_front();
            return std::unexpected(failure);
        }
        // The frame gets the size fitted to the settings, while the unscaled display size is
        // passed along as its source size.
        auto [w, h] = settings_.fit(screens_.width, screens_.height);
        pixels_.resize(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            // Bytes go in the order blue, green, red: 0x112233 is stored as 33, 22, 11. The fourth
            // byte is not written and stays 0 from the resize.
            pixels_[i] = colour_ & 0xFF;
            pixels_[i + 1] = (colour_ >> 8) & 0xFF;
            pixels_[i + 2] = (colour_ >> 16) & 0xFF;
        }
        // The frame refers to pixels_ instead of owning a copy, so it is good only until the next
        // grab or the end of this capturer. Rows follow each other without padding, hence a stride
        // of w * 4.
        return CapturedFrame{pixels_, {}, std::uint64_t{w} * 4, w, h, screens_.width, screens_.height};
    }

private:
    FakeScreens& screens_;
    std::uint32_t colour_;
    const CaptureSettings& settings_;
    std::vector<std::uint8_t> pixels_;
};

class FakeBackend final : public CaptureBackend {
public:
    explicit FakeBackend(FakeScreens& screens) : screens_(screens) {}
    std::expected<std::vector<DisplayInfo>, ScreenCaptureError> enumerate_displays() override {
        ++screens_.listings;
        if (screens_.listing_failure) return std::unexpected(*screens_.listing_failure);
        std::vector<DisplayInfo> out;
        for (const auto& [index, colour] : screens_.colours)
            out.push_back({"Display", static_cast<std::uint32_t>(index), screens_.width, screens_.height, false});
        return out;
    }
    // The method is ignored here, so a test can check it only through what the registry reports.
    std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> create_capturer(
        CaptureMethod, std::uint64_t index, const CaptureSettings& settings) override {
        // A lookup with find, because operator[] would add the unknown display to the map.
        auto it = screens_.colours.find(index);
        if (screens_.fail_creation || it == screens_.colours.end())
            return std::unexpected(ScreenCaptureError::invalid_state("No monitor at screen index " + std::to_string(index) +
                                                                   " on display :1"));
        ++screens_.created;
        return std::make_unique<FakeCapturer>(screens_, it->second, settings);
    }

private:
    FakeScreens& screens_;
};

class ScreenCaptureTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The screens, the power and the
    // clock must come before the capture that refers to them, so that they also outlive it.
    FakeScreens screens;
    FixedDisplayPower power{kDisplayOn};
    // No test here advances the clock, so the results do not depend on time passing.
    util::ManualClock clock{util::SteadyTime{} + 1h};
    std::shared_ptr<ScreenCapture> capture =
        ScreenCapture::create({std::make_shared<FakeBackend>(screens), &power, clock.clock()});

    std::unique_ptr<ScreenSubscription> subscribe(std::uint64_t index) {
        auto s = capture->create_subscription(index);
        // EXPECT, not ASSERT, since a fatal assertion needs a function returning void. A failure
        // is recorded and the caller gets a null pointer.
        EXPECT_TRUE(s) << s.error().text;
        return s ? std::move(*s) : nullptr;
    }

    struct Reader {
        // -1 is no possible colour, so finding it after a poll means that the cell was not
        // written.
        std::vector<std::int64_t> output = std::vector<std::int64_t>(1, -1);
        ScreenSampleCache cache;
        // The request points at this Reader's output and cache, so the Reader must stay in place
        // while the request is used.
        ScreenSampleRequest request() {
            ScreenSampleRequest r;
            r.output = &output;
            r.cache = &cache;
            return r;
        }
    };

    // Keyed by display: {{0, 2}, {1, 1}} reads as two users on display 0 and one on display 1.
    std::map<std::uint64_t, std::uint64_t> use_counts() const {
        std::map<std::uint64_t, std::uint64_t> out;
        for (const auto& e : capture->capturers()) out[e.screen_index] = e.use_count;
        return out;
    }
    // Tells a re-created capturer from its predecessor on the same display; 0 when the display has
    // none.
    std::uint64_t serial_of(std::uint64_t index) const {
        for (const auto& e : capture->capturers())
            if (e.screen_index == index) return e.serial;
        return 0;
    }
};

TEST_F(ScreenCaptureTest, SharesOneCapturerPerDisplayAndCountsItsUsers) {
    auto a = subscribe(0);
    auto b = subscribe(0);
    auto c = subscribe(1);
    // Three subscriptions but two creations, because b joins the capturer made for a.
    EXPECT_EQ(screens.created, 2);
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 2}, {1, 1}}));

    Reader ra, rc;
    EXPECT_EQ(capture->poll(*a, ra.request()), true);
    EXPECT_EQ(capture->poll(*c, rc.request()), true);
    EXPECT_EQ(ra.output, std::vector<std::int64_t>{0x112233});
    EXPECT_EQ(rc.output, std::vector<std::int64_t>{0x445566});

    a.reset();
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 1}, {1, 1}}));
    b.reset();
    c.reset();
    // The last user to go takes the capturer with it.
    EXPECT_TRUE(capture->capturers().empty());
}

TEST_F(ScreenCaptureTest, CreationErrorsLeaveTheRegistryAsItWas) {
    auto a = subscribe(0);
    auto missing = capture->create_subscription(7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Screen capture invalid state: No monitor at screen index 7 on display :1");
    // The failed subscription leaves no entry for display 7 and does not touch the count of
    // display 0.
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 1}}));
}

TEST_F(ScreenCaptureTest, SkipsSamplingAnUnchangedFrame) {
    auto a = subscribe(0);
    Reader r;
    ASSERT_EQ(capture->poll(*a, r.request()), true);
    const std::uint64_t sequence = r.cache.last_sequence;
    // Puts the marker back, so that a second sampling would be visible as 0x112233.
    r.output = {-1};
    ASSERT_EQ(capture->poll(*a, r.request()), true);
    EXPECT_EQ(r.output, std::vector<std::int64_t>{-1});  // same frame, same request: not sampled
    EXPECT_EQ(r.cache.last_sequence, sequence);
}

TEST_F(ScreenCaptureTest, SettingsChangesReCreateTheCapturersOnTheNextPoll) {
    auto a = subscribe(0);
    auto b = subscribe(0);
    Reader ra, rb;
    ASSERT_EQ(capture->poll(*a, ra.request()), true);
    const std::uint64_t first = serial_of(0);
    const std::uint64_t generation = capture->capture_generation();

    // The same budget after snapping: nothing happens.
    capture->set_capture_max_pixels(2000);
    // 2000 snaps to 2304, the budget already in effect, so neither the generation nor the capturer
    // changes.
    EXPECT_EQ(capture->capture_max_pixels(), 2304u);
    EXPECT_EQ(capture->capture_generation(), generation);
    EXPECT_EQ(serial_of(0), first);

    // The same method: every capturer ends all the same.
    capture->set_capture_method(CaptureMethod::Dxgi);
    // The registry empties at once, while the subscriptions live on and find a new capturer when
    // they next poll.
    EXPECT_TRUE(capture->capturers().empty());
    EXPECT_EQ(capture->capture_generation(), generation + 1);
    ra.output = {-1};
    ASSERT_EQ(capture->poll(*a, ra.request()), true);
    EXPECT_EQ(ra.output, std::vector<std::int64_t>{0x112233});  // a new capturer: sampled again
    ASSERT_EQ(capture->poll(*b, rb.request()), true);
    EXPECT_NE(serial_of(0), first);
    // Both have polled again, so both are counted on the new capturer.
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 2}}));

    // Another budget: new capturers with frames of the new size.
    capture->set_capture_method(CaptureMethod::Gdi);
    capture->set_capture_max_pixels(1);
    // A budget of 1 is raised to 576.
    EXPECT_EQ(capture->capture_max_pixels(), 576u);
    ASSERT_EQ(capture->poll(*a, ra.request()), true);
    EXPECT_EQ(capture->capturers().at(0).method, CaptureMethod::Gdi);
    EXPECT_EQ(capture->config(), (api::ScreenCaptureConfigDto{576, 30, "gdi"}));
    a.reset();
    // b has not polled since the last change and so never joined a's newest capturer; dropping it
    // must still leave the registry empty.
    b.reset();
    EXPECT_TRUE(capture->capturers().empty());
}

TEST_F(ScreenCaptureTest, ReCreatesACapturerOnceAfterAnInvalidState) {
    auto a = subscribe(0);
    auto b = subscribe(0);
    Reader ra, rb;
    screens.grab_failures = {ScreenCaptureError::invalid_state("The monitors of display :1 changed")};
    // One poll covers it all: the first grab fails, a second capturer is created and its grab
    // succeeds, so the caller sees no error.
    ASSERT_EQ(capture->poll(*a, ra.request()), true);
    EXPECT_EQ(screens.created, 2);
    EXPECT_EQ(ra.output, std::vector<std::int64_t>{0x112233});
    // The other user moves to the new capturer and is counted there once.
    ASSERT_EQ(capture->poll(*b, rb.request()), true);
    // A second poll by the same user would show up as a count of 3 if moving over were counted on
    // every poll.
    ASSERT_EQ(capture->poll(*b, rb.request()), true);
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 2}}));
    b.reset();
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 1}}));

    // Twice in a row: the error, and no capturer left behind.
    const auto lost = ScreenCaptureError::invalid_state("No frame available yet");
    // One failure for the present capturer and one for its replacement, so the single retry is
    // used up.
    screens.grab_failures = {lost, lost};
    auto failed = capture->poll(*a, ra.request());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Screen capture invalid state: No frame available yet");
    EXPECT_TRUE(capture->capturers().empty());
    // Dropping the subscription afterwards is harmless; a new one starts afresh.
    a.reset();
    auto c = subscribe(0);
    EXPECT_EQ(capture->poll(*c, ra.request()), true);
}

TEST_F(ScreenCaptureTest, OtherErrorsKeepTheCapturer) {
    auto a = subscribe(0);
    Reader r;
    screens.grab_failures = {ScreenCaptureError::os("XShmGetImage", ":1", "BadMatch (invalid parameter attributes)")};
    auto failed = capture->poll(*a, r.request());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Screen capture OS error (XShmGetImage, display :1): BadMatch (invalid parameter attributes)");
    // An OS error is returned without a retry. With only one failure queued, a retry would have
    // succeeded and hidden it.
    EXPECT_EQ(screens.created, 1);
    EXPECT_EQ(capture->poll(*a, r.request()), true);
}

TEST_F(ScreenCaptureTest, RetriesASettingsChangeThatCouldNotCreateACapturer) {
    auto a = subscribe(0);
    Reader r;
    capture->set_capture_method(CaptureMethod::Graphics);
    screens.fail_creation = true;
    // The method change has already ended the old capturer, so this poll has to create one and
    // cannot.
    EXPECT_FALSE(capture->poll(*a, r.request()));
    screens.fail_creation = false;
    // The failed attempt must not mark the change as done, or this poll would have no capturer to
    // use.
    EXPECT_EQ(capture->poll(*a, r.request()), true);
    EXPECT_EQ(use_counts(), (std::map<std::uint64_t, std::uint64_t>{{0, 1}}));
}

TEST_F(ScreenCaptureTest, ServesBlackFramesWhileTheDisplaysAreOffOrDimmed) {
    auto a = subscribe(0);
    Reader r;
    r.output.assign(4, -1);
    // Holds a pointer to r.output, so refilling that vector below also resets what this request
    // writes to.
    auto request = r.request();
    request.columns = 2;
    request.rows = 2;
    power.set(kDisplayDimmed);
    ASSERT_EQ(capture->poll(*a, request), true);
    EXPECT_EQ(r.output, std::vector<std::int64_t>(4, 0));
    // Still dark, also when dimmed turns to off: the same black frame, so nothing is sampled
    // again, and no capturer is asked for a frame.
    for (std::uint8_t state : {kDisplayDimmed, kDisplayOff}) {
        power.set(state);
        r.output.assign(4, -1);
        ASSERT_EQ(capture->poll(*a, request), true);
        // The markers survive although the poll succeeds: the black frame has not changed, so the
        // cache skips sampling.
        EXPECT_EQ(r.output, std::vector<std::int64_t>(4, -1));
    }
    EXPECT_EQ(screens.grabs, 0);
    // The displays are listed for the size of the black frame once, not on every dark poll.
    EXPECT_EQ(screens.listings, 1);
    power.set(kDisplayOn);
    ASSERT_EQ(capture->poll(*a, request), true);
    // The colour returns with the displays, which also shows that the black frame is not kept as
    // the latest one.
    EXPECT_EQ(r.output, std::vector<std::int64_t>(4, 0x112233));
    // Dark again: a new black frame, also after a change of the pixel budget while dark.
    power.set(kDisplayOff);
    ASSERT_EQ(capture->poll(*a, request), true);
    EXPECT_EQ(r.output, std::vector<std::int64_t>(4, 0));
    capture->set_capture_max_pixels(14400);
    ASSERT_EQ(capture->poll(*a, request), true);
    // One listing for the first dark period, one for the second and one for the new budget.
    EXPECT_EQ(screens.listings, 3);
    // The single grab belongs to the one poll made while the displays were on.
    EXPECT_EQ(screens.grabs, 1);
}

TEST_F(ScreenCaptureTest, AppliesTheScreenCaptureRecordOfCoreJson) {
    capture->apply_config({5000000, 0, "GDI"});
    // Values out of range are clamped, not refused: 5000000 becomes 2073600 and 0 in the second
    // field becomes 1. The method name is matched without regard to case and reported in lower
    // case.
    EXPECT_EQ(capture->config(), (api::ScreenCaptureConfigDto{2073600, 1, "gdi"}));
    capture->apply_config({0, 200, "unknown"});
    // A budget of 0 stays 0, unlike 1, which was raised to 576. The second field stops at 60, and
    // an unrecognised method leaves gdi, which was already set.
    EXPECT_EQ(capture->config(), (api::ScreenCaptureConfigDto{0, 60, "gdi"}));
}

TEST_F(ScreenCaptureTest, ListsDisplaysForTheInterface) {
    const auto listed = get_displays_value(*capture);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(velkora::json::write_compact(*listed),
              R"([{"height":1080,"index":0,"is_hdr":false,"name":"Display","width":1920},)"
              R"({"height":1080,"index":1,"is_hdr":false,"name":"Display","width":1920}])");

    // No display attached is an empty list; a listing that fails is its error, not an empty list.
    screens.colours.clear();
    EXPECT_EQ(get_displays_value(*capture), velkora::json::Value::array());
    screens.listing_failure = ScreenCaptureError::os("XOpenDisplay", ":1", "no X server accepted the connection");
    EXPECT_EQ(get_displays_value(*capture).error(),
              "Screen capture OS error (XOpenDisplay, display :1): no X server accepted the connection");
    // Asks the object from screen_service() instead of the fixture's capture; it has to answer
    // with an error, not an empty list.
    EXPECT_EQ(get_displays_value(*resource::screen_service()).error(), "Screen capture is not available");
}

}  // namespace
}  // namespace velkora::resource::screen
