/*
 * Checks how a shortcut config becomes registered hot keys and how a key press becomes a runtime
 * command, with a fake window system in place of the real one. The fixture wires one runtime to a
 * fake system and an id-to-action map that the test also holds, so three views can be compared
 * after an apply: what the system holds, what the runtime lists and what the map resolves. The
 * later tests make the fake refuse a release or a registration and expect the three views to stay
 * equal. Error texts are compared in full, so a change of wording in the shortcut code breaks
 * tests here.
 */
#include "shortcut/hotkeys.hpp"

#include <gtest/gtest.h>

#include "platform/fake_hotkeys.hpp"

namespace velkora::shortcut {
namespace {

using api::ShortcutAction;
using platform::FakeHotKeySystem;
using platform::HotKeyState;
using api::RuntimeCommand;

// Keeps the given order and repeats, so a test can pass bindings out of action order or two that
// clash. The list is taken by value, which lets the loop move the texts out of it.
api::ShortcutConfigDto config_of(std::vector<std::pair<ShortcutAction, std::optional<std::string>>> bindings) {
    api::ShortcutConfigDto config;
    for (auto& [action, accelerator] : bindings) {
        api::ShortcutBindingDto b;
        b.action = action;
        b.accelerator = std::move(accelerator);
        config.bindings.push_back(std::move(b));
    }
    return config;
}

// Dereferences the parse result unchecked, so the text must be a valid accelerator. The id belongs
// to the parsed key and not to its spelling, which is why tests may look up "ctrl+up" after
// binding " Ctrl+Up ".
std::uint32_t id_of(std::string_view accelerator) { return platform::parse_hotkey(accelerator)->id(); }

class Hotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory shares `system_` with the manager, so the test can still inspect the fake
        // and make it fail after the manager has moved into the runtime.
        auto runtime = init_hotkey_manager(actions_, [this]() -> std::expected<std::unique_ptr<platform::HotKeyManager>, std::string> {
            return std::make_unique<platform::FakeHotKeyManager>(system_);
        });
        // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
        // `runtime_` unchecked.
        ASSERT_TRUE(runtime);
        runtime_.emplace(std::move(*runtime));
    }

    // The texts of what the fake window system holds, in registration order.
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (const auto& key : system_->registered) out.push_back(platform::hotkey_text(key));
        return out;
    }
    // The runtime's own record of its keys. Comparing it with held() shows whether the record
    // still matches the window system after a success or a rollback.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& h : runtime_->registered) out.push_back(platform::hotkey_text(h.key));
        return out;
    }

    std::shared_ptr<FakeHotKeySystem> system_ = std::make_shared<FakeHotKeySystem>();
    // The same map object goes to init_hotkey_manager(), so lookups here see what an apply wrote
    // into it.
    std::shared_ptr<HotkeyActionMap> actions_ = std::make_shared<HotkeyActionMap>();
    std::optional<HotkeyRuntime> runtime_;
};

TEST_F(Hotkeys, RegistersInActionOrderAndMapsIdsToActions) {
    // The bindings come in reverse action order on purpose, one text has blanks around it and one
    // is all blanks. Three bindings go in and two keys come out, since a blank text means no hot
    // key and not a parse error.
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::DecreaseAllBrightness, "Ctrl+Down"},
                                                             {ShortcutAction::TurnAllLightsOn, " Ctrl+Up "},
                                                             {ShortcutAction::ToggleAllLights, "  "}})));
    // TurnAllLightsOn precedes DecreaseAllBrightness in action order, so Up is registered first
    // although Down was given first. The texts come back in the normalized spelling, with
    // "Control" for "Ctrl".
    EXPECT_EQ(held(), (std::vector<std::string>{"Control+Up", "Control+Down"}));
    EXPECT_EQ(listed(), held());
    EXPECT_EQ(actions_->size(), 2u);
    EXPECT_EQ(actions_->find(id_of("ctrl+up")), ShortcutAction::TurnAllLightsOn);
    EXPECT_EQ(actions_->find(id_of("control+down")), ShortcutAction::DecreaseAllBrightness);
}

TEST_F(Hotkeys, PressSendsTheActionsCommandOncePerPress) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"},
                                                             {ShortcutAction::IncreaseAllBrightness, "Ctrl+Alt+U"}})));
    auto [sender, commands] = util::unbounded<RuntimeCommand>();
    // Five events give three commands: the press of L toggles, its release sends nothing, X has no
    // action in the map and is ignored, U increases the brightness, and the second press of L
    // toggles again.
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+L"), HotKeyState::pressed);
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+L"), HotKeyState::released);
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+X"), HotKeyState::pressed);
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+U"), HotKeyState::pressed);
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+L"), HotKeyState::pressed);
    std::vector<RuntimeCommand> got;
    while (auto c = commands.try_receive()) got.push_back(*c);
    EXPECT_EQ(got, (std::vector{RuntimeCommand::toggle_all_lights, RuntimeCommand::increase_all_brightness,
                                RuntimeCommand::toggle_all_lights}));

    // A closed queue is not an error for the window system.
    { auto gone = std::move(commands); }
    // Nothing can be received any more, so there is no value to compare: the test passes when the
    // call returns normally.
    on_global_hotkey(*actions_, sender, id_of("Ctrl+Alt+L"), HotKeyState::pressed);
}

TEST_F(Hotkeys, BadTextsAndConflictsLeaveTheCurrentHotKeysInForce) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F1"}})));
    // Forgets the calls made while F1 was registered, so the check for an empty list below covers
    // just the failing applies.
    system_->calls.clear();
    // Conflicts are found on the parsed key: "Ctrl+Shift+A" and "shift+control+a" differ as text
    // but are one hot key. The message quotes the later text, trimmed, and names the action that
    // had the key first. In the third case F2 is valid and comes before the bad "Ctrl+Q1", and
    // still must not be registered.
    const std::pair<api::ShortcutConfigDto, std::string> cases[] = {
        {config_of({{ShortcutAction::TurnAllLightsOn, "Ctrl+Shift+A"}, {ShortcutAction::ToggleAllLights, "shift+control+a"}}),
         "Shortcut 'shift+control+a' conflicts with 'turn_all_lights_on'"},
        {config_of({{ShortcutAction::TurnAllLightsOff, " CmdOrCtrl+KeyB "}, {ShortcutAction::DecreaseAllBrightness, "control+b"}}),
         "Shortcut 'control+b' conflicts with 'turn_all_lights_off'"},
        {config_of({{ShortcutAction::TurnAllLightsOn, "F2"}, {ShortcutAction::ToggleAllLights, "Ctrl+Q1"}}),
         "Invalid shortcut for 'toggle_all_lights': unknown key \"Q1\""},
        {config_of({{ShortcutAction::IncreaseAllBrightness, "Ctrl++"}}),
         "Invalid shortcut for 'increase_all_brightness': empty key name in accelerator \"Ctrl++\""},
    };
    for (const auto& [config, error] : cases) {
        auto result = apply_global_shortcuts(*runtime_, config);
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
    }
    // No call at all reached the window system, so the whole config is checked before the first
    // key is released. Releasing first would leave the user without F1 after a typing error.
    EXPECT_TRUE(system_->calls.empty());
    EXPECT_EQ(held(), std::vector<std::string>{"F1"});
    EXPECT_EQ(actions_->find(id_of("F1")), ShortcutAction::TurnAllLightsOn);
}

TEST_F(Hotkeys, EmptyConfigReleasesEverything) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F1"},
                                                             {ShortcutAction::TurnAllLightsOff, "F2"}})));
    // A config without bindings is a valid request to hold no keys, not a request to leave things
    // as they are.
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({})));
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(actions_->size(), 0u);
}

TEST_F(Hotkeys, RefusedUnregisterKeepsTheSet) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F1"}})));
    system_->fail_unregister = true;
    // The old key has to go before the new one is registered. As F1 cannot be released, the apply
    // stops there: F3 is not registered, and list and map still describe F1.
    auto result = apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F3"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to unregister existing global shortcuts: F1 cannot be released");
    EXPECT_EQ(held(), std::vector<std::string>{"F1"});
    EXPECT_EQ(listed(), held());
    EXPECT_EQ(actions_->find(id_of("F1")), ShortcutAction::TurnAllLightsOn);
}

TEST_F(Hotkeys, RefusedRegistrationRestoresThePreviousSet) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F1"},
                                                             {ShortcutAction::TurnAllLightsOff, "F2"}})));
    // In action order Ctrl+F3 is registered first, then Ctrl+F4 is refused. By then F1 and F2 have
    // been released, so the rollback must both give up Ctrl+F3 and register the old pair again.
    system_->refused = {id_of("Ctrl+F4")};
    auto result = apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "Ctrl+F3"},
                                                               {ShortcutAction::ToggleAllLights, "Ctrl+F4"},
                                                               {ShortcutAction::DecreaseAllBrightness, "Ctrl+F5"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to register global shortcuts: Control+F4 is already taken by another program");
    EXPECT_EQ(held(), (std::vector<std::string>{"F1", "F2"}));
    EXPECT_EQ(listed(), held());
    EXPECT_EQ(actions_->size(), 2u);
    EXPECT_EQ(actions_->find(id_of("F2")), ShortcutAction::TurnAllLightsOff);
    // The map must not keep an entry for a key that was held for a moment during the failed apply.
    EXPECT_FALSE(actions_->find(id_of("Ctrl+F3")));
}

TEST_F(Hotkeys, RefusedFirstRegistrationLeavesNothing) {
    // With no earlier set to go back to, the rollback just releases Ctrl+F3, and the error carries
    // no "restore failed" part.
    system_->refused = {id_of("Ctrl+F4")};
    auto result = apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "Ctrl+F3"},
                                                               {ShortcutAction::ToggleAllLights, "Ctrl+F4"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to register global shortcuts: Control+F4 is already taken by another program");
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(actions_->size(), 0u);
}

TEST_F(Hotkeys, FailedRestoreKeepsListAndMapEqualToWhatIsRegistered) {
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "F1"},
                                                             {ShortcutAction::TurnAllLightsOff, "F2"},
                                                             {ShortcutAction::ToggleAllLights, "F3"}})));
    // Another program takes F2 while it is free, and holds the new key too.
    system_->refused = {id_of("F2"), id_of("Ctrl+F9")};
    // F1, F2 and F3 are released, Ctrl+F9 is refused, and the restore gets F1 back but not F2. F3
    // is back as well, so one refused key does not end the restore. The error joins both failures,
    // the new key's first.
    auto result = apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOn, "Ctrl+F9"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to register global shortcuts: Control+F9 is already taken by another program; restore failed: "
              "Failed to restore previous global shortcuts: F2 is already taken by another program");
    EXPECT_EQ(held(), (std::vector<std::string>{"F1", "F3"}));
    EXPECT_EQ(listed(), held());
    EXPECT_EQ(actions_->size(), 2u);
    EXPECT_EQ(actions_->find(id_of("F1")), ShortcutAction::TurnAllLightsOn);
    EXPECT_EQ(actions_->find(id_of("F3")), ShortcutAction::ToggleAllLights);
    EXPECT_FALSE(actions_->find(id_of("F2")));

    // The next apply starts from what is really registered.
    system_->refused.clear();
    // F1 and F3 must be released here although the last apply failed. That works because the
    // runtime's list was cut down to those two; a list that still named F2 would not match the
    // system.
    ASSERT_TRUE(apply_global_shortcuts(*runtime_, config_of({{ShortcutAction::TurnAllLightsOff, "F2"}})));
    EXPECT_EQ(held(), std::vector<std::string>{"F2"});
}

TEST(HotkeyManagerStart, ReportsTheFacilitysError) {
    // Uses no fixture, because the fixture needs a manager that starts and here the factory itself
    // fails. Its text must come through behind the prefix.
    auto runtime = init_hotkey_manager(std::make_shared<HotkeyActionMap>(),
                                       []() -> std::expected<std::unique_ptr<platform::HotKeyManager>, std::string> {
                                           return std::unexpected(std::string("no X display (DISPLAY is not set)"));
                                       });
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error(), "Failed to initialize global hotkey manager: no X display (DISPLAY is not set)");
}

}  // namespace
}  // namespace velkora::shortcut
