/*
 * Runs small Lua effects on fake screen, audio and media services and compares what the scripts
 * print, what the fakes record and what is logged. A typical test sets a fake's state, creates the
 * effect, optionally passes it parameters, ticks it and then checks the printed lines in order,
 * one group per tick. The fakes are declared before the effects that use them, so at the end of a
 * test they outlive them and can still take the release of a subscription or device. A few
 * helpers, such as the album art sampler and the region key, are also called directly, without a
 * script.
 */
#include "plugin/effect/capture_functions.hpp"

#include <gtest/gtest.h>

#include "effect_fixture.hpp"
#include "support/log_capture.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;
using test::EffectPlugin;
using test::InstalledFakes;
using test::tick_frame;
using velkora::test::LogCapture;

// An effect whose every tick runs `body` and prints what it gives.
std::string ticking(std::string_view body) {
    // The body shares one chunk with `grid`, so it can call it as a local. A grid prints as size
    // and pixels, for example "3x2:1,2,3,4,5,6", and a capture with nothing to give prints "nil".
    return "local function grid(g) if not g then return 'nil' end "
           "return g.width .. 'x' .. g.height .. ':' .. table.concat(g.pixels, ',') end\n"
           "return { on_tick = function() " +
           std::string(body) + " end }";
}

TEST(ScreenFunctions, AreThereOnlyWithThePermission) {
    LogCapture logs;
    InstalledFakes fakes;
    // Near misses of the permission names must grant nothing: two lack their suffix and the third
    // has a hyphen where the real name has an underscore. The print sits outside on_tick, so it
    // shows what exists while the script loads.
    auto without = EffectPlugin("print(screen, audio, media) return {}", {"audio", "screen", "media:album-art"}).create();
    EXPECT_TRUE(without->is_ready());
    auto with = EffectPlugin("print(type(screen), type(audio), type(media)) return {}",
                             {"screen:capture", "audio:capture", "media:album_art"})
                    .create();
    // Holding the permissions is enough to make the effect wait: it has not ticked or captured
    // yet, while the effect above, which was granted nothing, is ready at once.
    EXPECT_FALSE(with->is_ready());
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"nil\tnil\tnil", "table\ttable\ttable"}));
}

TEST(ScreenFunctions, ListDisplaysAndFindDisplay) {
    LogCapture logs;
    InstalledFakes fakes;
    auto effect = EffectPlugin(R"(
        for _, d in ipairs(screen.list_displays()) do print(d.index, d.name, d.width, d.height, d.is_hdr) end
        return { on_tick = function() print(pcall(screen.list_displays)) end })",
                               {"screen:capture"})
                      .create();
    // Set after create(), so the loop at load time still lists both displays and the failure
    // reaches just the pcall in the tick, as a Lua error with the service's text.
    fakes.screen->enumerate_error = "no display here";
    tick_frame(*effect, 1);
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"0\tDP-1\t1920\t1080\tfalse", "1\tHDMI-1\t0\t720\ttrue",
                                                        "false\tno display here"}));
    // The C++ lookup has no error to return: a failed enumeration gives the same empty result as
    // an index past the last display, as with 2 below.
    EXPECT_FALSE(find_display(0));
    fakes.screen->enumerate_error.reset();
    EXPECT_EQ(find_display(0), (DisplaySize{1920, 1080}));
    // The script was told this display is 0 wide, but the lookup raises the width to 1, so its
    // size has no zero side.
    EXPECT_EQ(find_display(1), (DisplaySize{1, 720}));
    EXPECT_FALSE(find_display(2));
}

// Readiness follows the latest tick in both directions: it comes with a frame and goes again when
// a later tick gets none. Each tick captures twice, which gives the six printed values in pairs.
TEST(ScreenFunctions, CaptureMakesTheEffectReadyOnceAFrameArrives) {
    LogCapture logs;
    InstalledFakes fakes;
    auto effect = EffectPlugin(ticking("print(grid(screen.capture(0, 0))) print(grid(screen.capture(3, 2)))"),
                               {"screen:capture"})
                      .create();
    tick_frame(*effect, 1);
    EXPECT_FALSE(effect->is_ready());
    fakes.screen->frame_ready = true;
    tick_frame(*effect, 1);
    EXPECT_TRUE(effect->is_ready());
    fakes.screen->frame_ready = false;
    tick_frame(*effect, 1);
    EXPECT_FALSE(effect->is_ready());
    // A request for 0 by 0 cells is answered as 1 by 1, hence "1x1:1" for the first capture of the
    // second tick.
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"nil", "nil", "1x1:1", "3x2:1,2,3,4,5,6", "nil", "nil"}));
    // Three ticks with two captures each share a single subscription to display 0, including the
    // ticks that had no frame.
    EXPECT_EQ(fakes.screen->subscribed, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(fakes.screen->last_request);
    // The last request is the second capture of the tick, so it carries 3 by 2 cells and not the 0
    // by 0 of the first.
    EXPECT_EQ(fakes.screen->last_request->columns, 3u);
    EXPECT_EQ(fakes.screen->last_request->rows, 2u);
    EXPECT_EQ(fakes.screen->last_request->reference_size, (DisplaySize{1920, 1080}));
    effect.reset();
    EXPECT_EQ(fakes.screen->live_subscriptions, 0);
}

TEST(ScreenFunctions, ReservedKeysSwitchTheDisplayAndTheRegion) {
    InstalledFakes fakes;
    fakes.screen->frame_ready = true;
    auto effect = EffectPlugin(ticking("screen.capture(1, 1)"), {"screen:capture"}).create();
    tick_frame(*effect, 1);
    ASSERT_TRUE(effect->is_ready());

    // The same index, or one that is not a non-negative integer, changes nothing.
    for (const char* params : {R"({"__screen_index":0})", R"({"__screen_index":-1})", R"({"__screen_index":1.5})",
                               R"({"__screen_index":"1"})", R"({"__screen_index":1e0})"}) {
        // The value 1e0 equals one, but the JSON parser stores it as a floating-point number, so
        // it does not count as an integer index. Had any of these been taken as a switch, the
        // effect would have stopped being ready.
        effect->set_params(json::parse(params));
        EXPECT_TRUE(effect->is_ready()) << params;
    }
    EXPECT_EQ(fakes.screen->live_subscriptions, 1);

    // Changing the index drops the old subscription inside set_params itself, so readiness and the
    // live count fall before any tick. The new subscription waits for the next capture call.
    effect->set_params(json::parse(R"({"__screen_index":1,"__screen_region":{"kind":"custom","x":1,"y":2,"width":3,"height":4}})"));
    EXPECT_FALSE(effect->is_ready());
    EXPECT_EQ(fakes.screen->live_subscriptions, 0);
    tick_frame(*effect, 1);
    EXPECT_TRUE(effect->is_ready());
    EXPECT_EQ(fakes.screen->subscribed, (std::vector<std::uint64_t>{0, 1}));
    const auto& request = *fakes.screen->last_request;
    EXPECT_EQ(request.screen_index_key, 1u);
    EXPECT_EQ(request.region, api::ScreenRegion::custom(1, 2, 3, 4));
    EXPECT_EQ(request.region_key, screen_region_key(api::ScreenRegion::custom(1, 2, 3, 4)));
    // The reference size follows the display too: display 1 is listed as 0 by 720 and arrives here
    // as 1 by 720.
    EXPECT_EQ(request.reference_size, (DisplaySize{1, 720}));

    // A region that does not read leaves the region; the subscription stays.
    effect->set_params(json::parse(R"({"__screen_region":{"kind":"diagonal"}})"));
    tick_frame(*effect, 1);
    EXPECT_EQ(fakes.screen->last_request->region, api::ScreenRegion::custom(1, 2, 3, 4));
    // A change of region travels with the next request and needs no new subscription, so the count
    // of subscriptions made stays at two.
    effect->set_params(json::parse(R"({"__screen_region":{"kind":"left"}})"));
    tick_frame(*effect, 1);
    EXPECT_EQ(fakes.screen->last_request->region_key, 3u);
    EXPECT_EQ(fakes.screen->subscribed.size(), 2u);
}

// Each tick meets a different outcome: the first cannot subscribe, the second subscribes but fails
// to poll and drops the subscription, the third subscribes again and gets its grid. The script
// sees nil for both failures, not a Lua error.
TEST(ScreenFunctions, ASubscriptionThatFailsIsMadeAgain) {
    LogCapture logs;
    InstalledFakes fakes;
    fakes.screen->frame_ready = true;
    auto effect = EffectPlugin(ticking("print(grid(screen.capture(1, 1)))"), {"screen:capture"}).create();
    fakes.screen->create_error = "capturer down";
    tick_frame(*effect, 1);
    fakes.screen->create_error.reset();
    fakes.screen->poll_error = "frame lost";
    tick_frame(*effect, 1);
    EXPECT_FALSE(effect->is_ready());
    EXPECT_EQ(fakes.screen->live_subscriptions, 0);
    fakes.screen->poll_error.reset();
    tick_frame(*effect, 1);
    EXPECT_TRUE(effect->is_ready());
    // Two, not three: the attempt that failed with "capturer down" is not recorded as a
    // subscription.
    EXPECT_EQ(fakes.screen->subscribed.size(), 2u);
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"nil", "nil", "1x1:1"}));

    // The two failures differ in level: one to subscribe is an ERROR with the display index, one
    // to poll is a WARN with the plugin's id.
    const auto create = logs.with_message("failed to initialize screen subscription");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["level"], "ERROR");
    EXPECT_EQ(create[0]["display_index"], 0);
    EXPECT_EQ(create[0]["err"], "capturer down");
    const auto poll = logs.with_message("screen capture error");
    ASSERT_EQ(poll.size(), 1u);
    EXPECT_EQ(poll[0]["level"], "WARN");
    EXPECT_EQ(poll[0]["plugin"], "test.effect");
    EXPECT_EQ(poll[0]["err"], "frame lost");
}

// The cap applies to the product of the sides. 256 × 256 and 65536 × 1 are exactly 65536 cells and
// pass, while 256 × 257 = 65792 is refused. For 65537 × 0 the zero side counts as one, otherwise
// the product would be 0 and pass. 2^62 × 2^62 is 2^124, which is 0 modulo 2^64, so the check must
// not rely on a wrapped product.
TEST(ScreenFunctions, GridsBeyondTheCapAreRefused) {
    LogCapture logs;
    InstalledFakes fakes;
    fakes.screen->frame_ready = true;
    fakes.media->art = std::make_shared<resource::AlbumArt>(resource::AlbumArt{1, 1, {1, 2, 3, 255}});
    auto effect = EffectPlugin(ticking(R"(
        print(#screen.capture(256, 256).pixels, #media.album_art(65536, 1).pixels)
        for _, call in ipairs({
            function() return screen.capture(256, 257) end,
            function() return screen.capture(65537, 0) end,
            function() return screen.capture(2^62, 2^62) end,
            function() return media.album_art(1, 70000) end,
            function() return screen.capture(-1, 1) end,
            function() return screen.capture(1) end,
        }) do print(pcall(call)) end)"),
                               {"screen:capture", "media:album_art"})
                      .create();
    tick_frame(*effect, 1);
    const auto lines = logs.printed();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "65536\t65536");
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_NE(lines[i].find("cells is larger than 65536 cells"), std::string::npos) << lines[i];
    EXPECT_NE(lines[5].find("bad argument #1 'cols' to 'capture' (value must not be negative)"), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("bad argument #2 'rows' to 'capture' (number expected, got no value)"), std::string::npos) << lines[6];
}

TEST(ScreenRegionKey, TellsRegionsApart) {
    using Kind = api::ScreenRegion::Kind;
    // Named regions take the keys 0 to 4 and a custom one starts from 5. Multiplying between the
    // fields makes their order count, so swapping x and y gives another key. The unsigned
    // arithmetic wraps, which the language defines, so the expected values can be written as plain
    // products.
    const std::pair<api::ScreenRegion, std::uint64_t> cases[] = {
        {{Kind::Full, {}}, 0}, {{Kind::Top, {}}, 1}, {{Kind::Bottom, {}}, 2}, {{Kind::Left, {}}, 3}, {{Kind::Right, {}}, 4},
        // ((((5·K + 0)·K + 0)·K + 0)·K + 0) and one step further for each field, modulo 2^64.
        {api::ScreenRegion::custom(0, 0, 0, 0), 5ull * 0x517CC1B727220A95ull * 0x517CC1B727220A95ull *
                                                    0x517CC1B727220A95ull * 0x517CC1B727220A95ull},
        {api::ScreenRegion::custom(1, 2, 3, 4),
         (((5ull * 0x517CC1B727220A95ull + 1) * 0x517CC1B727220A95ull + 2) * 0x517CC1B727220A95ull + 3) *
                 0x517CC1B727220A95ull + 4},
    };
    for (const auto& [region, key] : cases) EXPECT_EQ(screen_region_key(region), key);
}

// WIDTH is never set in this script, so it captures at width 1, where the amplitude is the sum of
// the 256 bins. The printed line holds the bin count, whether that sum agrees, and whether there
// was any sound.
TEST(AudioFunctions, AttachTheDeviceThatParamsSelect) {
    LogCapture logs;
    InstalledFakes fakes;
    fakes.audio->tones = {{440, 0.01}, {3000, 0.02}};
    auto effect = EffectPlugin(ticking(R"(
        local r = audio.capture(WIDTH or 1)
        if not r then print('nil') return end
        local sum = 0
        for _, v in ipairs(r.bins) do sum = sum + v end
        print(#r.bins, math.abs(r.amplitude - sum) < 1e-4, sum > 0))"),
                               {"audio:capture"})
                      .create();
    tick_frame(*effect, 1);  // no device yet
    effect->set_params(json::parse(R"({"__audio_device_index":2})"));
    // Repeating the index beside an unrelated key must not attach again; the list of calls below
    // has a single "attach 2".
    effect->set_params(json::parse(R"({"__audio_device_index":2,"__audio_device_index_x":1})"));
    tick_frame(*effect, 1);
    // The last of these is 2^32, one more than a 32-bit unsigned index can hold. It must be
    // ignored, not wrapped to 0, and device 2 stays attached through all four.
    for (const char* ignored : {R"({"__audio_device_index":-1})", R"({"__audio_device_index":2.5})",
                                R"({"__audio_device_index":"7"})", R"({"__audio_device_index":4294967296})"})
        effect->set_params(json::parse(ignored));
    effect->set_params(json::parse(R"({"__audio_device_index":4294967295})"));
    fakes.audio->tones.clear();
    tick_frame(*effect, 1);  // the new device starts from cleared bands, not decayed ones
    effect.reset();
    // The old device is detached before the new one is attached, and the effect's end detaches the
    // last.
    EXPECT_EQ(fakes.audio->calls,
              (std::vector<std::string>{"attach 2", "detach 2", "attach 4294967295", "detach 4294967295"}));
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"nil", "256\ttrue\ttrue", "256\ttrue\tfalse"}));

    // A failed attach is logged once and not retried for the same index.
    fakes.audio->calls.clear();
    fakes.audio->attach_error = "device gone";
    auto other = EffectPlugin("return {}", {"audio:capture"}).create();
    other->set_params(json::parse(R"({"__audio_device_index":5})"));
    other->set_params(json::parse(R"({"__audio_device_index":5})"));
    const auto errors = logs.with_message("failed to attach audio capture");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["device_index"], 5);
    EXPECT_EQ(errors[0]["err"], "device gone");
    EXPECT_EQ(fakes.audio->calls, std::vector<std::string>{"attach 5"});
}

// Which sum the amplitude matches tells the width in use. At 1 the bins differ and add up to the
// amplitude; at 256 every bin equals it. So 0 and -5 behave as 1, and 300 as 256. The tones
// matter: in silence all bins would be equal at any width.
TEST(AudioFunctions, WidthsAreClampedToOneThrough256) {
    LogCapture logs;
    InstalledFakes fakes;
    fakes.audio->tones = {{440, 0.01}, {3000, 0.02}, {9000, 0.015}};
    for (const char* width : {"0", "1", "-5", "300", "256"}) {
        auto effect = EffectPlugin(ticking(std::string("WIDTH = ") + width + R"(
            local r = audio.capture(WIDTH)
            local sum, same = 0, true
            for _, v in ipairs(r.bins) do sum = sum + v; same = same and v == r.bins[1] end
            if same then print('all equal', math.abs(r.amplitude - r.bins[1]) < 1e-6)
            else print('sum', math.abs(r.amplitude - sum) < 1e-4) end)"),
                                   {"audio:capture"})
                          .create();
        // Without a device audio.capture returns nil and the script would fail on r.bins, so the
        // device is attached before the tick.
        effect->set_params(json::parse(R"({"__audio_device_index":0})"));
        tick_frame(*effect, 1);
    }
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"sum\ttrue", "sum\ttrue", "sum\ttrue", "all equal\ttrue",
                                                        "all equal\ttrue"}));
}

TEST(MediaFunctions, SampleAlbumArtAtCellCentres) {
    // A 100 × 50 image whose pixel (x, y) is blue x, green y, red 7.
    resource::AlbumArt art{100, 50, {}};
    for (std::uint32_t y = 0; y < 50; ++y)
        for (std::uint32_t x = 0; x < 100; ++x)
            art.bgra.insert(art.bgra.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    // Samples come back as 0xRRGGBB although the image stores blue first. The constant red of 7
    // tells a real pixel, even one at x 0 and y 0, from the 0 of a cell without data.
    const auto pixel = [](std::int64_t x, std::int64_t y) { return (7 << 16) | (y << 8) | x; };
    std::vector<std::int64_t> out;
    // The expected positions fit (cell + 0.5) / cells × (size - 1), rounded. For two columns of
    // 100 pixels, 0.25 × 99 = 24.75 gives 25 and 0.75 × 99 = 74.25 gives 74; for one row of 50,
    // 0.5 × 49 = 24.5 gives 25. The same vector is passed each time, and each call replaces its
    // contents.
    sample_album_art(art, 2, 1, out);
    EXPECT_EQ(out, (std::vector<std::int64_t>{pixel(25, 25), pixel(74, 25)}));
    sample_album_art(art, 1, 1, out);
    EXPECT_EQ(out, std::vector<std::int64_t>{pixel(50, 25)});
    sample_album_art(art, 2, 2, out);
    EXPECT_EQ(out, (std::vector<std::int64_t>{pixel(25, 12), pixel(74, 12), pixel(25, 37), pixel(74, 37)}));

    resource::AlbumArt upper_half = art;
    // The image still claims 50 rows but holds rows 0 to 24, at 4 bytes a pixel. Row 12 can be
    // read; row 37 lies past the data and must give 0 instead of reading beyond the buffer.
    upper_half.bgra.resize(4 * 100 * 25);  // the lower half is missing
    sample_album_art(upper_half, 1, 2, out);
    EXPECT_EQ(out, (std::vector<std::int64_t>{pixel(50, 12), 0}));
    // Even an image without pixels fills the requested grid, with one 0 for the one cell.
    const resource::AlbumArt empty{0, 0, {}};
    sample_album_art(empty, 1, 1, out);
    EXPECT_EQ(out, std::vector<std::int64_t>{0});

    LogCapture logs;
    InstalledFakes fakes;
    auto effect = EffectPlugin(ticking("print(grid(media.album_art(2, 1)))"), {"media:album_art"}).create();
    tick_frame(*effect, 1);
    // The art appears after the effect was created and the next tick finds it, so the script reads
    // the service's current art at each call.
    fakes.media->art = std::make_shared<resource::AlbumArt>(art);
    tick_frame(*effect, 1);
    EXPECT_EQ(logs.printed(), (std::vector<std::string>{"nil", "2x1:" + std::to_string(pixel(25, 25)) + "," +
                                                                  std::to_string(pixel(74, 25))}));
}

}  // namespace
}  // namespace velkora::plugin::effect
