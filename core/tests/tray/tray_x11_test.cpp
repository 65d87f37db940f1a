// Global shortcuts through the running loop on a private X server: a key press made with xdotool
// reaches the runtime command queue, and a combination that another X client holds is refused
// with the previous hot keys put back.

#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_tray_icon.hpp"
#include "support/desktop_session.hpp"
#include "tray/tray_loop.hpp"

namespace velkora::tray {
namespace {

using api::RuntimeCommand;
using namespace std::chrono_literals;

// Keeps the order of the list and gives each listed action an accelerator; an action is left
// unbound by not listing it.
api::ShortcutConfigDto bindings(std::vector<std::pair<api::ShortcutAction, std::string>> list) {
    api::ShortcutConfigDto config;
    for (auto& [action, accelerator] : list) {
        api::ShortcutBindingDto b;
        b.action = action;
        b.accelerator = accelerator;
        config.bindings.push_back(b);
    }
    return config;
}

// Runs the tray loop on its own thread against a private X server, with real hot keys but a fake
// icon. Tests talk to it from the test thread through shortcuts_.state and read what it sends from
// commands_.
class TrayHotKeysOnX11 : public ::testing::Test {
protected:
    // Delegates so that sender and receiver come from one unbounded() call and belong to the same
    // channel.
    TrayHotKeysOnX11() : TrayHotKeysOnX11(util::unbounded<RuntimeCommand>()) {}
    explicit TrayHotKeysOnX11(std::pair<api::RuntimeCommandSender, api::RuntimeCommandReceiver> commands)
        : command_sender_(std::move(commands.first)), commands_(std::move(commands.second)) {}

    void SetUp() override {
        if (display_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
        // DISPLAY has to be set before the facility is made and the loop thread starts, so that
        // the hot keys go to the private server.
        env_.emplace("DISPLAY", display_.name());
        TrayFacility facility = default_tray_facility();
        // Only the icon is replaced, so no notification area is needed; the lambda holds its own
        // reference to the host.
        facility.create_icon = [host = host_](platform::TrayIconOptions options, platform::TrayIconHandlers handlers) {
            return platform::create_fake_tray_icon(host, std::move(options), std::move(handlers));
        };
        auto [exit_sender, exit_receiver] = util::unbounded<int>();
        exit_sender_.emplace(std::move(exit_sender));
        // Both captures are moved on into the loop, which is why the lambda is mutable. result_ is
        // written on this thread, so it may be read only after the join.
        loop_ = std::thread([this, facility = std::move(facility), exit_receiver = std::move(exit_receiver)]() mutable {
            result_ = run_tray_event_loop(command_sender_, std::move(exit_receiver), shortcuts_.state,
                                          std::move(shortcuts_.updates), std::move(facility));
        });
    }

    void TearDown() override {
        // gtest calls TearDown even when SetUp skipped, and then no thread was started.
        if (!loop_.joinable()) return;
        (void)exit_sender_->send(0);
        loop_.join();
        EXPECT_EQ(result_.value_or(-1), 0);
    }

    void press(const std::string& keys) {
        ASSERT_EQ(testing::run_program({"xdotool", "key", keys}, {{"DISPLAY", display_.name()}}), 0) << keys;
    }

    // Gives nullopt when nothing arrives within 10 seconds, so a lost key press fails the
    // comparison instead of hanging the test.
    std::optional<RuntimeCommand> next_command() {
        auto c = commands_.receive_for(10s);
        if (!c) return std::nullopt;
        return *c;
    }

    // Members are destroyed in reverse order, so env_ restores DISPLAY before the private server
    // goes away.
    testing::PrivateDisplay display_;
    std::optional<testing::ScopedEnv> env_;
    std::shared_ptr<platform::FakeTrayHost> host_ = std::make_shared<platform::FakeTrayHost>();
    api::RuntimeCommandSender command_sender_;
    api::RuntimeCommandReceiver commands_;
    shortcut::NewShortcutState shortcuts_ = shortcut::new_shortcut_state();
    std::optional<util::Sender<int>> exit_sender_;
    std::thread loop_;
    // Starts as an error, so value_or(-1) gives -1 and TearDown's check fails unless the loop
    // really returned 0.
    std::expected<int, std::string> result_ = std::unexpected(std::string("loop did not end"));
};

TEST_F(TrayHotKeysOnX11, PressOfABoundCombinationSendsItsCommandOnce) {
    // The call returns the loop's answer, so the combinations are already grabbed when the first
    // key is pressed.
    auto applied = shortcut::queue_shortcut_update(
        *shortcuts_.state, bindings({{api::ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"},
                                     {api::ShortcutAction::IncreaseAllBrightness, "Ctrl+Alt+U"}}));
    ASSERT_TRUE(applied) << applied.error();

    press("ctrl+alt+l");
    EXPECT_EQ(next_command(), RuntimeCommand::toggle_all_lights);
    // X delivers in order: once the next combination's command is there, a second one for the
    // first press would have come before it.
    press("ctrl+alt+u");
    EXPECT_EQ(next_command(), RuntimeCommand::increase_all_brightness);
    EXPECT_EQ(commands_.try_receive().error(), util::RecvError::empty);
}

TEST_F(TrayHotKeysOnX11, CombinationHeldByAnotherClientIsRefusedAndThePreviousKeysStay) {
    auto before = bindings({{api::ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"}});
    ASSERT_TRUE(shortcut::queue_shortcut_update(*shortcuts_.state, before));

    // A helper client of its own grabs the combination first.
    auto helper = platform::create_x11_hotkey_manager();
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE((*helper)->register_hotkey(*platform::parse_hotkey("Ctrl+Alt+K")));

    // Ctrl+Alt+J is free and Ctrl+Alt+K is taken, so the update fails as a whole although one of
    // its bindings could be registered.
    auto refused = shortcut::queue_shortcut_update(
        *shortcuts_.state, bindings({{api::ShortcutAction::TurnAllLightsOn, "Ctrl+Alt+J"},
                                     {api::ShortcutAction::ToggleAllLights, "Ctrl+Alt+K"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to register global shortcuts: Control+Alt+K is already taken by another program");
    // The current config lists unbound actions too, in a fixed order: toggle is at index 2
    // although it was the only binding given, and turning on, at index 0, has no accelerator. The
    // stored text keeps the spelling Ctrl, while the error above writes Control.
    EXPECT_EQ(shortcut::current_shortcut_config(*shortcuts_.state).bindings[2].accelerator, "Ctrl+Alt+L");
    EXPECT_FALSE(shortcut::current_shortcut_config(*shortcuts_.state).bindings[0].accelerator);

    // Ctrl+Alt+J was rolled back, Ctrl+Alt+L is back in force.
    press("ctrl+alt+j");
    // Pressed second on purpose: had Ctrl+Alt+J still been grabbed, its turn-on command would be
    // first in the queue and the next check would fail.
    press("ctrl+alt+l");
    EXPECT_EQ(next_command(), RuntimeCommand::toggle_all_lights);
    EXPECT_EQ(commands_.try_receive().error(), util::RecvError::empty);
}

TEST(TrayWithoutDisplay, EveryShortcutUpdateIsAnsweredUnavailable) {
    // Removed before the loop starts, so the loop finds no X server for its hot keys but still
    // runs with the fake icon.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    TrayFacility facility = default_tray_facility();
    auto host = std::make_shared<platform::FakeTrayHost>();
    facility.create_icon = [host](platform::TrayIconOptions options, platform::TrayIconHandlers handlers) {
        return platform::create_fake_tray_icon(host, std::move(options), std::move(handlers));
    };
    auto [command_sender, commands] = util::unbounded<RuntimeCommand>();
    auto shortcuts = shortcut::new_shortcut_state();
    auto [exit_sender, exit_receiver] = util::unbounded<int>();
    std::expected<int, std::string> result;
    // The loop takes over shortcuts.updates while this thread keeps using shortcuts.state; the
    // other locals are captured by reference and must outlive the join.
    std::thread loop([&, exit_receiver = std::move(exit_receiver)]() mutable {
        result = run_tray_event_loop(command_sender, std::move(exit_receiver), shortcuts.state,
                                     std::move(shortcuts.updates), std::move(facility));
    });
    // Having no hot keys must not leave the caller waiting: the loop still takes the update and
    // answers it with an error.
    auto refused = shortcut::queue_shortcut_update(
        *shortcuts.state, bindings({{api::ShortcutAction::ToggleAllLights, "Ctrl+Alt+L"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Global shortcuts are unavailable in the tray runtime");
    ASSERT_TRUE(exit_sender.send(0));
    loop.join();
    // Missing hot keys do not count as a failure of the loop, which still returns the exit code it
    // was sent.
    EXPECT_EQ(result.value_or(-1), 0);
}

}  // namespace
}  // namespace velkora::tray
