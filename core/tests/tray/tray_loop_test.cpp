/*
 * Tests the tray loop's event handling with a fake icon and fake hot keys. Most tests run no loop:
 * start builds the state and hands over the start event, the fakes post events to the queue,
 * deliver passes these to handle_tray_event, and sent collects the commands that come out. The
 * last two tests run the real loop on a thread and talk to it through its queues. Failures of the
 * icon or the hot keys are set on the fixture before the start, since that is when the loop asks
 * for both.
 */
#include "tray/tray_loop.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "platform/fake_hotkeys.hpp"
#include "platform/fake_tray_icon.hpp"

namespace velkora::tray {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;
using api::RuntimeCommand;

// A configuration with a single binding, for toggling all lights. The accelerator is passed on as
// it is, blanks included, so that tests can see it being tidied up.
api::ShortcutConfigDto toggle_on(std::string accelerator) {
    api::ShortcutConfigDto config;
    api::ShortcutBindingDto binding;
    binding.action = api::ShortcutAction::ToggleAllLights;
    binding.accelerator = std::move(accelerator);
    config.bindings.push_back(binding);
    return config;
}

// The log facility writing into a folder of its own, for the records of one test.
class CapturedLog {
public:
    CapturedLog() {
        std::random_device rd;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = std::filesystem::temp_directory_path() / ("velkora-tray-log-" + std::to_string(rd()));
        logging::LogConfig config;
        config.log_dir = dir_;
        config.console = false;
        EXPECT_TRUE(logging::init_logging(config));
    }
    // Logging is shut down before its folder is removed, and the next test starts with none set
    // up. Removing with an error code keeps the destructor from throwing.
    ~CapturedLog() {
        logging::reset_logging_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The lines of core.log: time, level, target and message.
    std::string text() const { return read(dir_ / "core.log"); }

    // The JSON texts of the records, from all.log (base64, each followed by ",").
    std::string records() const {
        // The comma is not in the base64 alphabet, so it can only be the mark between records.
        // Text behind the last comma is left out, as that record is not complete.
        std::string out;
        std::string all = read(dir_ / "all.log");
        std::size_t start = 0;
        for (std::size_t comma; (comma = all.find(',', start)) != std::string::npos; start = comma + 1)
            out += decode_base64(std::string_view(all).substr(start, comma - start)) + "\n";
        return out;
    }

private:
    // A file that cannot be opened gives an empty string, so the search in the calling test fails
    // and prints nothing but the missing text.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Collects six bits for each character and gives out a byte whenever eight are there. For
    // "TQ==": T is 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with 12 bits counted; 1232 >> 4
    // is 77, the letter M. The padding is skipped and the four bits left over are dropped.
    static std::string decode_base64(std::string_view text) {
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (char c : text) {
            auto value = alphabet.find(c);
            if (value == std::string_view::npos) continue;  // padding
            bits = (bits << 6) | static_cast<unsigned>(value);
            count += 6;
            if (count >= 8) {
                count -= 8;
                // The bits already given out are not cleared; the mask cuts them off here, and
                // further shifts push them out of the unsigned value.
                out += static_cast<char>((bits >> count) & 0xff);
            }
        }
        return out;
    }

public:

private:
    std::filesystem::path dir_;
};

// Holds what the loop normally gets from outside, so that a test can change it before the start
// and look at it afterwards. In most tests everything runs on the test's own thread.
class TrayLoop : public ::testing::Test {
protected:
    // Both ends must come from the same queue, so one is made here and handed to the second
    // constructor, which splits it between two members.
    TrayLoop() : TrayLoop(util::unbounded<RuntimeCommand>()) {}
    explicit TrayLoop(std::pair<api::RuntimeCommandSender, api::RuntimeCommandReceiver> commands)
        : command_sender_(std::move(commands.first)), command_receiver_(std::move(commands.second)) {}

    TrayFacility facility() {
        TrayFacility f;
        f.create_icon = [host = host_](platform::TrayIconOptions options, platform::TrayIconHandlers handlers) {
            return platform::create_fake_tray_icon(host, std::move(options), std::move(handlers));
        };
        // This and the language are read from the fixture when the loop asks, not when the
        // facility is made, so a test only has to set the members before the start. The fixture
        // must outlive the facility.
        f.create_hotkey_manager = [this]() -> std::expected<std::unique_ptr<platform::HotKeyManager>, std::string> {
            if (hotkeys_error_) return std::unexpected(*hotkeys_error_);
            return std::make_unique<platform::FakeHotKeyManager>(keys_);
        };
        f.preferred_ui_language = [this] { return language_; };
        return f;
    }

    // Runs the loop's start as the loop would.
    ControlFlow start() {
        // Shared by the handler and the loop state: applying shortcuts fills the map, and the
        // handler looks up in it what a reported id stands for. With two separate maps a key press
        // would find no action.
        auto actions = std::make_shared<shortcut::HotkeyActionMap>();
        platform::HotKeyHandler on_hotkey = [actions, sender = command_sender_](std::uint32_t id,
                                                                               platform::HotKeyState s) mutable {
            shortcut::on_global_hotkey(*actions, sender, id, s);
        };
        state_.emplace(TrayLoopState{facility(), queue_.proxy(), std::nullopt, std::nullopt, actions, shortcuts_.state,
                                     command_sender_, std::move(on_hotkey)});
        ControlFlow flow;
        handle_tray_event(LoopStarted{}, *state_, flow);
        return flow;
    }

    // Hands every posted event to the handler, as the loop does; stops at an exit.
    ControlFlow deliver() {
        // Takes the events that have been posted up to now and does not wait for more. What
        // follows an exit is dropped, as it would be in an ended loop.
        ControlFlow flow;
        for (TrayUserEvent& event : queue_.take()) {
            handle_tray_event(std::move(event), *state_, flow);
            if (flow.exit) break;
        }
        return flow;
    }

    ControlFlow handle(TrayUserEvent event) {
        ControlFlow flow;
        handle_tray_event(std::move(event), *state_, flow);
        return flow;
    }

    // Empties the queue without waiting, so each call gives only the commands since the last one.
    // It must not be called after a test has dropped the receiver.
    std::vector<RuntimeCommand> sent() {
        std::vector<RuntimeCommand> out;
        while (auto c = command_receiver_->try_receive()) out.push_back(*c);
        return out;
    }

    // The hot keys registered at this moment, in the normal spelling: "Ctrl+Alt+L" shows up as
    // "Control+Alt+L".
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (const auto& key : keys_->registered) out.push_back(platform::hotkey_text(key));
        return out;
    }

    std::shared_ptr<platform::FakeTrayHost> host_ = std::make_shared<platform::FakeTrayHost>();
    std::shared_ptr<platform::FakeHotKeySystem> keys_ = std::make_shared<platform::FakeHotKeySystem>();
    std::optional<std::string> hotkeys_error_;
    std::string language_ = "en-US";
    api::RuntimeCommandSender command_sender_;
    // Optional so that a test can drop it: that closes the command queue, which is how the loop
    // finds out that the runtime is gone.
    std::optional<api::RuntimeCommandReceiver> command_receiver_;
    shortcut::NewShortcutState shortcuts_ = shortcut::new_shortcut_state();
    TrayEventQueue queue_ = *TrayEventQueue::create();
    // Declared last and so destroyed first, while the queue and the fakes that it refers to still
    // exist.
    std::optional<TrayLoopState> state_;
};

TEST_F(TrayLoop, StartShowsTheMenuInTheUsersLanguageAndRegistersTheStoredBindings) {
    // A regional variant with an underscore, which has to lead to the French labels. The blanks
    // around the accelerator below must not matter either.
    language_ = "fr_CA";
    shortcut::store_shortcut_config(*shortcuts_.state, toggle_on(" Ctrl+Alt+L "));
    EXPECT_FALSE(start().exit);

    ASSERT_TRUE(host_->shown);
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : host_->shown->menu) items.emplace_back(item.id, item.label);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"open-ui", "Ouvrir l'interface"},
                         {"all-lights-on", "Allumer toutes les lumières"},
                         {"all-lights-off", "Éteindre toutes les lumières"},
                         {"quit", "Quitter"}}));
    EXPECT_EQ(host_->shown->tooltip, "Velkora");
    EXPECT_EQ(host_->shown->image.width, 32u);
    EXPECT_EQ(host_->shown->image.height, 32u);

    EXPECT_EQ(held(), std::vector<std::string>{"Control+Alt+L"});
    // The id follows from the key combination itself, so parsing the same text again gives the id
    // that the loop registered.
    std::uint32_t id = platform::parse_hotkey("Ctrl+Alt+L")->id();
    // A press and its release are reported, but only one command may come out; otherwise each use
    // of the key would toggle the lights twice.
    keys_->report(id, platform::HotKeyState::pressed);
    keys_->report(id, platform::HotKeyState::released);
    EXPECT_EQ(sent(), std::vector{RuntimeCommand::toggle_all_lights});
}

TEST_F(TrayLoop, OnlyTheReleaseOfALeftClickOpensTheInterface) {
    start();
    using Kind = TrayIconEvent::Kind;
    // The first five events each differ from the last one in a single point: the button's state,
    // the button, or the kind of event. Only the last may send a command.
    host_->icon_event({Kind::click, MouseButton::left, ButtonState::down});
    host_->icon_event({Kind::click, MouseButton::right, ButtonState::up});
    host_->icon_event({Kind::click, MouseButton::middle, ButtonState::up});
    host_->icon_event({Kind::double_click, MouseButton::left, ButtonState::up});
    host_->icon_event({Kind::enter, MouseButton::left, ButtonState::up});
    host_->icon_event({Kind::click, MouseButton::left, ButtonState::up});
    EXPECT_FALSE(deliver().exit);
    EXPECT_EQ(sent(), std::vector{RuntimeCommand::open_ui});
}

TEST_F(TrayLoop, MenuItemsSendTheirCommandsAndQuitWaitsForTheRuntime) {
    start();
    // The unknown id in the middle must be passed over without stopping the items behind it.
    for (std::string_view id : {"open-ui", "all-lights-on", "all-lights-off", "no-such-item", "quit"}) host_->click_menu(id);
    EXPECT_FALSE(deliver().exit);
    EXPECT_EQ(sent(), (std::vector{RuntimeCommand::open_ui, RuntimeCommand::turn_all_lights_on,
                                   RuntimeCommand::turn_all_lights_off, RuntimeCommand::shutdown}));
    // Choosing to quit only asks the runtime to shut down. The loop ends when the runtime reports
    // that it has stopped, so hot keys and icon stay until then.
    ControlFlow stopped = handle(RuntimeStopped{});
    EXPECT_TRUE(stopped.exit);
    EXPECT_EQ(stopped.exit_code, 0);
}

TEST_F(TrayLoop, WithTheRuntimeGoneOnlyQuitEndsTheLoop) {
    start();
    // Closes the command queue, so from here on every send fails. For the ordinary items that is
    // no reason to end the loop.
    command_receiver_.reset();
    for (std::string_view id : {"open-ui", "all-lights-on", "all-lights-off"}) {
        host_->click_menu(id);
        EXPECT_FALSE(deliver().exit) << id;
    }
    host_->icon_event({TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up});
    EXPECT_FALSE(deliver().exit);
    // With no runtime left to shut down, no stop message would ever follow, so quitting has to end
    // the loop itself, with code 0.
    host_->click_menu("quit");
    ControlFlow flow = deliver();
    EXPECT_TRUE(flow.exit);
    EXPECT_EQ(flow.exit_code, 0);
}

TEST_F(TrayLoop, IconFailuresAreNamedByWhatFailed) {
    // build_tray is called directly here, without the loop state, so a queue of its own is enough.
    auto queue = *TrayEventQueue::create();
    const std::pair<platform::TrayErrorKind, std::string_view> cases[] = {
        {platform::TrayErrorKind::menu, "Failed to build tray menu: bad"},
        {platform::TrayErrorKind::image, "Failed to build tray icon: bad"},
        {platform::TrayErrorKind::icon, "Failed to create tray icon: bad"},
    };
    for (auto [kind, text] : cases) {
        // The detail is the same in all cases, so the differing beginnings can come only from the
        // kind of error.
        host_->refuse = platform::TrayError{kind, "bad"};
        auto tray = build_tray(facility(), queue.proxy());
        ASSERT_FALSE(tray);
        EXPECT_EQ(tray.error(), text);
    }
}

TEST_F(TrayLoop, CoreRunsOnWithHotKeysWhenTheIconCannotBeMade) {
    CapturedLog log;
    host_->refuse = platform::TrayError{platform::TrayErrorKind::icon, "no session bus"};
    shortcut::store_shortcut_config(*shortcuts_.state, toggle_on("Ctrl+Alt+L"));
    EXPECT_FALSE(start().exit);
    // The start went on without an icon: the state holds none, no shut-down was sent, and the
    // stored binding is registered all the same.
    EXPECT_FALSE(state_->tray);
    EXPECT_TRUE(sent().empty());  // no shut-down
    EXPECT_EQ(held(), std::vector<std::string>{"Control+Alt+L"});
    // Menu ids are compared only while an icon exists.
    EXPECT_FALSE(handle(MenuEvent{"quit"}).exit);
    EXPECT_TRUE(sent().empty());
    // Two files are checked because they hold different parts: core.log has the level, target and
    // message, while the cause stands only in the full records.
    EXPECT_NE(log.text().find("ERROR core_lib::tray tray initialization failed"), std::string::npos) << log.text();
    EXPECT_NE(log.records().find(R"("err":"Failed to create tray icon: no session bus")"), std::string::npos)
        << log.records();
}

TEST_F(TrayLoop, IconWaitingForAHostIsKeptAndLogged) {
    CapturedLog log;
    // Unlike a refusal, waiting leaves an icon in place. It is logged with the same error message,
    // but its menu has to work.
    host_->waiting = "no StatusNotifierWatcher on the session bus";
    EXPECT_FALSE(start().exit);
    EXPECT_TRUE(host_->shown);
    host_->click_menu("all-lights-on");
    deliver();
    EXPECT_EQ(sent(), std::vector{RuntimeCommand::turn_all_lights_on});
    EXPECT_NE(log.text().find("ERROR core_lib::tray tray initialization failed"), std::string::npos) << log.text();
    EXPECT_NE(log.records().find(R"("err":"Failed to create tray icon: no StatusNotifierWatcher on the session bus")"),
              std::string::npos)
        << log.records();
}

TEST_F(TrayLoop, UpdatesAreAppliedAndAnswered) {
    start();
    auto [reply, answer] = util::reply_channel<shortcut::ShortcutReply>();
    handle(shortcut::ShortcutUpdate{toggle_on("Ctrl+F7"), std::move(reply)});
    // The handler ran on this thread, so the answer is already there and no waiting is needed.
    auto got = answer.try_receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(held(), std::vector<std::string>{"Control+F7"});

    auto [bad_reply, bad_answer] = util::reply_channel<shortcut::ShortcutReply>();
    // The key name is unknown, so the update fails while it is being parsed. The earlier binding
    // must stay registered instead of being lost to the failed change.
    handle(shortcut::ShortcutUpdate{toggle_on("Ctrl+Nope"), std::move(bad_reply)});
    EXPECT_EQ(bad_answer.try_receive()->error(), "Invalid shortcut for 'toggle_all_lights': unknown key \"Nope\"");
    EXPECT_EQ(held(), std::vector<std::string>{"Control+F7"});
}

TEST_F(TrayLoop, UpdateWhoseRequesterStoppedWaitingIsSkipped) {
    start();
    auto [reply, answer] = util::reply_channel<shortcut::ShortcutReply>();
    { auto gone = std::move(answer); }
    // Clears what the start may have recorded, so the empty list below speaks for the update
    // alone. The receiving end was destroyed just before, which tells the handler that nobody
    // waits.
    keys_->calls.clear();
    handle(shortcut::ShortcutUpdate{toggle_on("Ctrl+F7"), std::move(reply)});
    EXPECT_TRUE(keys_->calls.empty());
    EXPECT_TRUE(held().empty());
}

TEST_F(TrayLoop, WithoutHotKeyManagerEveryUpdateIsRefused) {
    CapturedLog log;
    hotkeys_error_ = "Failed to open display";
    start();
    EXPECT_TRUE(host_->shown);
    // Asked twice, since the refusal has to last and not just answer the first request.
    for (int i = 0; i < 2; ++i) {
        auto [reply, answer] = util::reply_channel<shortcut::ShortcutReply>();
        handle(shortcut::ShortcutUpdate{toggle_on("Ctrl+F7"), std::move(reply)});
        EXPECT_EQ(answer.try_receive()->error(), "Global shortcuts are unavailable in the tray runtime");
    }
    EXPECT_NE(log.text().find("WARN core_lib::tray global shortcuts unavailable"), std::string::npos) << log.text();
}

TEST_F(TrayLoop, StartupBindingsThatFailAreLoggedAndLaterUpdatesStillWork) {
    CapturedLog log;
    shortcut::store_shortcut_config(*shortcuts_.state, toggle_on("Ctrl+F7"));
    // Refuses this one combination by its id, so the start fails to register it while the manager
    // itself works; Ctrl+F8 below can therefore succeed.
    keys_->refused = {platform::parse_hotkey("Ctrl+F7")->id()};
    start();
    EXPECT_TRUE(held().empty());
    EXPECT_NE(log.text().find("WARN core_lib::tray failed to apply startup shortcuts"), std::string::npos) << log.text();
    auto [reply, answer] = util::reply_channel<shortcut::ShortcutReply>();
    handle(shortcut::ShortcutUpdate{toggle_on("Ctrl+F8"), std::move(reply)});
    EXPECT_TRUE(*answer.try_receive());
    EXPECT_EQ(held(), std::vector<std::string>{"Control+F8"});
}

TEST_F(TrayLoop, EndOfTheLoopRemovesIconAndHotKeys) {
    shortcut::store_shortcut_config(*shortcuts_.state, toggle_on("Ctrl+F7"));
    start();
    // Icon and hot key must be there first, or finding them gone afterwards would show nothing.
    ASSERT_TRUE(host_->shown);
    ASSERT_FALSE(held().empty());
    ControlFlow flow;
    handle_tray_event(LoopDestroyed{}, *state_, flow);
    EXPECT_FALSE(host_->shown);
    EXPECT_TRUE(held().empty());
}

TEST_F(TrayLoop, RunningLoopAnswersUpdatesAndEndsWhenTheRuntimeStops) {
    shortcut::store_shortcut_config(*shortcuts_.state, toggle_on("Ctrl+F1"));
    auto [exit_sender, exit_receiver] = util::unbounded<int>();
    std::expected<int, std::string> result;
    // Everything but the exit queue is used by reference, so the thread has to be joined before
    // the locals go out of scope and before result is read.
    std::thread loop([&, exit_receiver = std::move(exit_receiver)]() mutable {
        result = run_tray_event_loop(command_sender_, std::move(exit_receiver), shortcuts_.state,
                                     std::move(shortcuts_.updates), facility());
    });

    auto applied = shortcut::queue_shortcut_update(*shortcuts_.state, toggle_on(" Ctrl+F3 "));
    ASSERT_TRUE(applied) << applied.error();
    // The request had a single binding, but the answer is a filled-up configuration in which
    // toggling all lights stands at index 2. The blanks around "Ctrl+F3" are gone, in the answer
    // as well as in the stored state.
    EXPECT_EQ(applied->bindings[2].accelerator, "Ctrl+F3");
    EXPECT_EQ(shortcut::current_shortcut_config(*shortcuts_.state).bindings[2].accelerator, "Ctrl+F3");

    ASSERT_TRUE(exit_sender.send(0));
    loop.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 0);
    // The stored bindings were registered at the start, the update after it; all ended with the loop.
    EXPECT_EQ(keys_->calls, (std::vector<std::string>{"register Control+F1", "unregister Control+F1",
                                                      "register Control+F3"}));
    EXPECT_TRUE(keys_->registered.empty());
    EXPECT_FALSE(host_->shown);

    // Nobody applies updates any more.
    auto after = shortcut::queue_shortcut_update(*shortcuts_.state, toggle_on("Ctrl+F4"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Global shortcut runtime is unavailable");
    // A change that could not be applied is not stored: the configuration still names Ctrl+F3, not
    // Ctrl+F4.
    EXPECT_EQ(shortcut::current_shortcut_config(*shortcuts_.state).bindings[2].accelerator, "Ctrl+F3");
}

TEST_F(TrayLoop, RuntimeExitQueueClosingWithoutMessageLeavesTheLoopRunning) {
    auto [exit_sender, exit_receiver] = util::unbounded<int>();
    std::expected<int, std::string> result;
    std::thread loop([&, exit_receiver = std::move(exit_receiver)]() mutable {
        result = run_tray_event_loop(command_sender_, std::move(exit_receiver), shortcuts_.state,
                                     std::move(shortcuts_.updates), facility());
    });
    { auto gone = std::move(exit_sender); }
    // Still serving: an update is answered after the runtime-exit queue closed.
    auto applied = shortcut::queue_shortcut_update(*shortcuts_.state, toggle_on("Ctrl+F5"));
    // This answer also shows that the loop has finished its start, so the icon looked at below has
    // been made by then.
    EXPECT_TRUE(applied) << applied.error();
    // The quit item finds the runtime command queue closed and ends the loop at once.
    command_receiver_.reset();
    ASSERT_TRUE(host_->shown);
    // Posted from this thread while the loop waits on the other. The exit queue is closed already,
    // so only this event can end the loop and let the join return.
    host_->click_menu("quit");
    loop.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0);
}

}  // namespace
}  // namespace velkora::tray
