// The notification-area icon on a real session bus: a private dbus-daemon, a small
// StatusNotifierWatcher of the test's own, and a host side that reads the item and clicks it.

#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_hotkeys.hpp"
#include "support/desktop_session.hpp"
#include "tray/notification_host.hpp"
#include "tray/tray_image.hpp"
#include "tray/tray_loop.hpp"

namespace velkora::tray {
namespace {

using api::RuntimeCommand;
using namespace std::chrono_literals;

// Runs the real icon code on a bus of the test's own, with the loop on a second thread. The test
// plays the desktop from outside: it reads the item over D-Bus and takes the resulting commands
// from commands_.
class TrayOnSessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves out the test body, but TearDown still runs; it finds no thread to
        // join and does nothing.
        if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
        // Must be set before the first connection is opened, since session bus connections take
        // their address from this variable.
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }

    void TearDown() override {
        // The loop ends when an exit code arrives, and that code is its result. It is joined here
        // because a thread still joinable when the fixture is destroyed would end the process, and
        // result_ may only be read once the thread that writes it is done.
        if (loop_.joinable()) {
            (void)exit_sender_.send(0);
            loop_.join();
            EXPECT_TRUE(result_) << result_.error();
            EXPECT_EQ(result_.value_or(-1), 0);
        }
    }

    void start_loop() {
        // Only the hot keys and the language are replaced, so the icon stays the real one. The
        // fixed language makes the labels comparable on any machine.
        TrayFacility facility = default_tray_facility();
        facility.create_hotkey_manager = [keys = keys_]() -> std::expected<std::unique_ptr<platform::HotKeyManager>, std::string> {
            return std::make_unique<platform::FakeHotKeyManager>(keys);
        };
        facility.preferred_ui_language = [] { return std::string("en-US"); };
        auto [exit_sender, exit_receiver] = util::unbounded<int>();
        exit_sender_ = std::move(exit_sender);
        // The receiving end of the shortcut updates is moved into the thread, so a test can start
        // the loop only once.
        loop_ = std::thread([this, facility = std::move(facility), exit_receiver = std::move(exit_receiver)]() mutable {
            result_ = run_tray_event_loop(command_sender_, std::move(exit_receiver), shortcuts_.state,
                                          std::move(shortcuts_.updates), std::move(facility));
        });
    }

    // A round trip through the running loop.
    void expect_loop_serves() {
        // The call returns once the loop has answered, so a success shows that the loop has got
        // through its start and is handling events.
        api::ShortcutConfigDto config;
        auto applied = shortcut::queue_shortcut_update(*shortcuts_.state, config);
        EXPECT_TRUE(applied) << applied.error();
    }

    // Waits up to ten seconds for each command, not for all together. On a timeout it returns the
    // shorter list, so the caller's comparison fails instead of the test hanging.
    std::vector<RuntimeCommand> receive(std::size_t count) {
        std::vector<RuntimeCommand> out;
        while (out.size() < count) {
            auto c = commands_.receive_for(10s);
            if (!c) break;
            out.push_back(*c);
        }
        return out;
    }

    // Declared first and so destroyed last, after the environment variable that holds its address.
    testing::PrivateSessionBus bus_;
    std::optional<testing::ScopedEnv> env_;
    std::shared_ptr<platform::FakeHotKeySystem> keys_ = std::make_shared<platform::FakeHotKeySystem>();
    // Only a placeholder, to be replaced by the initialiser of commands_ on the next line. That
    // initialiser assigns to this member, so this one has to stay declared before it.
    api::RuntimeCommandSender command_sender_{util::unbounded<RuntimeCommand>().first};
    api::RuntimeCommandReceiver commands_ = replace_commands();
    shortcut::NewShortcutState shortcuts_ = shortcut::new_shortcut_state();
    util::Sender<int> exit_sender_{util::unbounded<int>().first};
    std::thread loop_;
    // Starts as an error, so a loop that never stored its result cannot pass for one that ended
    // well.
    std::expected<int, std::string> result_ = std::unexpected(std::string("loop did not end"));

private:
    // A member initialiser can take only one half of a new queue; this returns the receiver and
    // assigns the matching sender on the side.
    api::RuntimeCommandReceiver replace_commands() {
        auto [sender, receiver] = util::unbounded<RuntimeCommand>();
        command_sender_ = std::move(sender);
        // The explicit move is needed because a name from a structured binding is not moved
        // implicitly on return.
        return std::move(receiver);
    }
};

TEST_F(TrayOnSessionBus, ItemRegistersWithTooltipMenuAnd32By32Pixmap) {
    FakeWatcher watcher;
    start_loop();
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->starts_with("org.kde.StatusNotifierItem-")) << *service;
    Host host(*service);

    ToolTip tooltip = host.item->getProperty("ToolTip").onInterface(item_interface).get<ToolTip>();
    EXPECT_EQ(tooltip.get<2>(), "Velkora");
    EXPECT_EQ(host.item->getProperty("Status").onInterface(item_interface).get<std::string>(), "Active");
    EXPECT_EQ(host.item->getProperty("ItemIsMenu").onInterface(item_interface).get<bool>(), false);
    EXPECT_EQ(host.item->getProperty("Menu").onInterface(item_interface).get<sdbus::ObjectPath>(), "/MenuBar");

    auto pixmaps = host.item->getProperty("IconPixmap").onInterface(item_interface).get<std::vector<Pixmap>>();
    // One picture of 32 by 32 with four bytes for each pixel, so 32 * 32 * 4 = 4096 bytes.
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].get<0>(), 32);
    EXPECT_EQ(pixmaps[0].get<1>(), 32);
    const auto& argb = pixmaps[0].get<2>();
    ASSERT_EQ(argb.size(), 32u * 32u * 4u);
    // ARGB in network byte order, from the embedded RGBA picture.
    auto rgba = decode_png_rgba(embedded_icon_png())->rgba;
    // Samples the first pixel, row 16 column 16 (pixel 528) and row 20 column 5 (pixel 645). For
    // 528 the bytes start at 2112, where the alpha that RGBA keeps last has to come first.
    for (std::size_t pixel : {std::size_t{0}, std::size_t{16 * 32 + 16}, std::size_t{20 * 32 + 5}}) {
        std::size_t i = pixel * 4;
        EXPECT_EQ((std::array{argb[i], argb[i + 1], argb[i + 2], argb[i + 3]}),
                  (std::array{rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]}))
            << pixel;
    }
}

TEST_F(TrayOnSessionBus, MenuLayoutHasTheFourLabelsInOrder) {
    FakeWatcher watcher;
    start_loop();
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service);
    Host host(*service);

    std::uint32_t revision = 0;
    MenuLayout root;
    // Asks for the tree below id 0, the root; depth -1 means all levels, and an empty list of
    // names means all properties.
    host.menu->callMethod("GetLayout").onInterface(menu_interface)
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, root);
    EXPECT_EQ(root.get<0>(), 0);
    std::vector<std::string> labels;
    std::vector<std::int32_t> ids;
    for (const sdbus::Variant& child : root.get<2>()) {
        // Children arrive wrapped in variants, each with the same layout structure as the root,
        // and have to be unpacked one by one.
        auto item = child.get<MenuLayout>();
        ids.push_back(item.get<0>());
        labels.push_back(item.get<1>().at("label").get<std::string>());
        EXPECT_TRUE(item.get<1>().at("enabled").get<bool>());
        EXPECT_TRUE(item.get<2>().empty());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"}));
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4}));

    // Depth 0 gives the root alone; a property filter keeps only what was asked for.
    MenuLayout bare;
    host.menu->callMethod("GetLayout").onInterface(menu_interface)
        .withArguments(std::int32_t{0}, std::int32_t{0}, std::vector<std::string>{})
        .storeResultsTo(revision, bare);
    EXPECT_TRUE(bare.get<2>().empty());
    MenuLayout quit;
    // Starts at item 4 instead of the root. With "label" as the only name asked for, "enabled"
    // must be missing, so one property is left.
    host.menu->callMethod("GetLayout").onInterface(menu_interface)
        .withArguments(std::int32_t{4}, std::int32_t{-1}, std::vector<std::string>{"label"})
        .storeResultsTo(revision, quit);
    EXPECT_EQ(quit.get<1>().size(), 1u);
    EXPECT_EQ(quit.get<1>().at("label").get<std::string>(), "Quit");

    // No item has the id 9. The answer has to be the menu protocol's own error, not an empty
    // layout.
    try {
        host.menu->callMethod("GetLayout").onInterface(menu_interface)
            .withArguments(std::int32_t{9}, std::int32_t{-1}, std::vector<std::string>{})
            .storeResultsTo(revision, bare);
        ADD_FAILURE() << "an unknown id was answered";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "com.canonical.dbusmenu.Error.UnknownId");
    }
}

TEST_F(TrayOnSessionBus, ClicksAndMenuEventsBecomeCommands) {
    FakeWatcher watcher;
    start_loop();
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service);
    Host host(*service);

    // Sends what a desktop's menu would send: the item's id, the kind of event, a value and a
    // timestamp, the last two being plain zeros here.
    auto event = [&](std::int32_t id, const char* what) {
        host.menu->callMethod("Event").onInterface(menu_interface)
            .withArguments(id, std::string(what), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
    };
    auto click = [&](const char* method) {
        host.item->callMethod(method).onInterface(item_interface).withArguments(std::int32_t{10}, std::int32_t{20});
    };
    // Nine calls, five commands: hovering, the unknown id 7, ContextMenu and SecondaryActivate
    // must yield nothing. They are mixed in between the others so that a stray command would shift
    // the expected order.
    event(1, "clicked");
    event(2, "hovered");
    event(2, "clicked");
    event(3, "clicked");
    event(7, "clicked");
    click("ContextMenu");
    click("SecondaryActivate");
    event(4, "clicked");
    click("Activate");
    EXPECT_EQ(receive(5), (std::vector{RuntimeCommand::open_ui, RuntimeCommand::turn_all_lights_on,
                                       RuntimeCommand::turn_all_lights_off, RuntimeCommand::shutdown,
                                       RuntimeCommand::open_ui}));
    // Quit waits for the runtime to end: the loop still serves.
    expect_loop_serves();
    // The list above stops at five, so a surplus command would only show here. The round trip
    // before it makes sure that the loop has come this far.
    EXPECT_EQ(commands_.try_receive().error(), util::RecvError::empty);
}

TEST_F(TrayOnSessionBus, WithoutWatcherTheLoopRunsAndTheIconRegistersOnceOneAppears) {
    start_loop();
    // Makes sure that the loop has finished its start with no watcher on the bus, so the
    // registration below must come from noticing the watcher later.
    expect_loop_serves();
    FakeWatcher watcher;
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service);
    Host host(*service);
    host.item->callMethod("Activate").onInterface(item_interface).withArguments(std::int32_t{0}, std::int32_t{0});
    EXPECT_EQ(receive(1), std::vector{RuntimeCommand::open_ui});
}

TEST_F(TrayOnSessionBus, WithoutBusTheLoopRunsWithItsHotKeys) {
    // Replaces the fixture's address with one where nothing listens, for as long as this test body
    // runs.
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkora-test-bus");
    api::ShortcutConfigDto config;
    api::ShortcutBindingDto binding;
    binding.action = api::ShortcutAction::TurnAllLightsOff;
    binding.accelerator = "Ctrl+F2";
    config.bindings.push_back(binding);
    start_loop();
    // The answer comes from the running loop, so by now the failed attempt at the icon is behind
    // it and the empty command queue below is conclusive.
    auto applied = shortcut::queue_shortcut_update(*shortcuts_.state, config);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(commands_.try_receive().error(), util::RecvError::empty);  // no shut-down was queued
}

}  // namespace
}  // namespace velkora::tray
