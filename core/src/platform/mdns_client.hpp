#pragma once
// A multicast-DNS service-discovery client: a daemon handle, browsing one service type at a
// time, and the events of a browse (search started, service found, service resolved with its
// full name, host addresses, port and TXT properties, service removed, search stopped). Each
// browse delivers its events into a queue of its own; the queue closes when the browse ends.
//
// The Linux back-end is Avahi (it needs a running avahi-daemon).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.hpp"

namespace velkora::platform {

struct MdnsAddress {
    enum class Family : std::uint8_t { ipv4, ipv6 };
    Family family = Family::ipv4;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, network order
    std::uint32_t scope_id = 0;            // IPv6: the interface index of a link-local address

    static MdnsAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static MdnsAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id = 0);
    bool is_link_local() const;  // fe80::/10
};

// Dotted decimal for IPv4; the usual IPv6 text, followed by "%" and the scope number when the
// address is link-local and the scope is not 0.
std::string mdns_address_text(const MdnsAddress& address);

struct MdnsTxtProperty {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;  // none: the property has no "="
};

// The first property with that key, ignoring ASCII letter case.
const MdnsTxtProperty* find_txt_property(const std::vector<MdnsTxtProperty>& properties, std::string_view key);

struct MdnsResolvedService {
    std::string full_name;
    std::vector<MdnsAddress> addresses;
    std::uint16_t port = 0;
    std::vector<MdnsTxtProperty> properties;
};

struct MdnsBrowseEvent {
    enum class Kind : std::uint8_t { search_started, service_found, service_resolved, service_removed, search_stopped };
    Kind kind = Kind::search_started;
    std::string service_type;
    std::string full_name;            // found, removed
    MdnsResolvedService resolved;     // resolved
};

// A browse's events; bounded, the newest are dropped when nobody reads.
using MdnsBrowseReceiver = util::Receiver<MdnsBrowseEvent>;
inline constexpr std::size_t kMdnsBrowseQueueCapacity = 1024;

class MdnsDaemon {
public:
    virtual ~MdnsDaemon() = default;
    virtual std::expected<MdnsBrowseReceiver, std::string> browse(const std::string& service_type) = 0;
    // Ends every browse (their queues close) and releases the daemon.
    virtual void shutdown() = 0;
};

using MdnsDaemonFactory = std::function<std::expected<std::unique_ptr<MdnsDaemon>, std::string>()>;

// The Avahi client; fails when avahi-daemon cannot be reached.
std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_avahi_daemon();

// A daemon whose browses are fed by the test: `sender` answers the sending end of a browsed
// type's queue (none before it is browsed).
class FakeMdnsDaemon final : public MdnsDaemon {
public:
    void fail_browse(std::string service_type, std::string error);
    std::optional<util::BoundedSender<MdnsBrowseEvent>> sender(const std::string& service_type);
    std::vector<std::string> browsed() const;
    bool is_shut_down() const;

    std::expected<MdnsBrowseReceiver, std::string> browse(const std::string& service_type) override;
    void shutdown() override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, util::BoundedSender<MdnsBrowseEvent>>> senders_;
    std::vector<std::pair<std::string, std::string>> failures_;
    std::vector<std::string> browsed_;
    bool shut_down_ = false;
};

}  // namespace velkora::platform
