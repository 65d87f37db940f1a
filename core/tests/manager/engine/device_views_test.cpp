// The device views over the real device manager: the whole DeviceDto of a device with two
// controllers, outputs and segments against a golden file, the name rule, the controller list,
// the single-output case and the scope lookup that linked control uses.

#include "manager/engine/device_views.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scope_rig.hpp"
#include "support/test_paths.hpp"

namespace velkora::manager::engine {
namespace {

using testing::fixed_output;
using testing::linear_output;
using testing::linear_segment;
using testing::ScopeRig;

nlohmann::json fixture(const std::string& name) {
    std::ifstream in(std::string(velkora::test::fixtures_dir()) + "/manager/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Device COM7 reached by its own controller and by one an extension registered, with the
// segmented output "strip" (b1 switched off, b2 running "rainbow" paused at 40 %) and the fixed
// output "fan" that runs its default effect; the device node runs "wave" at 80 %.
void build_golden_device(ScopeRig& rig) {
    auto fan = fixed_output("fan", 8);
    fan.default_effect = "rainbow";
    rig.attach("COM7", {linear_output("strip", 20), fan}, [](testing::FakeController& c) {
        c.device_path_ = "COM7";
        c.serial_ = "S1";
        c.controller_name_ = "Zeta driver";
    });
    rig.attach("ext-1", {linear_output("strip", 20)}, [](testing::FakeController& c) {
        c.device_path_ = "COM7";
        c.controller_id_ = "extension.bridge";
        c.controller_name_ = "Alpha bridge";
    }, ControllerOrigin::extension);
    rig.segment("COM7", "strip", {linear_segment("b1", 10), linear_segment("b2", 10)});
    rig.select("COM7", Scope::device(), "wave");
    rig.select("COM7", Scope::segment("strip", "b2"), "rainbow");
    rig.edit("COM7", [](DeviceEffectConfig& tree) {
        tree.node.brightness = 80;
        auto& strip = *tree.find_output("strip");
        strip.segments[0].node.power.off = true;
        strip.segments[1].node.brightness = 40;
        strip.segments[1].node.selection.paused = true;
        strip.segments[1].node.screen_index = 1;
    });
}

TEST(DeviceViews, GoldenDeviceDto) {
    ScopeRig rig;
    build_golden_device(rig);
    EXPECT_EQ(rig.view_json("COM7"), fixture("device_view_golden.json"));

    // With pause mode off no pause shows, though it stays stored.
    set_pause_mode_enabled(rig.manager(), false);
    const auto b2 = rig.view("COM7").outputs[0].segments[1];
    EXPECT_FALSE(b2.mode.selected_is_paused);
    EXPECT_FALSE(b2.mode.effective_is_paused);
}

TEST(DeviceViews, NameRuleAndControllerChoice) {
    struct Case {
        std::string model, description;
        std::optional<std::string> nickname;
        std::string name;
    };
    const Case cases[] = {
        {"Strip", "A fake", std::nullopt, "Strip"},
        {"Strip", "A fake", "Desk", "Desk"},
        {"", "A fake", std::nullopt, "A fake"},
        {"", "", std::nullopt, "Acme-unknown-COM1"},
    };
    for (const auto& c : cases) {
        ScopeRig rig;
        rig.attach("COM1", {linear_output("strip", 3)}, [&](testing::FakeController& f) {
            f.model_ = c.model;
            f.description_ = c.description;
        });
        rig.edit("COM1", [&](DeviceEffectConfig& tree) { tree.nickname = c.nickname; });
        EXPECT_EQ(rig.view_json("COM1")["name"], c.name) << c.model << "/" << c.description;
    }

    // Names sort by their bytes, a name before the longer names it begins; the active one is
    // marked and "manual" shows once a controller is pinned, even the one in use.
    ScopeRig rig;
    for (auto [port, name] : {std::pair{"p1", "Zeta"}, {"p2", "Alpha"}, {"p3", "Alpha 2"}})
        rig.attach(port, {linear_output("strip", 3)}, [&, name = name](testing::FakeController& c) {
            c.device_path_ = "p1";
            c.controller_id_ = std::string("controller.") + name;
            c.controller_name_ = name;
        });
    auto view = rig.view_json("p1");
    EXPECT_EQ(view["controller_selection_mode"], "auto");
    std::vector<std::string> names;
    for (const auto& c : view["available_controllers"]) names.push_back(c["name"]["raw"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha 2", "Zeta"}));
    EXPECT_EQ(view["active_controller_id"], "controller.Zeta");
    {
        std::lock_guard lock(rig.manager().table.mutex);
        rig.manager().table.devices.at("p1").preferred_controller_id = "controller.Zeta";
    }
    EXPECT_EQ(rig.view_json("p1")["controller_selection_mode"], "manual");
}

TEST(DeviceViews, ControllerNamesAreTranslatedThroughTheResolver) {
    testing::TestManager t([](DeviceManagerServices& s) {
        s.controller_names = [](std::string_view id, std::string_view name) {
            return api::LocalizedText{std::string(name), {{"de", std::string(id) + " (de)"}}};
        };
    });
    auto c = std::make_unique<testing::FakeController>();
    ASSERT_TRUE(attach_controller(t.manager->table, std::move(c), ControllerOrigin::native));
    const auto name = get_device(*t.manager, "COM1")->available_controllers.at(0).name;
    EXPECT_EQ(name.raw, "Acme Controller");
    EXPECT_EQ(name.by_locale.at("de"), "controller.acme (de)");
}

TEST(DeviceViews, OneOutputShowsAtTheDeviceAndUnknownPortsAreNotFound) {
    ScopeRig rig;
    EXPECT_TRUE(engine::get_devices(rig.manager()).empty());
    EXPECT_EQ(get_device(rig.manager(), "COM1").error(), "Device not found");

    rig.attach("COM1", {linear_output("only", 3)});
    rig.select("COM1", Scope::output("only"), "wave");
    rig.edit("COM1", [](DeviceEffectConfig& tree) {
        tree.outputs[0].node.brightness = 30;
        tree.outputs[0].node.power.off = true;
    });
    const auto view = rig.view("COM1");
    EXPECT_EQ(view.brightness, view.outputs[0].brightness);
    EXPECT_EQ(view.mode, view.outputs[0].mode);
    EXPECT_EQ(view.power, view.outputs[0].power);
    EXPECT_EQ(view.brightness.value, 30);
    EXPECT_EQ(view.mode.effective_from, (api::ScopeDto{"COM1", "only", std::nullopt}));
    EXPECT_EQ(get_device(rig.manager(), "com1").error(), "Device not found") << "ports match exactly";
}

TEST(DeviceViews, FindScopeViewTakesTheIdsAsGiven) {
    ScopeRig rig;
    build_golden_device(rig);
    const auto device = rig.view("COM7");
    const std::optional<std::string> none;
    auto id = [](const char* text) { return std::optional<std::string>(text); };
    EXPECT_EQ(find_scope_view(device, none, none)->effective_brightness, 80);
    EXPECT_EQ(find_scope_view(device, id("strip"), id("b2"))->mode.effective_effect_id, "rainbow");
    EXPECT_EQ(find_scope_view(device, id("strip"), id("b2"))->effective_brightness, 40);
    EXPECT_EQ(find_scope_view(device, id("fan"), none)->mode.effective_effect_id, "rainbow");
    EXPECT_FALSE(find_scope_view(device, none, id("b2")));
    EXPECT_FALSE(find_scope_view(device, id("ghost"), none));
    EXPECT_FALSE(find_scope_view(device, id("strip"), id("B2")));
}

}  // namespace
}  // namespace velkora::manager::engine
