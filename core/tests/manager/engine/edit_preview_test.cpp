// LED edit previews: the preview count, the store's sessions and their expiry, and the manager
// operations that switch the controller to the preview and back.

#include "manager/engine/edit_preview.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "../discovery_fakes.hpp"

namespace velkora::manager::engine {
namespace {

using namespace std::chrono_literals;
using Ports = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// The clocks of both rigs start here; 1000 s above the zero instant leave room for a test to ask
// about a moment before the start, as t0 - 10s does.
const Instant t0 = Instant{} + 1000s;

// The second argument of preview_led_count, 30 in each case, is the LED count the output has now;
// the result is that count or a larger one taken from the capabilities.
TEST(PreviewLedCount, TakesTheLargestAllowedTotalBoundedByTheOutputAndTheLimit) {
    constexpr auto kNoMaximum = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kSignedMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    struct Case {
        std::uint64_t max_total;
        // A missing list and an empty one are separate inputs with the same result: no list
        // restricts the total, so a maximum of 300 gives 300.
        std::optional<std::vector<std::uint64_t>> allowed;
        std::uint64_t expected;
    };
    // With 60 and 120 allowed under a maximum of 300, the larger, 120, wins. The three huge
    // maxima, at and above the signed 64-bit limit, do not count as a size, so the output keeps
    // its 30 LEDs, while 100000 is still a size and is cut to 65536. A maximum of 10 lies below
    // the present 30 and does not shrink the output.
    const Case cases[] = {
        {300, std::nullopt, 300},  {300, std::vector<std::uint64_t>{60, 120}, 120},
        {kNoMaximum, std::nullopt, 30}, {kSignedMaximum, std::nullopt, 30},
        {kSignedMaximum + 1, std::nullopt, 30}, {100000, std::nullopt, 65536},
        {300, std::vector<std::uint64_t>{}, 300}, {10, std::nullopt, 30},
    };
    for (const auto& c : cases) {
        api::OutputCapabilities capabilities;
        capabilities.editable = true;
        capabilities.max_total_leds = c.max_total;
        capabilities.allowed_total_leds = c.allowed;
        EXPECT_EQ(preview_led_count(capabilities, 30), c.expected) << c.max_total;
    }
}

// The clock is declared before the store because the store is built from it. The listener keeps a
// pointer to this rig, so a rig must stay where it was made and not be copied or moved.
struct StoreRig {
    util::ManualClock clock{t0};
    EditPreviewStore store{clock.clock()};
    // One entry for each call of the listener, holding the ports named in that call; comparing the
    // whole list therefore also shows that no extra announcement came.
    std::vector<Ports> heard;
    StoreRig() {
        store.install_edit_preview_listener([this](const Ports& ports) { heard.push_back(ports); });
    }
};

TEST(EditPreviewStore, UpdatesStayInsideThePreview) {
    StoreRig rig;
    // The begin returns the session that already stood on the output, so an empty result means
    // that a new one was opened. The numbers are the count to restore, 30, and the count during
    // the preview, 300.
    ASSERT_FALSE(rig.store.begin_edit_preview_session("COM1", "strip", "s1", 30, 300));
    const std::vector<api::Color> five(5, {1, 2, 3});
    struct Case {
        const char* session;
        const char* output;
        std::uint64_t offset;
        std::size_t colors;
        const char* error;  // none: accepted
    };
    // The range is checked at both ends: offset 301 lies past the 300 LEDs even without colours,
    // and 5 + 296 = 301 is one colour too many. Offset 300 with no colours is just accepted. The
    // wrong session id and the output without a session carry otherwise valid data, so only the
    // lookup can refuse them.
    const Case cases[] = {
        {"s1", "strip", 301, 0, "LED edit preview offset exceeds preview range"},
        {"s1", "strip", 5, 296, "LED edit preview colors exceed preview range"},
        {"s2", "strip", 0, 0, "LED edit preview session id mismatch"},
        {"s1", "fan", 0, 0, "LED edit preview session not found"},
        {"s1", "strip", 300, 0, nullptr},
        {"s1", "strip", 10, 5, nullptr},
    };
    for (const auto& c : cases) {
        auto stored = rig.store.update_edit_preview_session("COM1", c.output, c.session, c.offset,
                                                            std::vector<api::Color>(c.colors, {1, 2, 3}));
        if (c.error)
            EXPECT_EQ(stored.error(), c.error) << c.offset;
        else
            EXPECT_TRUE(stored) << c.offset;
    }
    // The last accepted update replaced the one before it as a whole: offset 10 with five colours,
    // where offset 300 with none was stored. The LED count comes from the begin.
    const auto frame = rig.store.edit_preview_frame("COM1", "strip");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->offset, 10u);
    EXPECT_EQ(frame->led_count, 300u);
    EXPECT_EQ(frame->colors, five);
    EXPECT_EQ(rig.heard, std::vector<Ports>{{"COM1"}}) << "only the first frame is announced";
}

TEST(EditPreviewStore, ABeginRefreshesItsOwnSessionOrReplacesAnother) {
    StoreRig rig;
    ASSERT_FALSE(rig.store.begin_edit_preview_session("COM1", "strip", "s1", 30, 300));
    // Four seconds stay below the expiry age, and they make the refreshed touch differ from the
    // first one.
    rig.clock.advance(4s);
    // Both counts are deliberately different from the first begin's, so a store that took them
    // over would show 99 below.
    const auto again = rig.store.begin_edit_preview_session("COM1", "strip", "s1", 99, 99);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, "s1");
    EXPECT_EQ(again->restore_led_count, 30u) << "a repeated begin changes nothing but the touch";
    EXPECT_EQ(again->last_touch, t0 + 4s);

    // The caller passes 300 as the count to restore, which is what an output already in preview
    // would report. The store must keep the 30 of the session it replaces, or the end would leave
    // the output at its preview size.
    const auto replaced = rig.store.begin_edit_preview_session("COM1", "strip", "s2", 300, 300);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->session_id, "s1");
    const auto ended = rig.store.end_edit_preview_session("COM1", "strip", "s2");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->restore_led_count, 30u) << "the new session restores what the first one would have";
    EXPECT_EQ(rig.store.end_edit_preview_session("COM1", "strip", "s2").error(), "LED edit preview session not found");
}

// Each session's age runs from its own last touch. At t0 + 5s, session s1 is 5 s old and expires,
// while s2, kept alive at t0 + 3s, is only 2 s old and stays.
TEST(EditPreviewStore, SessionsExpireAfterFiveWholeSecondsWithoutATouch) {
    StoreRig rig;
    rig.store.begin_edit_preview_session("COM1", "a", "s1", 10, 20);
    rig.store.begin_edit_preview_session("COM1", "b", "s2", 10, 20);
    rig.store.begin_edit_preview_session("COM2", "a", "s3", 10, 20);
    rig.clock.advance(3s);
    ASSERT_TRUE(rig.store.keepalive_edit_preview_session("COM1", "b", "s2"));
    EXPECT_EQ(rig.store.keepalive_edit_preview_session("COM1", "b", "s9").error(), "LED edit preview session id mismatch");

    // One nanosecond short of five seconds is still four whole seconds, so nothing expires yet.
    EXPECT_TRUE(rig.store.take_expired_edit_previews("COM1", t0 + 5s - 1ns).empty());
    const auto expired = rig.store.take_expired_edit_previews("COM1", t0 + 5s);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].session_id, "s1");
    // The removal of s1 is the single announcement so far: the begins, the keepalives and the take
    // that found nothing told the listener nothing.
    EXPECT_EQ(rig.heard, std::vector<Ports>{{"COM1"}});
    EXPECT_EQ(rig.store.keepalive_edit_preview_session("COM1", "a", "s1").error(), "LED edit preview session not found");
    // Session s2 is still there, touched 13 s after this instant; it must survive the question.
    EXPECT_TRUE(rig.store.take_expired_edit_previews("COM1", t0 - 10s).empty()) << "an earlier instant counts as no age";
    // Session s3 was just as old when COM1 was asked at t0 + 5s, yet it was left for its own port
    // to collect.
    EXPECT_EQ(rig.store.take_expired_edit_previews("COM2", t0 + 5s).size(), 1u) << "only the asking port's";
}

TEST(EditPreviewStore, OnlyASessionWithAFrameDemandsARunner) {
    StoreRig rig;
    const DeviceEffectConfig config;
    rig.store.begin_edit_preview_session("COM1", "strip", "s1", 10, 20);
    EXPECT_FALSE(rig.store.needs_runner("COM1", config));
    // An empty colour list is still a frame, which is how a preview can be all black and yet need
    // a runner.
    ASSERT_TRUE(rig.store.update_edit_preview_session("COM1", "strip", "s1", 0, {}));
    EXPECT_TRUE(rig.store.needs_runner("COM1", config));
    EXPECT_FALSE(rig.store.needs_runner("COM2", config));
    rig.store.set_edit_preview_restore_count("COM1", "strip", 15);
    // A count for an output without a session is dropped quietly; it neither fails nor opens a
    // session.
    rig.store.set_edit_preview_restore_count("COM1", "none", 15);
    // The end hands back the changed count, 15, instead of the 10 given at the begin.
    EXPECT_EQ(rig.store.end_edit_preview_session("COM1", "strip", "s1")->restore_led_count, 15u);
}

TEST(WritePreviewColors, ShowsTheColoursFromTheOffsetAsFarAsTheyFit) {
    EditPreviewFrame frame;
    for (std::uint8_t i = 1; i <= 10; ++i) frame.colors.push_back({i, i, i});
    frame.led_count = 30;
    // Only five of the ten colours fit: LEDs 25 to 29 take the values 1 to 5, and the colours 6 to
    // 10 are dropped instead of running past the buffer.
    frame.offset = 25;
    std::vector<std::uint8_t> rgb(30 * 3, 0);
    write_preview_colors(frame, rgb);
    for (std::size_t led = 0; led < 30; ++led)
        EXPECT_EQ(rgb[led * 3], led < 25 ? 0 : led - 24) << led;
    // An offset equal to the LED count is one the store accepts, so writing from it must touch
    // nothing.
    frame.offset = 30;
    std::vector<std::uint8_t> untouched(30 * 3, 0);
    write_preview_colors(frame, untouched);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(90, 0));
}

// The manager operations over a real manager and a fake controller with one editable output of 30
// LEDs (at most 300); no runner runs here.
struct PreviewRig {
    // Declared before the manager, whose services take their clock from this one while it is being
    // built.
    util::ManualClock clock{t0};
    testing::TestManager t{[this](DeviceManagerServices& s) { s.clock = clock.clock(); }};
    // Borrowed: the manager's table owns the fake after the attach. The tests use it to make LED
    // count changes fail and to read the count the output has.
    testing::FakeController* controller = nullptr;
    std::shared_ptr<testing::FakeControllerLog> log;

    PreviewRig() {
        auto fake = std::make_unique<testing::FakeController>();
        fake->port_ = "COM1";
        fake->outputs_ = {testing::linear_output("strip", 30), testing::linear_output("fixed", 5)};
        fake->outputs_[0].capabilities.max_total_leds = 300;
        fake->outputs_[1].capabilities.editable = false;
        // Both are taken before the move below empties the local pointer.
        controller = fake.get();
        log = fake->log;
        EXPECT_TRUE(attach_controller(t.manager->table, std::move(fake), ControllerOrigin::native));
        set_edit_preview_listener(t.manager, nullptr);
    }
    DeviceManager& manager() { return *t.manager; }
};

TEST(LedEditPreview, BeginSwitchesTheOutputToThePreviewCountAndShowsBlack) {
    PreviewRig rig;
    EXPECT_EQ(begin_led_edit_preview(rig.manager(), "COM9", "strip", "s1").error(), "Device not found");
    EXPECT_EQ(begin_led_edit_preview(rig.manager(), "COM1", "ghost", "s1").error(), "Output 'ghost' not found");
    EXPECT_EQ(begin_led_edit_preview(rig.manager(), "COM1", "fixed", "s1").error(), "Output 'fixed' is not editable");

    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    // Exactly one change in the log also shows that the three refused begins above never reached
    // the controller.
    EXPECT_EQ(rig.log->led_counts, (Counts{{"strip", 300}}));
    const auto frame = rig.manager().edit_previews->edit_preview_frame("COM1", "strip");
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->colors.empty());
    EXPECT_EQ(frame->led_count, 300u);
    EXPECT_EQ(rig.t.lighting->ensured_ports(), Ports{"COM1"}) << "the first frame asks for the runner";

    // The same session again: only refreshed, the controller untouched.
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    EXPECT_EQ(rig.log->led_counts.size(), 1u);
}

TEST(LedEditPreview, ANewSessionTakesOverAndTheEndRestoresTheFirstCount) {
    PreviewRig rig;
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    ASSERT_TRUE(update_led_edit_preview(rig.manager(), "COM1", "strip", "s1", 10, {{255, 0, 0}}));
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s2"));
    // The takeover goes through the original size: s1 sets 300, then s2 puts back 30 before it
    // sets 300 for itself.
    EXPECT_EQ(rig.log->led_counts, (Counts{{"strip", 300}, {"strip", 30}, {"strip", 300}}));
    EXPECT_EQ(update_led_edit_preview(rig.manager(), "COM1", "strip", "s1", 0, {}).error(),
              "LED edit preview session id mismatch");
    ASSERT_TRUE(keepalive_led_edit_preview(rig.manager(), "COM1", "strip", "s2"));

    ASSERT_TRUE(end_led_edit_preview(rig.manager(), "COM1", "strip", "s2"));
    EXPECT_EQ(rig.log->led_counts.back(), (std::pair<std::string, std::uint64_t>{"strip", 30}));
    ASSERT_EQ(rig.log->frames.size(), 1u) << "nothing else draws on the device: one black frame";
    EXPECT_EQ(rig.log->frames[0][0].id, "strip");
    // 90 bytes are 30 LEDs of three bytes, so the black frame is sized for the restored count, not
    // for the 300 of the preview.
    EXPECT_EQ(rig.log->frames[0][0].colors, std::vector<std::uint8_t>(90, 0));
    EXPECT_EQ(end_led_edit_preview(rig.manager(), "COM1", "strip", "s2").error(), "LED edit preview session not found");
}

TEST(LedEditPreview, TheEndPushesNoBlackWhileSomethingElseDraws) {
    PreviewRig rig;
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    // A lock on a single LED of the output is enough to count as something else drawing there.
    rig.manager().led_locks->lock_leds("ext.a", "COM1", "strip", {0}, {});
    ASSERT_TRUE(end_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    EXPECT_TRUE(rig.log->frames.empty());
}

TEST(LedEditPreview, AFailedBeginKeepsItsSessionAndARepeatFinishesIt) {
    PreviewRig rig;
    rig.controller->refuse_led_count_ = "count refused";
    EXPECT_EQ(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1").error(), "count refused");
    EXPECT_FALSE(rig.manager().edit_previews->edit_preview_frame("COM1", "strip")) << "no frame: no runner for it";
    ASSERT_TRUE(keepalive_led_edit_preview(rig.manager(), "COM1", "strip", "s1")) << "the session stays";
    // A later begin with the same id does what the first could not, instead of taking the
    // half-begun session for a running one.
    rig.controller->refuse_led_count_.clear();
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    // The refused change is not in the log; the single entry comes from the repeated begin.
    EXPECT_EQ(rig.log->led_counts, (Counts{{"strip", 300}}));
    EXPECT_TRUE(rig.manager().edit_previews->edit_preview_frame("COM1", "strip"));
}

TEST(LedEditPreview, ASessionThatFailedToTakeOverStillRestoresTheFirstCount) {
    // The second session fails while it puts the first one's count back; the output stays at the
    // preview count, and the count of before the first session must not be lost with it.
    for (const bool begun_again : {false, true}) {
        // Each round gets a fresh rig: one ends the half-begun s2 directly, the other first lets a
        // repeated begin complete it.
        PreviewRig rig;
        ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
        rig.controller->refuse_led_count_ = "count refused";
        // The takeover stops at its first step, the return to 30, so the controller stays at 300
        // while s2 already holds the session.
        EXPECT_EQ(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s2").error(), "count refused");
        rig.controller->refuse_led_count_.clear();
        if (begun_again) {
            ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s2"));
            EXPECT_EQ(rig.log->led_counts.back(), (std::pair<std::string, std::uint64_t>{"strip", 300}));
        }

        ASSERT_TRUE(end_led_edit_preview(rig.manager(), "COM1", "strip", "s2")) << begun_again;
        EXPECT_EQ(rig.log->led_counts.back(), (std::pair<std::string, std::uint64_t>{"strip", 30})) << begun_again;
        EXPECT_EQ(rig.controller->outputs_[0].leds_count, 30u) << begun_again;
        EXPECT_EQ(end_led_edit_preview(rig.manager(), "COM1", "strip", "s1").error(),
                  "LED edit preview session not found");
    }
}

TEST(LedEditPreview, TheEndRemovesTheSessionEvenWhenTheDeviceIsGone) {
    PreviewRig rig;
    ASSERT_TRUE(begin_led_edit_preview(rig.manager(), "COM1", "strip", "s1"));
    {
        // The table is changed behind the manager's operations here, so its mutex must be held as
        // they would hold it.
        std::lock_guard lock(rig.manager().table.mutex);
        rig.manager().table.devices.clear();
    }
    // The caller still gets the device error, but the session is removed all the same; otherwise
    // it would linger for a port that no longer exists.
    EXPECT_EQ(end_led_edit_preview(rig.manager(), "COM1", "strip", "s1").error(), "Device not found");
    EXPECT_FALSE(rig.manager().edit_previews->edit_preview_frame("COM1", "strip"));
}

}  // namespace
}  // namespace velkora::manager::engine
