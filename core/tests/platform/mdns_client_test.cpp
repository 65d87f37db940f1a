// The multicast-DNS client's address texts and TXT lookups, and the Avahi back-end's start on a
// machine that may have no avahi-daemon.

#include <gtest/gtest.h>

#include "platform/mdns_client.hpp"

namespace velkora::platform {
namespace {

TEST(MdnsAddressText, StandardFormsWithTheScopeOfLinkLocalAddresses) {
    const std::array<std::uint8_t, 16> link_local = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> global = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The scope is written only for a link-local address with a non-zero index: fe80::1 with 5
    // gives "%5", with 0 nothing, and the global address drops its 5.
    const std::pair<MdnsAddress, std::string> cases[] = {
        {MdnsAddress::v4(192, 168, 1, 20), "192.168.1.20"},
        {MdnsAddress::v6(link_local, 5), "fe80::1%5"},
        {MdnsAddress::v6(link_local, 0), "fe80::1"},
        {MdnsAddress::v6(global, 5), "2001:db8::1"},
    };
    for (const auto& [address, text] : cases) EXPECT_EQ(mdns_address_text(address), text);
}

TEST(MdnsTxtProperty, LookupIgnoresLetterCaseAndTakesTheFirst) {
    // "Name" has no value and stands before "name", which has one. The lookup must return the
    // first match even so, and not go on to an entry with a value.
    const std::vector<MdnsTxtProperty> properties = {
        {"model", std::vector<std::uint8_t>{'x'}}, {"Name", std::nullopt}, {"name", std::vector<std::uint8_t>{'b'}}};
    const auto* found = find_txt_property(properties, "NAME");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, "Name");
    // No match gives a null pointer, which callers must tell apart from a found property without a
    // value.
    EXPECT_EQ(find_txt_property(properties, "fw"), nullptr);
}

TEST(AvahiDaemon, StartsOrSaysWhy) {
    auto daemon = create_avahi_daemon();
    // Both outcomes pass: without a daemon the test only requires that the error says something.
    if (!daemon) {
        EXPECT_FALSE(daemon.error().empty());
        return;
    }
    auto browse = (*daemon)->browse("_velkora-test._tcp");
    ASSERT_TRUE(browse) << browse.error();
    // There is no retry here, so the search_started event must already be waiting when browse()
    // returns.
    auto first = browse->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, MdnsBrowseEvent::Kind::search_started);
    (*daemon)->shutdown();
}

}  // namespace
}  // namespace velkora::platform
