/*
 * Browses mDNS services through the Avahi client library and hands the results out as events on
 * bounded queues, one per browse call. AvahiDaemon runs Avahi's loop on a thread of its own: a
 * found service is reported at once, then a resolver is started whose callback sends the address,
 * port and TXT data. browse takes the poll lock before it touches Avahi objects, and shutdown
 * stops the loop thread before freeing them. FakeMdnsDaemon offers the same interface without a
 * network, guarded by a mutex, and lets its user inject events and failures.
 */
#include "platform/mdns_client.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace velkora::platform {
namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class AvahiDaemon;

// One browsed service type; lives until the daemon shuts down.
struct BrowseContext {
    AvahiDaemon* daemon = nullptr;
    std::string service_type;
    util::BoundedSender<MdnsBrowseEvent> sender;
    AvahiServiceBrowser* browser = nullptr;
};

std::string full_service_name(const char* name, const char* type, const char* domain) {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    // The join escapes dots inside the instance name, so My.Box becomes My\.Box._http._tcp.local.
    // The plain concatenation is used only if the join fails.
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0)
        return std::string(name) + "." + type + "." + domain;
    return buffer;
}

class AvahiDaemon final : public MdnsDaemon {
public:
    ~AvahiDaemon() override { shutdown(); }

    std::expected<void, std::string> start() {
        // The order matters: the client attaches to the poll object, and the thread starts last,
        // so the loop thread finds client_ already set.
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return std::unexpected(std::string("avahi_threaded_poll_new failed"));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiDaemon::on_client, this,
                                   &error);
        if (client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
        if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected(std::string("avahi_threaded_poll_start failed"));
        started_ = true;
        return {};
    }

    std::expected<MdnsBrowseReceiver, std::string> browse(const std::string& service_type) override {
        if (client_ == nullptr) return std::unexpected(std::string("mDNS daemon is shut down"));
        auto [tx, rx] = util::bounded<MdnsBrowseEvent>(kMdnsBrowseQueueCapacity);
        // The lock keeps the loop thread out until the context is complete and search_started has
        // been offered to the queue, so that event comes ahead of the first service_found.
        avahi_threaded_poll_lock(poll_);
        contexts_.push_back(BrowseContext{this, service_type, std::move(tx), nullptr});
        auto& context = contexts_.back();
        context.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_type.c_str(),
                                                    nullptr, AvahiLookupFlags(0), &AvahiDaemon::on_browse, &context);
        std::string error;
        if (context.browser == nullptr) {
            error = avahi_strerror(avahi_client_errno(client_));
            contexts_.pop_back();
        } else {
            (void)context.sender.try_send({MdnsBrowseEvent::Kind::search_started, service_type, {}, {}});
        }
        avahi_threaded_poll_unlock(poll_);
        if (!error.empty()) return std::unexpected(error);
        return std::move(rx);
    }

    void shutdown() override {
        // Makes a second call, such as the destructor's, do nothing.
        if (poll_ == nullptr) return;
        // From here on no callback runs, so contexts and browsers can be freed without the lock.
        // The call waits for the loop thread to end, so shutdown must not be called from a
        // callback.
        if (started_) avahi_threaded_poll_stop(poll_);
        for (auto& context : contexts_) {
            if (context.browser != nullptr) avahi_service_browser_free(context.browser);
            (void)context.sender.try_send({MdnsBrowseEvent::Kind::search_stopped, context.service_type, {}, {}});
        }
        contexts_.clear();  // the senders go: every browse queue closes
        // Also frees resolvers still waiting for an answer; their context pointers are stale by
        // now but no longer used, because the loop has stopped.
        if (client_ != nullptr) avahi_client_free(client_);
        client_ = nullptr;
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

private:
    static void on_client(AvahiClient*, AvahiClientState, void*) {}

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* user) {
        auto* context = static_cast<BrowseContext*>(user);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            (void)context->sender.try_send(
                {MdnsBrowseEvent::Kind::service_found, context->service_type, full_service_name(name, type, domain), {}});
            // The resolver frees itself in its callback.
            (void)avahi_service_resolver_new(context->daemon->client_, interface, protocol, name, type, domain,
                                             AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiDaemon::on_resolve, context);
            break;
        }
        case AVAHI_BROWSER_REMOVE:
            (void)context->sender.try_send(
                {MdnsBrowseEvent::Kind::service_removed, context->service_type, full_service_name(name, type, domain), {}});
            break;
        // Name, type and domain are null for a failure, so this event carries only the service
        // type kept in the context.
        case AVAHI_BROWSER_FAILURE:
            (void)context->sender.try_send({MdnsBrowseEvent::Kind::search_stopped, context->service_type, {}, {}});
            break;
        default: break;
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                           std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
        auto* context = static_cast<BrowseContext*>(user);
        // A failed resolve sends no event: the receiver then has only service_found.
        if (event == AVAHI_RESOLVER_FOUND) {
            MdnsResolvedService service;
            // The event below copies this name before the service is moved into it, as a braced
            // list is evaluated from left to right.
            service.full_name = full_service_name(name, type, domain);
            service.port = port;
            if (address != nullptr) {
                if (address->proto == AVAHI_PROTO_INET) {
                    const auto* b = reinterpret_cast<const std::uint8_t*>(&address->data.ipv4.address);
                    service.addresses.push_back(MdnsAddress::v4(b[0], b[1], b[2], b[3]));
                } else if (address->proto == AVAHI_PROTO_INET6) {
                    std::array<std::uint8_t, 16> bytes{};
                    std::memcpy(bytes.data(), address->data.ipv6.address, 16);
                    // The interface goes along as scope because a link-local address is ambiguous
                    // without its link; a negative index (unspecified) becomes 0.
                    service.addresses.push_back(
                        MdnsAddress::v6(bytes, interface > 0 ? static_cast<std::uint32_t>(interface) : 0));
                }
            }
            // The list is held in reverse order of the record's entries.
            for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                std::size_t size = 0;
                if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
                // No value and an empty value differ: the entry "key" has none, while "key=" gives
                // an empty vector. The size is carried separately, so a value may contain zero
                // bytes.
                MdnsTxtProperty property{key != nullptr ? key : "", std::nullopt};
                if (value != nullptr) property.value = std::vector<std::uint8_t>(value, value + size);
                // Inserting at the front restores the record's order: a, b, c arrive as c, b, a.
                // find_txt_property depends on that order when a key occurs twice.
                service.properties.insert(service.properties.begin(), std::move(property));
                avahi_free(key);
                avahi_free(value);
            }
            (void)context->sender.try_send(
                {MdnsBrowseEvent::Kind::service_resolved, context->service_type, service.full_name, std::move(service)});
        }
        // Reached for found and failure alike, so a resolver answers once and later changes to the
        // service are not followed.
        avahi_service_resolver_free(resolver);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool started_ = false;
    std::list<BrowseContext> contexts_;  // stable addresses for the callbacks
};

}  // namespace

MdnsAddress MdnsAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    MdnsAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

MdnsAddress MdnsAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id) {
    MdnsAddress address;
    address.family = Family::ipv6;
    address.bytes = bytes;
    address.scope_id = scope_id;
    return address;
}

bool MdnsAddress::is_link_local() const {
    // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
    // and fec0 does not.
    return family == Family::ipv6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

std::string mdns_address_text(const MdnsAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.family == MdnsAddress::Family::ipv4) {
        inet_ntop(AF_INET, address.bytes.data(), buffer, sizeof buffer);
        return buffer;
    }
    inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
    std::string text = buffer;
    // Gives for instance fe80::1%3 for interface 3. Other addresses are written without the scope.
    if (address.is_link_local() && address.scope_id != 0) text += "%" + std::to_string(address.scope_id);
    return text;
}

// The first match wins if a key occurs more than once. The pointer refers into properties and
// stays valid only while that vector lives unchanged.
const MdnsTxtProperty* find_txt_property(const std::vector<MdnsTxtProperty>& properties, std::string_view key) {
    for (const auto& property : properties)
        if (ascii_iequal(property.key, key)) return &property;
    return nullptr;
}

std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_avahi_daemon() {
    auto daemon = std::make_unique<AvahiDaemon>();
    // On failure the daemon's destructor frees whatever start had created.
    if (auto started = daemon->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<MdnsDaemon>(std::move(daemon));
}

// Takes effect for later browse calls of that type; the first entry for a type wins.
void FakeMdnsDaemon::fail_browse(std::string service_type, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(service_type), std::move(error));
}

std::optional<util::BoundedSender<MdnsBrowseEvent>> FakeMdnsDaemon::sender(const std::string& service_type) {
    std::lock_guard lock(mutex_);
    for (auto& [type, sender] : senders_)
        if (type == service_type) return sender;
    return std::nullopt;
}

std::vector<std::string> FakeMdnsDaemon::browsed() const {
    std::lock_guard lock(mutex_);
    return browsed_;
}

bool FakeMdnsDaemon::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return shut_down_;
}

std::expected<MdnsBrowseReceiver, std::string> FakeMdnsDaemon::browse(const std::string& service_type) {
    std::lock_guard lock(mutex_);
    // Checked before recording, so a failed browse shows up neither in browsed nor in sender.
    for (const auto& [type, error] : failures_)
        if (type == service_type) return std::unexpected(error);
    browsed_.push_back(service_type);
    auto [tx, rx] = util::bounded<MdnsBrowseEvent>(kMdnsBrowseQueueCapacity);
    senders_.emplace_back(service_type, std::move(tx));
    return std::move(rx);
}

void FakeMdnsDaemon::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // Drops the senders held here, as the real daemon does, but without sending search_stopped.
    senders_.clear();
}

}  // namespace velkora::platform
