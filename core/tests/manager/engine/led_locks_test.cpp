// The LED lock table: who holds which LED, what the frame shows, and what the listener hears.

#include "manager/engine/led_locks.hpp"

#include <gtest/gtest.h>

#include "../discovery_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"

namespace velkora::manager::engine {
namespace {

using Ports = std::vector<std::string>;
using Indexes = std::vector<std::uint64_t>;

// Exercises the table that keeps an owner and a colour for each locked LED, addressed by port,
// output and LED index. Locks are taken with lock_leds, recoloured with set_leds, painted over a
// frame by apply_led_locks and given up by unlock_leds or by releasing an owner. The rig records
// each list of ports the listener receives, so a test can check both what was reported and how
// often. The last test uses the table inside a real manager instead, where a change becomes an
// event in a sink.
struct TableRig {
    LedLockTable table;
    std::vector<Ports> heard;
    TableRig() {
        // The lambda captures this, so the rig has to stay where it was built. Each call adds one
        // list, which makes heard.size() the number of reports.
        table.install_led_lock_listener([this](const Ports& ports) { heard.push_back(ports); });
    }
};

// Keeps port, output and indexes but drops owner and colour, so comparisons cover which LEDs are
// locked and in what order they are listed.
std::vector<std::tuple<std::string, std::string, Indexes>> listed(const std::vector<api::OutputLocksDto>& locks) {
    std::vector<std::tuple<std::string, std::string, Indexes>> out;
    for (const auto& l : locks) {
        Indexes indexes;
        for (const auto& led : l.locked_leds) indexes.push_back(led.led_index);
        out.emplace_back(l.port, l.output_id, indexes);
    }
    return out;
}

TEST(LedLockTable, AnLedHasOneOwner) {
    TableRig rig;
    auto a = rig.table.lock_leds("ext.a", "COM1", "strip", {3}, {9, 9, 9});
    EXPECT_EQ(a.held, Indexes{3});
    EXPECT_TRUE(a.refused.empty());
    // A request is granted LED by LED: 4 is free and held, 3 is refused, and the call is still
    // reported.
    auto b = rig.table.lock_leds("ext.b", "COM1", "strip", {3, 4}, {1, 1, 1});
    EXPECT_EQ(b.held, Indexes{4});
    EXPECT_EQ(b.refused, Indexes{3});
    // Locking what one holds already: held again, the colour kept, and still reported.
    auto again = rig.table.lock_leds("ext.a", "COM1", "strip", {3, 3}, {2, 2, 2});
    // An index given twice is answered twice.
    EXPECT_EQ(again.held, (Indexes{3, 3}));
    EXPECT_EQ(rig.heard, (std::vector<Ports>{{"COM1"}, {"COM1"}, {"COM1"}}));

    // Another owner can neither recolour nor release it.
    rig.table.set_leds("ext.b", "COM1", "strip", {{3, {7, 7, 7}}});
    // LED 3 belongs to ext.a and LED 99 to nobody; both are passed over without a report.
    rig.table.unlock_leds("ext.b", "COM1", "strip", {3, 99});
    EXPECT_EQ(rig.heard.size(), 3u) << "nothing released, nothing reported";
    std::vector<std::uint8_t> frame(5 * 3, 0);
    rig.table.apply_led_locks("COM1", "strip", frame);
    // LED 3 starts at byte 3 * 3 = 9, so the tail is LEDs 3 and 4. The 9, 9, 9 shows that neither
    // the repeated lock with 2, 2, 2 nor ext.b's 7, 7, 7 took effect.
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 9, frame.end()), (std::vector<std::uint8_t>{9, 9, 9, 1, 1, 1}));
}

TEST(LedLockTable, EmptyOrRefusedRequestsLeaveNoEntryAndNoEvent) {
    TableRig rig;
    EXPECT_TRUE(rig.table.lock_leds("ext.a", "COM1", "strip", {}, {}).held.empty());
    EXPECT_FALSE(rig.table.output_has_led_locks("COM1", "strip"));
    EXPECT_TRUE(rig.heard.empty());
    // Unlocking and recolouring on an empty table must not create an entry either.
    rig.table.unlock_leds("ext.a", "COM1", "strip", {1});
    rig.table.set_leds("ext.a", "COM1", "strip", {{1, {1, 2, 3}}});
    EXPECT_TRUE(rig.table.get_led_locks(std::nullopt, std::nullopt).empty());
}

TEST(LedLockTable, IndexesPastTheOutputAreKeptButLeaveTheFrameAlone) {
    TableRig rig;
    // LED 10 would start at byte 30, far past the 9 bytes of the frame below.
    rig.table.lock_leds("ext.a", "COM1", "strip", {10, 1}, {5, 6, 7});
    rig.table.set_leds("ext.a", "COM1", "strip", {{1, {200, 100, 50}}});
    std::vector<std::uint8_t> frame(3 * 3, 0);
    rig.table.apply_led_locks("COM1", "strip", frame);
    // LED 1 covers bytes 3 to 5 and shows the colour from set_leds, not the 5, 6, 7 it was locked
    // with. The bytes of unlocked LEDs keep their values.
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0, 0, 0, 200, 100, 50, 0, 0, 0}));
    const auto locks = rig.table.get_led_locks(std::string("COM1"), std::nullopt);
    ASSERT_EQ(locks.size(), 1u);
    // The count includes LED 10, although it has no place in the frame.
    EXPECT_EQ(api::output_locks_to_value(locks[0])["locked_led_count"], 2);
    EXPECT_EQ(locks[0].locked_leds[0].led_index, 1u) << "ascending by LED index";
}

TEST(LedLockTable, GetFiltersByPortAndOutputInByteOrder) {
    TableRig rig;
    // Added out of order so that the listings have to sort.
    rig.table.lock_leds("x", "b", "strip", {0}, {});
    rig.table.lock_leds("x", "a", "strip", {0}, {});
    rig.table.lock_leds("x", "a", "fan", {0}, {});
    rig.table.lock_leds("x", "B", "strip", {0}, {});
    using Row = std::tuple<std::string, std::string, Indexes>;
    // Byte order puts upper case first: "B" comes before "a". Within a port the outputs are sorted
    // too, "fan" before "strip".
    EXPECT_EQ(listed(rig.table.get_led_locks(std::nullopt, std::nullopt)),
              (std::vector<Row>{{"B", "strip", {0}}, {"a", "fan", {0}}, {"a", "strip", {0}}, {"b", "strip", {0}}}));
    EXPECT_EQ(listed(rig.table.get_led_locks(std::string("a"), std::nullopt)),
              (std::vector<Row>{{"a", "fan", {0}}, {"a", "strip", {0}}}));
    EXPECT_EQ(listed(rig.table.get_led_locks(std::string("a"), std::string("strip"))),
              (std::vector<Row>{{"a", "strip", {0}}}));
    EXPECT_EQ(listed(rig.table.get_led_locks(std::nullopt, std::string("strip"))),
              (std::vector<Row>{{"B", "strip", {0}}, {"a", "strip", {0}}, {"b", "strip", {0}}}));
    // The order of the requested ports does not affect the result.
    EXPECT_EQ(listed(rig.table.list_led_locks_for_ports({"b", "a"})),
              (std::vector<Row>{{"a", "fan", {0}}, {"a", "strip", {0}}, {"b", "strip", {0}}}));
    // An empty list of ports means none, whereas nullopt in get_led_locks means no filter.
    EXPECT_TRUE(rig.table.list_led_locks_for_ports({}).empty());
}

TEST(LedLockTable, ReleasingAnOwnerReportsItsPortsOnceInByteOrder) {
    TableRig rig;
    rig.table.lock_leds("ext.a", "b", "strip", {0}, {});
    rig.table.lock_leds("ext.a", "a", "strip", {0}, {});
    rig.table.lock_leds("ext.a", "a", "fan", {1}, {});
    rig.table.lock_leds("ext.b", "c", "strip", {0}, {});
    // Drops the four reports from locking, so that only the release is counted.
    rig.heard.clear();
    rig.table.release_owner_led_locks("ext.a");
    // The two outputs on "a" give one mention of the port, and "c" is absent because its lock is
    // ext.b's.
    EXPECT_EQ(rig.heard, (std::vector<Ports>{{"a", "b"}}));
    EXPECT_EQ(rig.table.get_led_locks(std::nullopt, std::nullopt).size(), 1u);
    rig.table.release_owner_led_locks("ext.none");
    EXPECT_EQ(rig.heard.size(), 1u);
}

// A release for one run of the owner leaves the locks that a later run took, or took over; an
// earlier run that locks them again takes nothing back.
TEST(LedLockTable, ReleasingARunLeavesTheLocksOfTheOwnersOtherRuns) {
    TableRig rig;
    rig.table.lock_leds("ext.a", "a", "strip", {0, 1}, {}, 1);
    rig.table.lock_leds("ext.a", "a", "strip", {1, 2}, {}, 2);  // LED 1 is run 2's from now on
    rig.table.lock_leds("ext.a", "a", "strip", {1}, {}, 1);     // and stays so
    // A lock without a run goes when a release names a run, here run 1, which is why "b" is
    // reported below.
    rig.table.lock_leds("ext.a", "b", "strip", {0}, {});        // no run in particular
    rig.heard.clear();
    // On "a" only LED 0 goes: LED 1 passed to run 2, and LED 2 was run 2's from the start.
    rig.table.release_owner_led_locks("ext.a", 1);
    EXPECT_EQ(rig.heard, (std::vector<Ports>{{"a", "b"}}));
    EXPECT_EQ(listed(rig.table.get_led_locks(std::nullopt, std::nullopt)),
              (std::vector<std::tuple<std::string, std::string, Indexes>>{{"a", "strip", {1, 2}}}));
    rig.table.release_owner_led_locks("ext.a", 2);
    EXPECT_TRUE(rig.table.get_led_locks(std::nullopt, std::nullopt).empty());
}

TEST(LedLockTable, DemandsARunnerOnlyForOutputsOfTheDevice) {
    TableRig rig;
    DeviceEffectConfig config = new_effect_config({testing::linear_output("strip", 4)}, Instant{});
    rig.table.lock_leds("ext.a", "COM1", "other", {0}, {});
    // The port has a lock, but on an output the config does not contain, so it asks for no runner.
    EXPECT_FALSE(rig.table.needs_runner("COM1", config));
    rig.table.lock_leds("ext.a", "COM1", "strip", {0}, {});
    EXPECT_TRUE(rig.table.needs_runner("COM1", config));
    // The config is the same, but no lock is stored under COM2.
    EXPECT_FALSE(rig.table.needs_runner("COM2", config));
}

// The listener the core installs: runner refreshes, then "led-locks-changed".
TEST(LedLocksChanged, CarriesTheAffectedPortsAndTheirLocks) {
    testing::TestManager t;
    {
        auto c = std::make_unique<testing::FakeController>();
        c->port_ = "COM1";
        ASSERT_TRUE(attach_controller(t.manager->table, std::move(c), ControllerOrigin::native));
    }
    auto sink = std::make_shared<test::RecordingSink>();
    // Has to come before the first lock, because the events checked below come from this listener.
    set_led_locks_listener(t.manager, sink);
    test::LogCapture logs;
    auto& table = *t.manager->led_locks;

    // The empty colour is stored as black, which the first event shows as r, g and b of 0.
    table.lock_leds("ext.a", "COM1", "strip", {2}, {});
    table.lock_leds("ext.a", "ghost", "strip", {0}, {});  // no such device: stored all the same
    table.unlock_leds("ext.a", "COM1", "strip", {2});

    const auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data, nlohmann::json::parse(R"({"affectedPorts":["COM1"],"locks":[{"port":"COM1",
        "output_id":"strip","locked_led_count":1,"locked_leds":[{"led_index":2,"owner":"ext.a",
        "color":{"r":0,"g":0,"b":0}}]}]})"));
    // Braces around a single string build a JSON array, so this compares with ["ghost"].
    EXPECT_EQ(events[1].data["affectedPorts"], nlohmann::json{"ghost"});
    // COM1's lock is still held at this point, so a size of 1 shows that the event carries only
    // the locks of the affected ports.
    EXPECT_EQ(events[1].data["locks"].size(), 1u);
    const auto refresh_failed = logs.with_message("failed to refresh runner state from demand update");
    // Only the refresh for "ghost" fails, and its event is published all the same; both COM1
    // refreshes pass without this message.
    ASSERT_EQ(refresh_failed.size(), 1u);
    EXPECT_EQ(refresh_failed[0]["port"], "ghost");
    // The last lock of the output is gone: the port is still listed, its output no more.
    EXPECT_EQ(events[2].data, nlohmann::json::parse(R"({"affectedPorts":["COM1"],"locks":[]})"));
}

}  // namespace
}  // namespace velkora::manager::engine
