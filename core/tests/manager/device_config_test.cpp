/*
 * Exercises the persisted device record: sanitizing it, importing it into a live device and
 * exporting it again. The fixture attaches one fake controller with four outputs, found in the
 * table under "COM4". Tests import a record into that device's tree, then inspect the tree, the
 * fake's log and the captured warnings. Stored data that cannot be used is dropped or rolled back,
 * in some cases with a warning, while the rest of the record still applies. Export reads the same
 * tree, and the variant for saving also merges in what the index entry already holds.
 */
#include "manager/device_config_transfer.hpp"

#include <gtest/gtest.h>

#include "fake_controller.hpp"
#include "manager/device_config_rules.hpp"
#include "manager/effect_catalog.hpp"
#include "support/log_capture.hpp"

namespace velkora::manager {
namespace {
using testing::FakeController;
using testing::linear_output;
using T = api::SegmentType;

// Differs from a default Instant, so a timestamp that was never set cannot pass for this one.
const Instant kT0 = Instant{} + std::chrono::seconds(50);

// Keeps stored order and repeats, so a comparison checks sorting and deduplication at once.
std::vector<std::string> alias_ids(const api::PersistedDeviceConfig& c) {
    std::vector<std::string> ids;
    for (const auto& a : c.device.identity_aliases) ids.push_back(a.device_id);
    return ids;
}

TEST(SanitizeDeviceConfig, AliasesAndHistory) {
    api::PersistedDeviceConfig empty;
    // With no alias stored, the key becomes the only one, its other fields left empty. The second
    // record has aliases of its own, so its key "ignored" appears nowhere.
    sanitize_device_config(empty, "k");
    EXPECT_EQ(empty.device.identity_aliases, (std::vector<api::PersistedIdentityAlias>{{"k", "", "", ""}}));

    api::PersistedDeviceConfig c;
    // Five aliases shrink to three: the exact repeat of B/m and the blank id go, while B/n stays
    // because its manufacturer differs. The result is ordered by id, with m ahead of n.
    c.device.identity_aliases = {{"B", "m", "", ""}, {"A", "", "", ""}, {"B", "m", "", ""}, {" \t", "", "", ""},
                                 {"B", "n", "", ""}};
    // The first two paths count as one: once trimmed they differ only in letter case and the MI_01
    // part, and the first spelling stays. The blank one goes. Sorting is by text, not by number,
    // which puts COM10 ahead of COM3.
    c.device.device_path_history = {"  HID#VID_0001&PID_0002&MI_01#X ", "hid#vid_0001&pid_0002#x", "  ", "COM3",
                                    " COM10"};
    // A space followed by a no-break space in UTF-8. Trimming must treat both as blank, so the
    // field ends up unset instead of holding an invisible path.
    c.device.last_seen_device_path = " \xC2\xA0";
    sanitize_device_config(c, "ignored");
    EXPECT_EQ(alias_ids(c), (std::vector<std::string>{"A", "B", "B"}));
    EXPECT_EQ(c.device.identity_aliases[1].manufacturer, "m");
    EXPECT_EQ(c.device.identity_aliases[2].manufacturer, "n");
    EXPECT_EQ(c.device.device_path_history,
              (std::vector<std::string>{"COM10", "COM3", "HID#VID_0001&PID_0002&MI_01#X"}));
    EXPECT_EQ(c.device.last_seen_device_path, std::nullopt);

    // MI_07 and the small x still match the HID entry already held, so the history stays at 3. The
    // last seen path nevertheless takes the new spelling, trimmed.
    record_device_path(c, " HID#VID_0001&PID_0002&MI_07#x ");
    EXPECT_EQ(c.device.device_path_history.size(), 3u);
    EXPECT_EQ(c.device.last_seen_device_path, "HID#VID_0001&PID_0002&MI_07#x");
    // A blank path is ignored here and leaves the last seen one alone, whereas sanitizing clears a
    // blank value that was stored.
    record_device_path(c, "   ");
    EXPECT_EQ(c.device.last_seen_device_path, "HID#VID_0001&PID_0002&MI_07#x");
    // Both identities yield the same id, so one alias is added and 3 become 4. Within the id the
    // empty manufacturer reads "unknown" and ':' becomes '_'; the alias keeps the raw parts beside
    // it.
    merge_identity_aliases(c, {DeviceIdentity{"", "K1", "A:B"}, DeviceIdentity{"", "K1", "A:B"}});
    EXPECT_EQ(c.device.identity_aliases.back(), (api::PersistedIdentityAlias{"unknown-K1-A_B", "", "K1", "A:B"}));
    EXPECT_EQ(c.device.identity_aliases.size(), 4u);
}

class DeviceConfigTest : public ::testing::Test {
protected:
    DeviceConfigTest()
        : catalog_(std::make_shared<FakeEffectCatalog>(
              FakeEffectCatalog{}.add("wave", {{"speed", 1.0}}).add("rainbow", {{"hue", 0.5}}))) {
        auto c = std::make_unique<FakeController>();
        c->port_ = "COM4";
        c->device_path_ = "COM4";
        // The outputs differ in the rules that apply to them: an editable linear strip, a linear
        // one closed to editing, a single and a matrix.
        auto fixed = linear_output("fixed", 5);
        fixed.capabilities.editable = false;
        auto single = linear_output("single", 1);
        single.output_type = T::Single;
        auto matrix = linear_output("matrix", 4);
        matrix.output_type = T::Matrix;
        c->outputs_ = {linear_output("strip", 20), fixed, single, matrix};
        // Both pointers are taken before the controller moves into the table, as nothing here
        // could reach the fake directly afterwards.
        controller_log = c->log;
        controller = c.get();
        auto attached = attach_controller(table, std::move(c), ControllerOrigin::native, kT0);
        EXPECT_TRUE(attached);
        device = &table.devices.at("COM4");
    }

    // Usable as soon as the controller is attached; ExportRules calls it without any import
    // before.
    DeviceEffectConfig& tree() { return device->effect_config->config; }

    static api::PersistedOutputLayout layout(std::vector<api::SegmentDefinition> segments,
                                             api::LayoutTransform transform = {}, std::optional<std::string> nick = {}) {
        return {std::move(nick), transform, std::move(segments)};
    }
    static api::SegmentDefinition seg(std::string id, std::uint64_t leds) {
        return {std::move(id), "S", T::Linear, leds, std::nullopt, std::nullopt, {}};
    }

    // Members are built in this order and destroyed in reverse, so the catalogue is in place
    // before the first device is attached and outlives the table.
    ScopedEffectCatalog catalog_;
    DeviceTable table;
    LogicalDevice* device = nullptr;
    FakeController* controller = nullptr;  // owned by the handle
    std::shared_ptr<testing::FakeControllerLog> controller_log;
};

TEST_F(DeviceConfigTest, NicknameRules) {
    // The limit counts what is left after trimming: 64 characters padded to 68 pass, 65 are
    // refused with a warning, and blanks alone mean no nickname and no warning.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  " + std::string(64, 'n') + "  ", std::string(64, 'n')},
        {std::string(65, 'n'), std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        velkora::test::LogCapture logs;
        api::PersistedDeviceConfig c;
        c.device.nickname = stored;
        c.device.layout["strip"].nickname = stored;
        // Each round imports into the same device, so the 65-character name must also clear the
        // nickname set by the round before, not merely fail to replace it.
        import_device_config(*device, "COM4", c, kT0);
        EXPECT_EQ(tree().nickname, expected);
        EXPECT_EQ(tree().find_output("strip")->nickname, expected);
        const bool refused = stored.size() == 65;
        const auto device_warnings = logs.with_message("skipping invalid persisted device nickname");
        const auto output_warnings = logs.with_message("skipping invalid persisted output nickname");
        EXPECT_EQ(device_warnings.size(), refused ? 1u : 0u);
        EXPECT_EQ(output_warnings.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(device_warnings[0]["err"], "Nickname must be at most 64 characters");
            EXPECT_EQ(output_warnings[0]["output"], "strip");
            EXPECT_EQ(output_warnings[0]["port"], "COM4");
        }
    }
}

TEST_F(DeviceConfigTest, LayoutFlipsAndSegments) {
    velkora::test::LogCapture logs;
    api::PersistedDeviceConfig c;
    // The segments add up to 10 + 15 = 25 LEDs on a strip that starts with 20, so import has to
    // send the new total to the controller.
    c.device.layout["strip"] = layout({seg("a", 10), seg("b", 15)}, {true, true});
    c.device.layout["fixed"] = layout({seg("a", 5)}, {true, true}, "Fixed");
    c.device.layout["single"] = layout({}, {true, true});
    c.device.layout["matrix"] = layout({}, {true, true});
    // The device has no such output. The entry is passed over silently, as the empty log at the
    // end confirms.
    c.device.layout["nowhere"] = layout({seg("x", 1)}, {}, "Ghost");
    import_device_config(*device, "COM4", c, kT0);

    const auto& strip = *tree().find_output("strip");
    EXPECT_TRUE(strip.flip_horizontal);
    EXPECT_FALSE(strip.flip_vertical);  // Linear keeps only the horizontal flip
    ASSERT_EQ(strip.segments.size(), 2u);
    EXPECT_EQ(strip.leds_count, 25u);
    // Strip is the only output whose count is sent, though the record has layouts for the other
    // three as well.
    EXPECT_EQ(controller_log->led_counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"strip", 25}}));
    const auto& fixed = *tree().find_output("fixed");
    EXPECT_TRUE(fixed.segments.empty());  // not editable: segments ignored, nickname and flips kept
    EXPECT_EQ(fixed.nickname, "Fixed");
    EXPECT_TRUE(fixed.flip_horizontal);
    // A single output drops both flips, a matrix keeps both.
    EXPECT_FALSE(tree().find_output("single")->flip_horizontal || tree().find_output("single")->flip_vertical);
    EXPECT_TRUE(tree().find_output("matrix")->flip_horizontal && tree().find_output("matrix")->flip_vertical);
    // The streamed front() is evaluated only when the check fails, that is, when there is a record
    // to show.
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().dump();
}

TEST_F(DeviceConfigTest, RefusedTotalsRollTheLayoutBack) {
    velkora::test::LogCapture logs;
    controller->refuse_led_count_ = "LED count 25 out of range [1, 20]";
    api::PersistedDeviceConfig c;
    c.device.layout["strip"] = layout({seg("a", 10), seg("b", 15)}, {true, false}, "Kept");
    import_device_config(*device, "COM4", c, kT0);
    const auto& strip = *tree().find_output("strip");
    // The rollback covers segments and LED count, back to none and 20. Nickname and flip come from
    // the same layout entry but do not depend on the controller's answer, so they stay.
    EXPECT_TRUE(strip.segments.empty());
    EXPECT_EQ(strip.leds_count, 20u);
    EXPECT_EQ(strip.nickname, "Kept");
    EXPECT_TRUE(strip.flip_horizontal);
    auto warned = logs.with_message("failed to apply persisted output LED count to controller; rolling back layout");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["output"], "strip");
    EXPECT_EQ(warned[0]["err"], "LED count 25 out of range [1, 20]");

    // a layout the checks refuse is rolled back with its own warning
    controller->refuse_led_count_.clear();
    // The fake no longer refuses counts, so the failure has to come from the layout itself: a
    // matrix segment without a map.
    c.device.layout["strip"] = layout({api::SegmentDefinition{"m", "M", T::Matrix, 3, std::nullopt, std::nullopt, {}}});
    import_device_config(*device, "COM4", c, kT0);
    warned = logs.with_message("skipping invalid persisted layout");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["err"], "Matrix segment requires matrix map");
    EXPECT_EQ(tree().find_output("strip")->leds_count, 20u);

    // a poisoned controller rolls back the same way
    (void)active_controller(*device).controller->with([](Controller&) { throw std::runtime_error("gone"); });
    // Three LEDs instead of 20 force a call to the controller, which the exception above has made
    // unreachable.
    c.device.layout["strip"] = layout({seg("a", 3)});
    import_device_config(*device, "COM4", c, kT0);
    warned = logs.with_message("failed to apply persisted output LED count to controller; rolling back layout");
    // The capture still holds the warning from the first refusal, so the new one is the second
    // record, at index 1.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[1]["err"], "Controller lock poisoned");
}

TEST_F(DeviceConfigTest, EffectsAndUnknownEffects) {
    velkora::test::LogCapture logs;
    api::PersistedDeviceConfig c;
    c.effects.selected = "vanished";
    c.effects.params["vanished"]["x"] = 1;
    c.effects.params["old"]["y"] = 2;
    c.effects.params["wave"]["speed"] = 7;
    c.effects.brightness = 80;
    api::PersistedOutputEffectsConfig strip;
    strip.id = "strip";
    strip.selected = "rainbow";
    strip.screen_index = 3;
    api::PersistedOutputEffectsConfig ghost;
    ghost.id = "ghost";
    ghost.selected = "wave";
    c.effects.outputs = {strip, ghost};
    import_device_config(*device, "COM4", c, kT0);

    const auto& node = tree().node;
    EXPECT_FALSE(node.selection.selected);
    // Of three stored parameter sets only the one for wave survives, since the catalogue knows
    // neither "vanished" nor "old". Its stored 7 wins over the catalogue's 1.0.
    EXPECT_EQ(node.selection.params.size(), 1u);
    EXPECT_EQ(node.selection.params.at("wave"), (nlohmann::json{{"speed", 7}}));
    EXPECT_EQ(node.brightness, 80);
    const auto selection = logs.with_message("persisted effect not found in catalog; clearing selection");
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0]["effect"], "vanished");
    EXPECT_EQ(selection[0]["err"], "Effect 'vanished' not found");
    const auto params = logs.with_message("persisted params reference unknown effect; dropping stored params");
    ASSERT_EQ(params.size(), 1u);  // the selected one's params go without this warning
    EXPECT_EQ(params[0]["effect"], "old");

    const auto& out = tree().find_output("strip")->node;
    // The record gives strip a selection but no parameters or brightness. Parameters are filled
    // from the catalogue, brightness reads 100, and the selection is stamped with the import time.
    EXPECT_EQ(out.selection.selected, "rainbow");
    EXPECT_EQ(out.selection.selected_at, kT0);
    EXPECT_EQ(out.selection.params.at("rainbow"), (nlohmann::json{{"hue", 0.5}}));
    EXPECT_EQ(out.brightness, 100);
    EXPECT_EQ(out.screen_index, 3u);
}

TEST_F(DeviceConfigTest, PowerOffSitsOnTheRenderUnits) {
    api::PersistedDeviceConfig c;
    // Power state belongs to the smallest unit that gets rendered: the segments where an output
    // has them, otherwise the output itself. A device-wide power-off therefore lands on both
    // segments of strip and on fixed, and leaves the strip and device nodes on.
    c.effects.power_off = true;
    c.device.layout["strip"] = layout({seg("a", 8), seg("b", 12)});
    import_device_config(*device, "COM4", c, kT0);
    const auto& strip = *tree().find_output("strip");
    ASSERT_EQ(strip.segments.size(), 2u);
    EXPECT_TRUE(strip.segments[0].node.power.off && strip.segments[1].node.power.off);
    EXPECT_EQ(strip.segments[0].node.power.off_since, kT0);
    EXPECT_FALSE(strip.node.power.off);
    EXPECT_FALSE(tree().node.power.off);
    EXPECT_TRUE(tree().find_output("fixed")->node.power.off);

    // a covered output stored off hands its state to its segments
    api::PersistedDeviceConfig d;
    d.device.layout["strip"] = layout({seg("a", 8), seg("b", 12)});
    api::PersistedOutputEffectsConfig off;
    off.id = "strip";
    off.power_off = true;
    d.effects.outputs = {off};
    for (auto& o : tree().outputs) switch_power(o.node.power, false, kT0);
    import_device_config(*device, "COM4", d, kT0);
    EXPECT_FALSE(tree().find_output("strip")->node.power.off);
    EXPECT_TRUE(tree().find_output("strip")->segments[1].node.power.off);
}

TEST_F(DeviceConfigTest, ExportRules) {
    auto& t = tree();
    t.find_output("matrix")->nickname = "Panel";
    // Written straight into the tree, because import would clear a selection the catalogue does
    // not know.
    t.find_output("fixed")->node.selection.selected = "vanished";
    t.find_output("fixed")->node.selection.params["vanished"] = {{"a", 1}};
    t.find_output("single")->node.selection.selected = "wave";
    t.node.brightness = 100;
    const auto c = export_device_config(*device);

    // A nickname alone earns matrix a layout entry. The other three outputs have no nickname, flip
    // or segments, so they get none.
    EXPECT_EQ(c.device.layout.size(), 1u);
    EXPECT_EQ(c.device.layout.at("matrix").nickname, "Panel");
    ASSERT_EQ(c.effects.outputs.size(), 4u);
    EXPECT_EQ(c.effects.outputs[0].brightness, std::nullopt);  // 100, nothing selected
    EXPECT_EQ(c.effects.outputs[1].selected, std::nullopt);    // unknown: not exported...
    EXPECT_TRUE(c.effects.outputs[1].params.contains("vanished"));  // ...but its params stay
    EXPECT_EQ(c.effects.outputs[2].selected, "wave");
    // The same 100 that was left out for the first output is written here because an effect is
    // selected. The device's own brightness is written even without a selection.
    EXPECT_EQ(c.effects.outputs[2].brightness, 100);
    EXPECT_EQ(c.effects.brightness, 100);
    EXPECT_EQ(alias_ids(c), (std::vector<std::string>{"Acme-Strip-unknown"}));
    EXPECT_EQ(c.device.device_path_history, (std::vector<std::string>{"COM4"}));
    EXPECT_EQ(c.device.last_seen_controller_id, "controller.acme");
    EXPECT_EQ(c.device.preferred_controller_id, std::nullopt);
}

TEST_F(DeviceConfigTest, ExportKeepsWhatTheStoreGathered) {
    DeviceConfigIndex index;
    api::PersistedDeviceConfig held;
    held.device.identity_aliases = {{"Older-Id-x", "Older", "Id", "x"}};
    held.device.device_path_history = {"COM1", "com4"};
    // The entry is filed under the device id, while the export below is asked for "COM4" and has
    // to find the one from the other.
    index.entries["Acme-Strip-unknown"] = {held, "Acme-Strip-unknown", {}, {}};
    auto saved = export_device_config_for_save(table, index, "COM4");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->device_id, "Acme-Strip-unknown");
    // The live device knows nothing of Older-Id-x; it comes from the held record, and a save that
    // dropped it would lose that identity.
    EXPECT_EQ(alias_ids(saved->config), (std::vector<std::string>{"Acme-Strip-unknown", "Older-Id-x"}));
    // COM4 and com4 both stay: letter case separates these paths, unlike the HID ones in the
    // sanitizing test.
    EXPECT_EQ(saved->config.device.device_path_history, (std::vector<std::string>{"COM1", "COM4", "com4"}));
    EXPECT_EQ(saved->config.device.last_seen_device_path, "COM4");
    EXPECT_EQ(export_device_config_for_save(table, index, "COM99").error(), "Device not found");
}

TEST_F(DeviceConfigTest, ExportImportRoundTrip) {
    api::PersistedDeviceConfig c;
    c.device.nickname = "Desk";
    c.device.layout["strip"] = layout({seg("a", 8), seg("b", 12)}, {true, false}, "Left");
    c.effects.selected = "wave";
    c.effects.params["wave"]["speed"] = 4;
    c.effects.screen_region = api::ScreenRegion{api::ScreenRegion::Kind::Top, {}};
    api::PersistedOutputEffectsConfig strip;
    strip.id = "strip";
    strip.brightness = 30;
    strip.selected = "rainbow";
    strip.audio_device_index = 2;
    api::PersistedSegmentEffectsConfig b;
    b.id = "b";
    b.power_off = true;
    strip.segments = {{}, b};
    strip.segments[0].id = "a";
    c.effects.outputs = {strip};
    import_device_config(*device, "COM4", c, kT0);
    const auto first = export_device_config(*device);

    // a second device with the same controller takes the exported record and gives it back unchanged
    DeviceTable other;
    auto twin = std::make_unique<FakeController>();
    twin->port_ = "COM5";
    // The port differs but the path is the same. The path goes into the exported history and is
    // also the key the table uses, so another value would make the two exports differ.
    twin->device_path_ = "COM4";
    twin->outputs_ = controller->outputs_;
    // Matches the 8 + 12 LEDs of the stored segments, so the twin's strip already has the total
    // that the record asks for.
    twin->outputs_[0].leds_count = 20;
    ASSERT_TRUE(attach_controller(other, std::move(twin), ControllerOrigin::native, kT0));
    auto& copy = other.devices.at("COM4");
    import_device_config(copy, "COM4", first, kT0);
    const auto second = export_device_config(copy);
    // Comparing the written JSON covers every field that gets written, but it would also pass if
    // both exports lost the same value. The checks after it therefore hold the first export
    // against what was put in.
    EXPECT_EQ(api::write_persisted_device_config_json(second), api::write_persisted_device_config_json(first));
    EXPECT_EQ(first.device.nickname, "Desk");
    EXPECT_EQ(first.effects.outputs[0].brightness, 30);
    EXPECT_TRUE(first.effects.outputs[0].segments[1].power_off);
}

}  // namespace
}  // namespace velkora::manager
