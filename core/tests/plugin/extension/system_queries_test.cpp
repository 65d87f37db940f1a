/*
 * Checks what an extension script can ask of the system around it: notifications, system state
 * topics, the current media session, displays and installed effects. Each test builds a host table
 * with a chosen set of permissions, runs Lua against it, and compares the text answer or the
 * events that were sent. Media and displays come from services shared outside the host, so those
 * tests put their own data in place and take it out again at the end. Plugins are written to disk
 * and loaded before the host is built.
 */
#include "plugin/extension/api/system_queries.hpp"

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "plugin/effect/catalogue.hpp"
#include "resource/effect_services.hpp"
#include "resource/media/media_cache.hpp"

namespace velkora::plugin::extension::test {
namespace {

using nlohmann::json;

// The level defaults to "info" and is passed on unchecked, as 'whatever' shows, and numbers become
// text. The expected list is in call order.
TEST(ExtensionNotifications, PublishNotificationEvents) {
    HostTable host;
    ASSERT_TRUE(host.build());
    EXPECT_EQ(host.run(R"(ext.notify('Hi', 'there') ext.notify('Disk', 'full', 'error') ext.notify(1, 2, 'whatever')
        ext.notify_persistent('n1', 'Sync', 'running', 'error') ext.dismiss_persistent('n1'))"),
              "");
    EXPECT_EQ(host.world.sink->data_of("notification"),
              (std::vector<json>{
                  {{"type", "oneshot"}, {"title", "Hi"}, {"description", "there"}, {"level", "info"}},
                  {{"type", "oneshot"}, {"title", "Disk"}, {"description", "full"}, {"level", "error"}},
                  {{"type", "oneshot"}, {"title", "1"}, {"description", "2"}, {"level", "whatever"}},
                  // A persistent notification is always "info", whatever follows the description.
                  {{"type", "persistent"}, {"id", "n1"}, {"title", "Sync"}, {"description", "running"}, {"level", "info"}},
              }));
    EXPECT_EQ(host.world.sink->data_of("notification-dismiss"), (std::vector<json>{{{"id", "n1"}}}));
    // A missing description, a table as title and a missing id are refused as bad arguments,
    // whereas plain numbers were accepted above.
    for (const char* bad : {"ext.notify('only a title')", "ext.notify({}, 'x')", "ext.notify_persistent('id', 'title')",
                            "ext.dismiss_persistent()"}) {
        const std::string answer = host.run(std::string("return pcall(function() ") + bad + " end)");
        EXPECT_TRUE(answer.starts_with("false\t") && answer.find("bad argument") != std::string::npos) << bad << ": " << answer;
    }
}

TEST(ExtensionSystemState, GatesEachTopicByItsPermission) {
    // Writes each topic as id=permission=supported, separated by blanks, so that one string
    // compares content and order together.
    const std::string list = "local out = {} for _, t in ipairs(ext.list_system_state_topics()) do "
                             "out[#out + 1] = t.id .. '=' .. t.permission .. '=' .. tostring(t.supported) end "
                             "return table.concat(out, ' ')";
    // Topics whose permission was not granted are left out of the list. The last case grants
    // window-focus first, yet process is listed first, so the order does not follow the grants.
    const std::pair<std::vector<std::string>, std::string> lists[] = {
        {{}, ""},
        {{"system:process"}, "process=system:process=true"},
        {{"system:window-focus", "system:process"},
         "process=system:process=true window_focus=system:window-focus=true"},
    };
    for (const auto& [permissions, listed] : lists) {
        // Permissions are fixed when the host is created, so each set needs a new one.
        HostTable host(permissions);
        ASSERT_TRUE(host.build());
        EXPECT_EQ(host.run(list), listed);
    }

    HostTable host({"system:process"});
    ASSERT_TRUE(host.build());
    // A topic that exists but is not granted names the permission it lacks, while an unknown one
    // is reported as such. Topic ids are case-sensitive, so 'Process' is unknown.
    const std::pair<std::string_view, std::string_view> errors[] = {
        {"window_focus", "missing permission 'system:window-focus' for system state topic 'window_focus'"},
        {"media", "unknown system state topic 'media'"},
        {"Process", "unknown system state topic 'Process'"},
    };
    for (auto [topic, error] : errors)
        EXPECT_EQ(host.run("return pcall(ext.get_system_state, '" + std::string(topic) + "')"), "false\t" + std::string(error));
    EXPECT_EQ(host.run("return type(ext.get_system_state('process').apps)"), "table");

    HostTable bare;
    ASSERT_TRUE(bare.build());
    EXPECT_EQ(bare.run("return pcall(ext.get_system_state, 'process')"),
              "false\tmissing permission 'system:process' for system state topic 'process'");
}

TEST(ExtensionMedia, ScalesTheAlbumArtOfTheSession) {
    // Without the permission the media functions are absent from the table altogether, unlike
    // get_system_state, which exists and raises an error.
    HostTable without;
    ASSERT_TRUE(without.build());
    EXPECT_EQ(without.run("return ext.get_media_session, ext.get_current_media"), "nil\tnil");

    HostTable host({"media:session"});
    ASSERT_TRUE(host.build());
    EXPECT_EQ(host.run("return ext.get_media_session == ext.get_current_media"), "true");
    auto& cache = resource::media::media_cache();
    // Publishing no session clears whatever the shared cache held, and scripts then read nil.
    cache.publish(std::nullopt, nullptr, nullptr);
    EXPECT_EQ(host.run("return ext.get_media_session()"), "nil");

    resource::media::MediaSessionSnapshot song;
    song.title = "Song";
    song.playback_status = resource::media::MediaPlaybackStatus::playing;
    auto art = std::make_shared<resource::AlbumArt>();
    art->width = 400;
    art->height = 200;
    // Four bytes per pixel: 400 * 200 * 4 = 320000 bytes, matching the width and height set above.
    art->bgra.assign(400 * 200 * 4, 0x40);
    cache.publish(song, art, nullptr);
    // The size limits the longer side and the ratio is kept: 50 turns 400x200 into 50x25. A
    // missing, zero or negative size falls back to 192, which gives 192x96. A size above the
    // original does not enlarge it, so 1000 leaves 400x200.
    const std::pair<std::string_view, std::string_view> sizes[] = {
        {"", "192\t96"}, {"0", "192\t96"}, {"-5", "192\t96"}, {"50", "50\t25"}, {"1000", "400\t200"},
    };
    for (auto [size, answer] : sizes) {
        const std::string code = "local m = ext.get_media_session(" + std::string(size) + ") return m.artwork.width, m.artwork.height";
        EXPECT_EQ(host.run(code), answer) << size;
    }
    // A field the session does not carry, such as the artist here, reads as nil.
    EXPECT_EQ(host.run("local m = ext.get_current_media() return m.title, m.playback_status, m.has_artwork, m.artist"),
              "Song\tplaying\ttrue\tnil");
    // The cache outlives this test, so the song is removed before others run. The checks after
    // publishing are all EXPECT, which do not return early and skip this line.
    cache.publish(std::nullopt, nullptr, nullptr);
}

// Stands in for the screen service with two fixed displays. Setting its error makes the listing
// fail from then on; the capture functions are present only because the interface requires them,
// and they deliver nothing.
class Screens final : public resource::ScreenService {
public:
    std::optional<std::string> error;
    std::expected<std::vector<resource::DisplayInfo>, std::string> enumerate_displays() override {
        if (error) return std::unexpected(*error);
        return std::vector<resource::DisplayInfo>{{"DP-1", 0, 1920, 1080, false}, {"HDMI-1", 1, 1280, 720, true}};
    }
    std::expected<std::unique_ptr<resource::ScreenSubscription>, resource::ScreenCaptureError> create_subscription(
        std::uint64_t) override {
        return std::unexpected(resource::ScreenCaptureError{"unused"});
    }
    std::expected<bool, resource::ScreenCaptureError> poll(resource::ScreenSubscription&,
                                                           const resource::ScreenSampleRequest&) override {
        return false;
    }
};

TEST(ExtensionEffects, ListsEffectsTheirParamsAndTheDisplays) {
    HostTable host;
    plugin::test::write_plugin(host.world.tree / "plugins/glow", "fx.glow", "effect",
                               R"("description":"Soft","category":"Ambient","params":[{"key":"speed","label":"Speed","min":1,"max":10}])");
    host.world.load();
    ASSERT_TRUE(host.build());
    EXPECT_EQ(host.run("local e = ext.get_effects() return #e, e[1].id, e[1].name.raw, "
                       "e[1].description.raw, e[1].group.raw, e[1].icon"),
              "1\tfx.glow\tfx.glow name\tSoft\tAmbient\tnil");
    EXPECT_EQ(host.run("local p = ext.get_effect_params('fx.glow') return #p, p[1].key"), "1\tspeed");
    // An unknown effect gives an empty list, not an error.
    EXPECT_EQ(host.run("return #ext.get_effect_params('no.such.effect')"), "0");

    // The test keeps its own pointer to the service so that it can set the error after installing
    // it.
    auto screens = std::make_shared<Screens>();
    resource::install_screen_service(screens);
    // Uninstalls the service when the test ends, whichever way it is left, so that later tests do
    // not see these displays.
    struct Uninstall {
        ~Uninstall() { resource::install_screen_service(nullptr); }
    } uninstall;
    // Lua counts from 1, so d[2] is the second display, whose own index is 1.
    EXPECT_EQ(host.run("local d = ext.get_displays() return #d, d[2].index, d[2].name, d[2].width, d[2].height, d[2].is_hdr"),
              "2\t1\tHDMI-1\t1280\t720\ttrue");
    screens->error = "cannot list the displays";
    // The service's message reaches the script unchanged as a Lua error.
    EXPECT_EQ(host.run("return pcall(ext.get_displays)"), "false\tcannot list the displays");
}

TEST(ExtensionEffects, NameEachEffectWithItsTranslations) {
    HostTable host;
    plugin::test::write_plugin(host.world.tree / "plugins/glow", "fx.glow", "effect",
                               R"("description":"Soft","category":"Ambient","icon":"sun")");
    // Name and description are keys here: "shine.title" is found as "title" inside "shine" in the
    // locale file. The manifest has neither category nor icon, which is why group and icon are nil
    // below.
    plugin::test::write_file(host.world.tree / "plugins/shine/manifest.json",
                             R"({"id":"fx.shine","version":"1.0.0","name":"shine.title","publisher":"Acme",)"
                             R"("type":"effect","language":"lua","entry":"main.lua","description":"shine.text"})");
    plugin::test::write_file(host.world.tree / "plugins/shine/main.lua", "return {}");
    plugin::test::write_file(host.world.tree / "plugins/shine/locales/de.json",
                             R"({"shine":{"title":"Glanz","text":"Hell"}})");
    host.world.load();
    ASSERT_TRUE(host.build());

    std::string order;
    // The expected order is taken from the effect catalogue itself, so the test requires the
    // script to see the same order without fixing what it is.
    for (const auto& effect : effect::list_effects()) order += effect.id + " ";
    EXPECT_EQ(host.run("local out = '' for _, e in ipairs(ext.get_effects()) do out = out .. e.id .. ' ' end return out"),
              order);
    EXPECT_EQ(host.run("for _, e in ipairs(ext.get_effects()) do if e.id == 'fx.shine' then "
                       "return e.name.raw, e.name.byLocale.de, e.description.raw, e.description.byLocale.de, "
                       "e.group, e.icon end end"),
              "shine.title\tGlanz\tshine.text\tHell\tnil\tnil");
    // Without a translation there is only the text itself.
    EXPECT_EQ(host.run("for _, e in ipairs(ext.get_effects()) do if e.id == 'fx.glow' then "
                       "return e.name.raw, e.name.byLocale, e.group.raw, e.icon end end"),
              "fx.glow name\tnil\tAmbient\tsun");
}

}  // namespace
}  // namespace velkora::plugin::extension::test
