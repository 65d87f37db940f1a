/*
 * Checks the rules behind screen capture settings: rounding a pixel budget to a preset, shrinking
 * a frame to fit it, parsing method names, pacing grabs, wording errors and naming displays. Most
 * tests walk a table of inputs and expected results. The two budget tests meet at zero: snapping
 * keeps it as zero, and fitting then leaves the frame at full size. Time comes from fixed points
 * and a manual clock, so no test has to sleep.
 */
#include "resource/screen/capture_settings.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "resource/screen/x11_capture.hpp"

namespace velkora::resource::screen {
namespace {

using namespace std::chrono_literals;

TEST(CaptureSettings, SnapsThePixelBudgetToTheNearestPreset) {
    // Ties sit exactly halfway: (576 + 2304) / 2 = 1440 goes up to 2304, while 1439 goes down to
    // 576. Zero stays zero, but 1 already becomes 576, and values beyond the largest preset stop
    // at 2073600.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0},           {1, 576},         {576, 576},         {1440, 2304} /* tie: the larger */,
        {1439, 576},      {2304, 2304},     {2952, 3600} /* tie */, {100000, 129600},
        {5000000, 2073600}, {0xFFFFFFFFu, 2073600},
    };
    for (auto [in, out] : cases) EXPECT_EQ(snap_capture_pixels(in), out) << in;
}

TEST(CaptureSettings, FitsFramesIntoTheBudgetByHalving) {
    // Both sides are halved, rounding down, until width times height is within the budget:
    // 1920x1080 passes 120x67 (8040 pixels) and stops at 60x33 (1980). A side never falls below 1,
    // so 5000x1 ends at 1250x1.
    const struct {
        std::uint32_t w, h, budget, fw, fh;
    } cases[] = {
        {1920, 1080, 2304, 60, 33}, {2560, 1440, 2304, 40, 22},  {3840, 2160, 2304, 60, 33},
        {32, 18, 576, 32, 18},      {33, 18, 576, 16, 9},        {1080, 1920, 2304, 33, 60},
        {1920, 1080, 0, 1920, 1080}, {5000, 1, 2304, 1250, 1},    {1, 1, 576, 1, 1},
        {0, 0, 2304, 1, 1},         {65535, 65535, 576, 15, 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_to_pixel_budget(c.w, c.h, c.budget), std::make_pair(c.fw, c.fh))
            << c.w << "x" << c.h << " in " << c.budget;
}

TEST(CaptureSettings, ParsesMethodNamesInAnyCaseButNothingElse) {
    const std::pair<std::string, CaptureMethod> good[] = {
        {"dxgi", CaptureMethod::Dxgi}, {"DXGI", CaptureMethod::Dxgi},         {"gdi", CaptureMethod::Gdi},
        {"Gdi", CaptureMethod::Gdi},   {"GraPhiCs", CaptureMethod::Graphics},
    };
    for (const auto& [text, method] : good) EXPECT_EQ(parse_capture_method(text), method) << text;
    // Input is not trimmed before matching, and the error quotes it unchanged.
    for (std::string text : {" dxgi", "dxgi ", "", "wgc", "d\xC3\x9f"})
        EXPECT_EQ(parse_capture_method(text).error(), "Unknown capture method: " + text) << text;
    for (CaptureMethod m : {CaptureMethod::Dxgi, CaptureMethod::Gdi, CaptureMethod::Graphics})
        EXPECT_EQ(parse_capture_method(capture_method_name(m)), m);
}

TEST(CaptureSettings, GatesGrabsByTheFrameRate) {
    const util::SteadyTime t0 = util::SteadyTime{} + 100s;
    // The interval is one second over the rate, cut to whole microseconds: at 30 fps, 33333 us is
    // enough and 33332 is not.
    const struct {
        std::optional<util::SteadyTime> last;
        bool has_frame;
        std::uint8_t fps;
        util::SteadyClock::duration since;
        bool due;
    } cases[] = {
        {std::nullopt, true, 30, 0s, true},     // never grabbed
        {t0, false, 30, 0s, true},              // no frame yet
        {t0, true, 30, 33'332us, false},        {t0, true, 30, 33'333us, true},
        {t0, true, 60, 16'665us, false},        {t0, true, 60, 16'666us, true},
        {t0, true, 1, 999'999us, false},        {t0, true, 1, 1s, true},
        {t0, true, 0, 999'999us, false} /* raised to 1 */, {t0, true, 200, 16'666us, true} /* lowered to 60 */,
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_due(c.last, c.has_frame, c.fps, t0 + c.since), c.due)
            << int{c.fps} << " fps after " << std::chrono::duration_cast<std::chrono::microseconds>(c.since).count();

    // The member version takes the current time from the clock it was built with, so moving that
    // clock is enough to make a grab due.
    util::ManualClock clock(t0);
    CaptureSettings settings(clock.clock());
    settings.store_fps(60);
    EXPECT_FALSE(settings.frame_due(t0, true));
    clock.advance(16'666us);
    EXPECT_TRUE(settings.frame_due(t0, true));
}

TEST(CaptureSettings, WritesErrorsWithTheirKind) {
    // An OS error names the X call and the display, and says what went wrong; no made-up code.
    EXPECT_EQ(ScreenCaptureError::os("XShmGetImage", ":1", "BadMatch (invalid parameter attributes)").display_text(),
              "Screen capture OS error (XShmGetImage, display :1): BadMatch (invalid parameter attributes)");
    EXPECT_EQ(ScreenCaptureError::os("XOpenDisplay", "", "DISPLAY is not set").display_text(),
              "Screen capture OS error (XOpenDisplay): DISPLAY is not set");
    EXPECT_EQ(ScreenCaptureError::unsupported("no MIT-SHM").display_text(), "Screen capture unsupported: no MIT-SHM");
    EXPECT_EQ(ScreenCaptureError::invalid_state("No frame available yet").to_service_error().text,
              "Screen capture invalid state: No frame available yet");
}

TEST(CaptureSettings, NamesDisplaysByTheServerOrByTheirNumber) {
    // The index counts from zero, so 2 gives "Display 3". Server names are cut at 32 UTF-16 units
    // without splitting a character, and a byte that is not valid UTF-8 becomes U+FFFD.
    const struct {
        std::string server;
        std::uint64_t index;
        std::string name;
    } cases[] = {
        {"HDMI-1", 0, "HDMI-1"},
        {"", 0, "Display 1"},
        {" \t\xE3\x80\x80", 2, "Display 3"},  // blanks only (U+3000 included)
        {std::string(40, 'a'), 0, std::string(32, 'a')},
        {std::string(31, 'a') + "\xF0\x9F\x98\x80", 0, std::string(31, 'a')},  // two UTF-16 units do not fit
        {"DP\xFF", 1, "DP\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_name(c.server, c.index), c.name) << c.server;
}

}  // namespace
}  // namespace velkora::resource::screen
