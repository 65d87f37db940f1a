// Network discovery with a network controller type that exists only in these tests and a fake
// multicast-DNS daemon.

#include <gtest/gtest.h>

#include <thread>

#include "discovery_fakes.hpp"
#include "manager/mdns_discovery.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sink.hpp"
#include "support/refused_threads.hpp"

namespace velkora::manager {
namespace {

using platform::MdnsAddress;
using platform::MdnsResolvedService;
using testing::FakeController;
using velkora::test::LogCapture;
using testing::TestManager;

// The instance names below end in this type plus ".local". It is also the key under which the type
// table holds the creator, so the handler is passed the same string the table was built with.
constexpr const char* kType = "_testlight._tcp";

// A controller type that records what it was asked to create. The record list sits behind a
// shared_ptr, so a test can still read it after the creator has been copied into a table or into a
// manager's services.
struct TestType {
    std::shared_ptr<std::vector<MdnsServiceRecord>> seen = std::make_shared<std::vector<MdnsServiceRecord>>();
    MdnsControllerType type() const {
        // The capture copies the shared_ptr rather than `this`, so the creator does not depend on
        // the TestType object staying alive.
        return {kType, [seen = seen](const MdnsServiceRecord& record) -> std::expected<std::unique_ptr<Controller>, std::string> {
                    // Recorded before the failure check, so a refused creation counts as a call as
                    // well.
                    seen->push_back(record);
                    // The presence of the property decides, not its value.
                    if (record.properties.contains("fail")) return std::unexpected(std::string("handshake refused"));
                    auto c = std::make_unique<FakeController>();
                    c->port_ = mdns_device_key(record.address, record.port);
                    c->model_ = "Lamp";
                    // The serial becomes the last part of the device id, which is how the journal
                    // lines show the name a record carried.
                    c->serial_ = record.name;
                    return std::unique_ptr<Controller>(std::move(c));
                }};
    }
};

MdnsResolvedService service(std::string full_name, std::vector<MdnsAddress> addresses, std::uint16_t port,
                            std::vector<platform::MdnsTxtProperty> txt = {}) {
    return {std::move(full_name), std::move(addresses), port, std::move(txt)};
}

// TXT values are raw bytes. A property without a value is std::nullopt, which is different from
// empty bytes.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Calls the handlers straight on the test thread, with no daemon and no browse thread. `instances`
// lives as long as the fixture, so a second resolve of a name meets the entry left by the first.
struct MdnsTest : ::testing::Test {
    TestType lights;
    TestManager t;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    MdnsServiceTypeTable types;
    MdnsInstanceTable instances;

    MdnsTest() {
        // The browse order is thrown away because these tests pass kType to the handler
        // themselves.
        std::vector<std::string> order;
        types = build_service_type_table({lights.type()}, order);
    }
    void resolved(const MdnsResolvedService& s) { handle_mdns_resolved(*t.manager, sink, types, instances, kType, s); }
    // A running total that is not reset within a test, unlike the journal, so the expected numbers
    // add up from step to step.
    std::size_t emitted() const { return sink->events().size(); }
};

const std::array<std::uint8_t, 16> kLinkLocal = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<std::uint8_t, 16> kGlobal6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

TEST_F(MdnsTest, AttachesAResolvedInstanceUnderItsIpv4AddressAndPort) {
    // The IPv6 address is listed first, yet the IPv4 one must be chosen. The "Name" property is
    // found whatever its case and replaces the instance name.
    resolved(service("Desk Lamp._testlight._tcp.local", {MdnsAddress::v6(kGlobal6), MdnsAddress::v4(192, 168, 1, 20)},
                     4000, {{"Name", bytes("Desk")}, {"fw", std::nullopt}, {"fw", bytes("2.1")}}));
    EXPECT_EQ(t.ports(), std::vector<std::string>{"192.168.1.20:4000"});
    ASSERT_EQ(lights.seen->size(), 1u);
    // A reference into the vector: the next resolve appends to it and may move its storage, so
    // `record` must not be read after that point.
    const auto& record = lights.seen->front();
    EXPECT_EQ(record.name, "Desk");
    EXPECT_EQ(record.address, "192.168.1.20");
    EXPECT_EQ(record.properties.at("fw"), "2.1");  // a later property replaces an earlier one
    EXPECT_EQ(emitted(), 1u);
    EXPECT_EQ(t.journal->entries().back(), "connected Acme-Lamp-Desk");
    // The origin matters later: a native probe removes devices it no longer finds, and the network
    // origin exempts this one.
    EXPECT_EQ(t.manager->table.devices.at("192.168.1.20:4000").candidates.begin()->second.origin,
              ControllerOrigin::network);

    // Resolved again at the same place: the type creates again, the attach refuses it, and
    // nothing is published.
    resolved(service("Desk Lamp._testlight._tcp.local", {MdnsAddress::v4(192, 168, 1, 20)}, 4000));
    // The second call of the creator shows that the refusal comes from the attach, not from a
    // check made beforehand.
    EXPECT_EQ(lights.seen->size(), 2u);
    EXPECT_EQ(emitted(), 1u);

    // Moved: the old candidate goes without a disconnect event, the new one is published.
    t.journal->clear();
    // Same instance name, new address: the handler finds the old device through the key kept in
    // `instances`. Without TXT data the full name becomes the serial, and each run of other
    // characters turns into one underscore, so "Lamp._testlight" becomes "Lamp_testlight".
    resolved(service("Desk Lamp._testlight._tcp.local", {MdnsAddress::v4(192, 168, 1, 21)}, 4000));
    EXPECT_EQ(t.ports(), std::vector<std::string>{"192.168.1.21:4000"});
    EXPECT_EQ(emitted(), 2u);
    EXPECT_EQ(t.journal->entries(), std::vector<std::string>{"connected Acme-Lamp-Desk_Lamp_testlight_tcp_local"});

    // A removal for a name that has no entry publishes nothing, so the count stays at 2.
    handle_mdns_removed(*t.manager, sink, instances, "Never Resolved._testlight._tcp.local");
    EXPECT_EQ(emitted(), 2u);
    t.journal->clear();
    handle_mdns_removed(*t.manager, sink, instances, "Desk Lamp._testlight._tcp.local");
    EXPECT_TRUE(t.ports().empty());
    EXPECT_EQ(emitted(), 3u);
    ASSERT_EQ(t.journal->entries().size(), 1u);
    EXPECT_EQ(t.journal->entries()[0], "disconnected 192.168.1.21:4000 Acme-Lamp-Desk_Lamp_testlight_tcp_local");
}

TEST_F(MdnsTest, NamesAndKeysOfUnusualInstances) {
    // "NAME" without a value still counts as present: the name is empty and does not fall back to
    // the instance name. With no IPv4 address on offer, the IPv6 one is used.
    resolved(service("A._testlight._tcp.local", {MdnsAddress::v6(kLinkLocal, 5)}, 4000, {{"NAME", std::nullopt}}));
    resolved(service("B._testlight._tcp.local", {MdnsAddress::v6(kGlobal6, 5)}, 80));
    resolved(service("C._testlight._tcp.local", {}, 81));  // no address: ignored
    // The scope 5 is kept for the link-local address, as "%5", and dropped for the global one.
    // IPv6 addresses get no brackets, so the port is what follows the last colon. The list is in
    // key order, not in order of attachment.
    EXPECT_EQ(t.ports(), (std::vector<std::string>{"2001:db8::7:80", "fe80::1%5:4000"}));
    ASSERT_EQ(lights.seen->size(), 2u);
    EXPECT_EQ((*lights.seen)[0].name, "");  // "name" without a value
    EXPECT_EQ((*lights.seen)[1].name, "B._testlight._tcp.local");
}

TEST_F(MdnsTest, ACreateErrorSkipsTheInstanceAndKeepsItsEntry) {
    resolved(service("A._testlight._tcp.local", {MdnsAddress::v4(10, 0, 0, 1)}, 4000));
    LogCapture logs;
    resolved(service("A._testlight._tcp.local", {MdnsAddress::v4(10, 0, 0, 2)}, 4000, {{"fail", bytes("1")}}));
    const auto warnings = logs.with_message("failed to create mDNS controller");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["service_type"], kType);
    EXPECT_EQ(warnings[0]["err"], "handshake refused");
    EXPECT_TRUE(t.ports().empty()) << "the old candidate was removed";
    EXPECT_EQ(emitted(), 2u) << "and that removal is published";
    // The entry still names the old key, since only a successful creation would have given it a
    // new one.
    EXPECT_EQ(instances.at("A._testlight._tcp.local").device_key, "10.0.0.1:4000");
}

TEST(MdnsRegistry, AnEmptyRegistrySkipsTheBrowse) {
    TestManager t;
    LogCapture logs;
    // The sink may be null here because the start returns before there is an event to publish.
    EXPECT_FALSE(start_network_discovery(t.manager, nullptr));
    EXPECT_EQ(logs.with_message("no mDNS controller types registered, skipping browse").size(), 1u);
    EXPECT_TRUE(registered_mdns_controller_types().empty());
}

// A browse thread that cannot start is logged and leaves the core without network devices; the
// manager may start the browse again later.
TEST(MdnsRegistry, ABrowseThreadThatCannotStartIsLoggedAndMayBeStartedAgain) {
    TestType lights;
    TestManager t([&](DeviceManagerServices& s) { s.mdns_types = {lights.type()}; });
    LogCapture logs;
    velkora::test::RefusedThreads threads;
    EXPECT_FALSE(start_network_discovery(t.manager, nullptr, threads.start()));
    EXPECT_EQ(threads.refused(), 1);
    const auto failures = logs.with_message("failed to spawn device-discovery-mdns thread");
    ASSERT_EQ(failures.size(), 1u);
    // This is the Linux text for EAGAIN, the error a thread start gives when the system lacks the
    // resources for it.
    EXPECT_EQ(failures[0]["err"], "Resource temporarily unavailable");
    // The flag has to be cleared after a failed start, or the next call would take the browse for
    // running and not try again.
    EXPECT_FALSE(t.manager->mdns_started.load());
    EXPECT_FALSE(start_network_discovery(t.manager, nullptr, threads.start()));
    EXPECT_EQ(threads.refused(), 2) << "the second start tried again";
}

TEST(MdnsRegistry, KeepsTheFirstOfTwoRegistrationsOfOneType) {
    TestType first;
    TestType second;
    LogCapture logs;
    std::vector<std::string> order;
    auto table = build_service_type_table({first.type(), second.type()}, order);
    EXPECT_EQ(order, std::vector<std::string>{kType});
    ASSERT_EQ(logs.with_message("duplicate mDNS service type registration, keeping first").size(), 1u);
    (void)table.at(kType)(MdnsServiceRecord{});
    // Calling the stored creator shows whose it is: the record lands in the list of the first
    // type.
    EXPECT_EQ(first.seen->size(), 1u);
    EXPECT_TRUE(second.seen->empty());
}

TEST(MdnsDiscoveryThread, BrowsesEachTypeAndHandlesItsEvents) {
    // The factory runs on the discovery thread and the test polls from its own, so the daemon
    // pointer is handed over through an atomic. It does not own the daemon, and the test last uses
    // it for the shutdown.
    auto daemon = std::make_shared<std::atomic<platform::FakeMdnsDaemon*>>(nullptr);
    TestType lights;
    TestManager t([&](DeviceManagerServices& s) {
        s.mdns_daemon = [daemon]() -> std::expected<std::unique_ptr<platform::MdnsDaemon>, std::string> {
            auto made = std::make_unique<platform::FakeMdnsDaemon>();
            made->fail_browse("_broken._tcp", "bad type");
            *daemon = made.get();
            return std::unique_ptr<platform::MdnsDaemon>(std::move(made));
        };
    });
    auto sink = std::make_shared<test::RecordingSink>();
    LogCapture logs;
    std::vector<std::string> order;
    auto table = build_service_type_table({lights.type()}, order);
    // The type that cannot be browsed comes first, to show that its error does not keep the next
    // one from being browsed.
    std::thread discovery(run_network_discovery, t.manager, sink, std::vector<std::string>{"_broken._tcp", kType}, table);
    while (daemon->load() == nullptr || daemon->load()->browsed().size() < 1) std::this_thread::yield();
    {
        // The sender lives in this block, so the test holds none by the time the daemon is shut
        // down.
        auto sender = daemon->load()->sender(kType);
        ASSERT_TRUE(sender);
        platform::MdnsBrowseEvent event;
        event.kind = platform::MdnsBrowseEvent::Kind::service_resolved;
        event.service_type = kType;
        event.resolved = service("A._testlight._tcp.local", {MdnsAddress::v4(10, 0, 0, 1)}, 4000);
        ASSERT_TRUE(sender->try_send(event));
    }
    while (sink->events().empty()) std::this_thread::yield();
    daemon->load()->shutdown();  // every browse ends: the thread ends
    discovery.join();
    // Read after the join, so the discovery thread can no longer be changing the table.
    EXPECT_EQ(t.ports(), std::vector<std::string>{"10.0.0.1:4000"});
    const auto browse_errors = logs.with_message("failed to browse mDNS service type");
    ASSERT_EQ(browse_errors.size(), 1u);
    EXPECT_EQ(browse_errors[0]["service_type"], "_broken._tcp");
}

TEST(MdnsDiscoveryThread, EndsWhenNothingCanBeBrowsed) {
    TestManager t;
    LogCapture logs;
    // Runs on the test thread, so the test finishes only if the function returns by itself. No
    // daemon factory was set up, and creating the daemon fails.
    run_network_discovery(t.manager, nullptr, {kType}, {});
    EXPECT_EQ(logs.with_message("failed to create mDNS daemon").size(), 1u);

    // The factory is replaced on the same manager. Now a daemon exists but refuses the one type,
    // which is the other way to end early.
    t.manager->services.mdns_daemon = []() -> std::expected<std::unique_ptr<platform::MdnsDaemon>, std::string> {
        auto made = std::make_unique<platform::FakeMdnsDaemon>();
        made->fail_browse(kType, "bad type");
        return std::unique_ptr<platform::MdnsDaemon>(std::move(made));
    };
    run_network_discovery(t.manager, nullptr, {kType}, {});
    EXPECT_EQ(logs.with_message("no mDNS service types could be browsed").size(), 1u);
}

}  // namespace
}  // namespace velkora::manager
