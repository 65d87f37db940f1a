/*
 * Tests the shared shortcut state: bindings are normalized to one entry per action, and an update
 * travels through a queue to the main thread and is stored after a good reply. MainSide plays the
 * main thread, taking updates from the receiver and answering through the reply channel in each of
 * them, while the test thread waits in queue_shortcut_update(). The order at the end matters: the
 * state must be reset before MainSide is destroyed, because its thread runs until the queue
 * closes.
 */
#include "shortcut/shortcut_state.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace velkora::shortcut {
namespace {

using api::ShortcutAction;
using Accelerators = std::vector<std::optional<std::string>>;

api::ShortcutBindingDto bind(ShortcutAction action, std::optional<std::string> accelerator) {
    api::ShortcutBindingDto b;
    b.action = action;
    b.accelerator = std::move(accelerator);
    return b;
}

api::ShortcutConfigDto state_config_of(std::vector<api::ShortcutBindingDto> bindings) {
    api::ShortcutConfigDto c;
    c.bindings = std::move(bindings);
    return c;
}

// The accelerators of a normalized list, after checking that it holds the five actions in order.
Accelerators accelerators(const std::vector<api::ShortcutBindingDto>& bindings) {
    const ShortcutAction order[] = {ShortcutAction::TurnAllLightsOn, ShortcutAction::TurnAllLightsOff,
                                    ShortcutAction::ToggleAllLights, ShortcutAction::IncreaseAllBrightness,
                                    ShortcutAction::DecreaseAllBrightness};
    // The checks here are EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    // The loop therefore has to bound itself for a list that is too short or too long.
    EXPECT_EQ(bindings.size(), 5u);
    Accelerators out;
    for (std::size_t i = 0; i < bindings.size() && i < 5; ++i) {
        EXPECT_EQ(bindings[i].action, order[i]) << i;
        out.push_back(bindings[i].accelerator);
    }
    return out;
}

// Five empty optionals, one for each action: the normalized form of a config without any shortcut.
const Accelerators none(5);

TEST(ShortcutBindingMap, NormalizesToFiveTrimmedBindingsInActionOrder) {
    // `what` is printed when a case fails, as the loop gives no other hint which row it was.
    struct Case {
        const char* what;
        std::vector<api::ShortcutBindingDto> input;
        Accelerators expected;
    };
    const Case cases[] = {
        {"empty list", {}, none},
        {"trimmed, others without",
         {bind(ShortcutAction::ToggleAllLights, "  Ctrl+Alt+L \t")},
         {std::nullopt, std::nullopt, "Ctrl+Alt+L", std::nullopt, std::nullopt}},
        {"last binding of an action wins, also a blank one",
         {bind(ShortcutAction::TurnAllLightsOn, "Ctrl+1"), bind(ShortcutAction::TurnAllLightsOn, "   ")},
         none},
        {"last wins over an earlier one without accelerator",
         {bind(ShortcutAction::TurnAllLightsOff, std::nullopt), bind(ShortcutAction::TurnAllLightsOff, "F2")},
         {std::nullopt, "F2", std::nullopt, std::nullopt, std::nullopt}},
        {"any input order, empty text is none",
         {bind(ShortcutAction::DecreaseAllBrightness, "Ctrl+Down"), bind(ShortcutAction::IncreaseAllBrightness, ""),
          bind(ShortcutAction::TurnAllLightsOn, "Ctrl+Up")},
         {"Ctrl+Up", std::nullopt, std::nullopt, std::nullopt, "Ctrl+Down"}},
    };
    for (const Case& c : cases) EXPECT_EQ(accelerators(shortcut_binding_map(c.input)), c.expected) << c.what;
}

TEST(ShortcutState, StartsWithoutAcceleratorsAndStoresNormalizedBindings) {
    auto [state, updates] = new_shortcut_state();
    EXPECT_EQ(accelerators(current_shortcut_config(*state).bindings), none);
    // Two bindings for one action, both with blanks around them: the later one wins, and it is
    // stored as "Ctrl+U".
    store_shortcut_config(*state, state_config_of({bind(ShortcutAction::ToggleAllLights, " Ctrl+T "),
                                             bind(ShortcutAction::ToggleAllLights, "Ctrl+U ")}));
    EXPECT_EQ(accelerators(current_shortcut_config(*state).bindings),
              (Accelerators{std::nullopt, std::nullopt, "Ctrl+U", std::nullopt, std::nullopt}));
    // Storing registers nothing: no update goes to the main thread.
    EXPECT_EQ(updates.try_receive().error(), util::RecvError::empty);
}

// The main thread's side of the update queue, on a thread of its own.
class MainSide {
public:
    // Takes over the receiver, so destroying the queue's other end is what ends the loop:
    // receive() then yields nothing. Each update lives for one round of the loop, so an `answer`
    // that ignores it drops its reply channel at the end of that round.
    template <class F>
    MainSide(ShortcutUpdateReceiver updates, F answer)
        : thread_([updates = std::move(updates), answer]() mutable {
              while (auto update = updates.receive()) answer(*update);
          }) {}
    // Waits for the loop to end, so a test must reset its state first, or this join would wait on
    // a thread that is itself waiting for updates.
    ~MainSide() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(QueueShortcutUpdate, SuccessStoresAndReturnsTheNormalizedBindings) {
    auto [state, updates] = new_shortcut_state();
    // Written by the main side's thread and read here after the inner block, where the join has
    // ended that thread. This is why it needs no lock.
    std::vector<Accelerators> seen;
    {
        MainSide main(std::move(updates), [&](ShortcutUpdate& u) {
            seen.push_back(accelerators(u.config.bindings));
            (void)u.reply.try_send({});
        });
        // Blocks until the main side has answered, so the checks below see a finished update.
        auto applied = queue_shortcut_update(*state, state_config_of({bind(ShortcutAction::ToggleAllLights, " Ctrl+Alt+L ")}));
        ASSERT_TRUE(applied) << applied.error();
        const Accelerators expected{std::nullopt, std::nullopt, "Ctrl+Alt+L", std::nullopt, std::nullopt};
        EXPECT_EQ(accelerators(applied->bindings), expected);
        EXPECT_EQ(accelerators(current_shortcut_config(*state).bindings), expected);
        state.reset();  // closes the queue: the main side ends
    }
    // The main thread got the normalized form too.
    ASSERT_EQ(seen.size(), 1u);
    // Index 2 is ToggleAllLights in action order. The text has lost its outer blanks before the
    // main thread sees it.
    EXPECT_EQ(seen[0][2], "Ctrl+Alt+L");
}

TEST(QueueShortcutUpdate, FailuresLeaveTheStoredBindings) {
    struct Case {
        const char* what;
        std::function<void(ShortcutUpdate&)> answer;
        std::string error;
    };
    // The second answer returns without replying. The update is then destroyed with its reply
    // channel, and the waiting side must report that at once as an unavailable runtime instead of
    // waiting for its timeout.
    const Case cases[] = {
        {"error reply", [](ShortcutUpdate& u) { (void)u.reply.try_send(std::unexpected(std::string("nope"))); }, "nope"},
        {"dropped request", [](ShortcutUpdate&) {}, "Global shortcut runtime is unavailable"},
    };
    for (const Case& c : cases) {
        auto [state, updates] = new_shortcut_state();
        // F1 is there so that a failed change to F2 can be told from a state that was empty all
        // along.
        store_shortcut_config(*state, state_config_of({bind(ShortcutAction::TurnAllLightsOn, "F1")}));
        {
            MainSide main(std::move(updates), c.answer);
            auto result = queue_shortcut_update(*state, state_config_of({bind(ShortcutAction::TurnAllLightsOn, "F2")}));
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
            EXPECT_EQ(current_shortcut_config(*state).bindings[0].accelerator, "F1") << c.what;
            state.reset();
        }
    }
}

TEST(QueueShortcutUpdate, MainSideThatNeverAnswersTimesOutAndSeesTheRequesterGone) {
    auto [state, updates] = new_shortcut_state();
    // The receiver stays open in this test but nobody reads it, so the update is queued and the
    // wait runs out. The short limit of 20 ms keeps the test quick.
    auto result = queue_shortcut_update(*state, state_config_of({bind(ShortcutAction::TurnAllLightsOn, "F2")}),
                                        std::chrono::milliseconds(20));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Timed out while applying global shortcut update");
    EXPECT_EQ(current_shortcut_config(*state).bindings[0].accelerator, std::nullopt);
    // The update is still queued, and shows that nobody waits for its answer any more.
    auto late = updates.try_receive();
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->reply.is_closed());
}

TEST(QueueShortcutUpdate, ClosedQueueIsReported) {
    auto [state, updates] = new_shortcut_state();
    { auto gone = std::move(updates); }
    // The receiver was moved into a block that has ended, so the queue is closed before the call.
    // The failure is in sending, hence another text than for a dropped reply.
    auto result = queue_shortcut_update(*state, state_config_of({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to queue shortcut update: channel closed");
}

}  // namespace
}  // namespace velkora::shortcut
