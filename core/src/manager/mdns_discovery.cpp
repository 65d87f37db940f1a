/*
 * Turns multicast-DNS browse events into attached and removed network controllers. A successful
 * start claims the manager's started flag and detaches one discovery thread. That thread opens a
 * browse per service type, and a forwarder thread for each browse moves its events into one
 * bounded queue. The discovery thread alone drains the queue, so the instance table, which
 * remembers the device key last recorded for a service's full name, is a plain local without a
 * lock. Removal events are matched by that name, so the table is what leads from a vanished
 * service back to its candidate.
 */
#include "manager/mdns_discovery.hpp"

#include <thread>
#include <utility>

#include "api/event_sink.hpp"
#include "logging/log.hpp"
#include "manager/device_manager.hpp"
#include "manager/inventory.hpp"
#include "platform/os_thread_name.hpp"
#include "platform/thread_name.hpp"
#include "util/text.hpp"

namespace velkora::manager {
namespace {

constexpr std::string_view kMdnsDiscoveryTarget = "core_lib::manager::discovery";

// All browses share one queue, so each event carries the service type it came from; the resolve
// step needs it to find the create operation.
struct TaggedEvent {
    std::string service_type;
    platform::MdnsBrowseEvent event;
};

// Bounds the memory a burst of events can take; beyond this many waiting events the forwarders
// drop new ones instead of waiting.
constexpr std::size_t kEventQueueCapacity = 4096;

// TXT values are raw bytes. A missing value and one that is not valid UTF-8 both come out as an
// empty string, so callers cannot tell them apart.
std::string utf8_value(const std::optional<std::vector<std::uint8_t>>& value) {
    if (!value) return {};
    std::string text(value->begin(), value->end());
    return util::is_valid_utf8(text) ? text : std::string();
}

void emit_to(DeviceManager& manager, const std::shared_ptr<api::EventSink>& sink) {
    if (sink) emit_devices_changed(manager, *sink);
}

}  // namespace

const std::vector<MdnsControllerType>& registered_mdns_controller_types() {
    static const std::vector<MdnsControllerType> types;
    return types;
}

MdnsServiceTypeTable build_service_type_table(const std::vector<MdnsControllerType>& types,
                                              std::vector<std::string>& order) {
    MdnsServiceTypeTable table;
    for (const auto& type : types) {
        // A type enters `order` only together with its table entry, so no type is browsed twice:
        // registrations a, b, a give the order a, b, and a keeps its first create operation.
        if (table.contains(type.service_type)) {
            VLOG_WARN(kMdnsDiscoveryTarget, "duplicate mDNS service type registration, keeping first",
                      {{"service_type", type.service_type}});
            continue;
        }
        table.emplace(type.service_type, type.create);
        order.push_back(type.service_type);
    }
    return table;
}

std::string mdns_device_key(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

void handle_mdns_resolved(DeviceManager& manager, const std::shared_ptr<api::EventSink>& sink,
                          const MdnsServiceTypeTable& types, MdnsInstanceTable& instances,
                          const std::string& service_type, const platform::MdnsResolvedService& service) {
    MdnsServiceRecord record;
    record.full_name = service.full_name;
    const auto* name = platform::find_txt_property(service.properties, "name");
    // The full name stands in only when the property is absent; a "name" property without a
    // readable value leaves the name empty.
    record.name = name != nullptr ? utf8_value(name->value) : service.full_name;

    const platform::MdnsAddress* chosen = nullptr;
    // The first IPv4 address wins wherever it stands: for IPv6, IPv4, IPv4 the second is taken.
    // Without any IPv4 the first address is used, and a service with no address changes nothing.
    for (const auto& address : service.addresses)
        if (address.family == platform::MdnsAddress::Family::ipv4) {
            chosen = &address;
            break;
        }
    if (chosen == nullptr && !service.addresses.empty()) chosen = &service.addresses.front();
    if (chosen == nullptr) return;
    record.address = platform::mdns_address_text(*chosen);
    record.port = service.port;
    const std::string key = mdns_device_key(record.address, record.port);

    bool removed_old = false;
    // The same service under another address or port is a move: its old candidate goes before the
    // new one is attached. A repeated resolve with an unchanged key removes nothing.
    if (auto known = instances.find(record.full_name); known != instances.end() && known->second.device_key != key)
        removed_old = remove_candidate(manager, known->second.device_key, sink).has_value();

    for (const auto& property : service.properties) record.properties[property.key] = utf8_value(property.value);

    auto create = types.find(service_type);
    if (create == types.end() || !create->second) return;
    auto controller = create->second(record);
    // Creation fails in two ways, an error or a null controller; the log text tells them apart,
    // because `error()` may be read only when there is no value.
    if (!controller || !*controller) {
        VLOG_WARN(kMdnsDiscoveryTarget, "failed to create mDNS controller",
                  {{"service_type", service_type}, {"err", controller ? std::string("no controller") : controller.error()}});
        // The old candidate is already gone, so the device list has changed even though nothing
        // replaced it.
        if (removed_old) emit_to(manager, sink);
        return;
    }

    auto attached = attach_and_restore(manager, std::move(*controller), ControllerOrigin::network, sink);
    // Recorded whether or not the attach yielded a device, so that a later move or removal finds
    // the current key by name.
    instances[record.full_name] = {key, service_type};
    if (attached) {
        if (auto view = manager.lighting()->get_device(manager, attached->port))
            manager.services.telemetry->device_connected(*view);
        emit_to(manager, sink);
    } else if (removed_old) {
        emit_to(manager, sink);
    }
}

void handle_mdns_removed(DeviceManager& manager, const std::shared_ptr<api::EventSink>& sink,
                         MdnsInstanceTable& instances, const std::string& full_name) {
    auto known = instances.find(full_name);
    if (known == instances.end()) return;
    // Copied before the erase, which destroys the entry the key lives in.
    const std::string key = known->second.device_key;
    instances.erase(known);
    if (auto removed = remove_candidate_from(manager, key, sink)) {
        manager.services.telemetry->device_disconnected(removed->port, removed->device_id);
        emit_to(manager, sink);
    }
}

void run_network_discovery(std::shared_ptr<DeviceManager> manager, std::shared_ptr<api::EventSink> sink,
                           std::vector<std::string> service_types, MdnsServiceTypeTable types) {
    logging::Span span("devices.mdns_browse", {{"service_type_count", service_types.size()}});
    auto daemon = manager->services.mdns_daemon ? manager->services.mdns_daemon()
                                                : std::expected<std::unique_ptr<platform::MdnsDaemon>, std::string>(
                                                      std::unexpect, "no mDNS client");
    if (!daemon) {
        VLOG_ERROR(kMdnsDiscoveryTarget, "failed to create mDNS daemon", {{"err", daemon.error()}});
        return;
    }
    auto [queue_tx, queue_rx] = util::bounded<TaggedEvent>(kEventQueueCapacity);
    std::vector<std::thread> forwarders;
    for (const auto& service_type : service_types) {
        auto browse = (*daemon)->browse(service_type);
        if (!browse) {
            VLOG_ERROR(kMdnsDiscoveryTarget, "failed to browse mDNS service type", {{"service_type", service_type}, {"err", browse.error()}});
            // A type that cannot be browsed is skipped; the remaining ones are still tried.
            continue;
        }
        try {
            // Each forwarder owns its receiver and its own copy of the sender, so it keeps the
            // queue open for as long as it runs.
            forwarders.emplace_back([receiver = std::move(*browse), sender = queue_tx, service_type]() mutable {
                // mdns_event_forwarder_thread
                while (auto event = receiver.receive()) {
                    // Sending does not wait: a full queue costs this one event and the loop goes
                    // on, while a closed queue ends the forwarder.
                    auto sent = sender.try_send({service_type, std::move(*event)});
                    if (!sent && sent.error() == util::SendError::closed) return;
                    if (!sent) VLOG_WARN(kMdnsDiscoveryTarget, "mDNS event queue full; event dropped", {{"service_type", service_type}});
                }
            });
        } catch (const std::system_error& e) {
            VLOG_ERROR(kMdnsDiscoveryTarget, "failed to spawn mDNS event forwarder", {{"service_type", service_type}, {"err", e.what()}});
            // Unlike a failed browse, a failed thread start ends the setup; forwarders already
            // running keep serving their types.
            break;
        }
    }
    // The queue closes once every forwarder has ended, that is once every browse has ended.
    { auto dropped = std::move(queue_tx); }
    if (forwarders.empty()) {
        VLOG_ERROR(kMdnsDiscoveryTarget, "no mDNS service types could be browsed");
        (*daemon)->shutdown();
        return;
    }

    MdnsInstanceTable instances;
    while (auto tagged = queue_rx.receive()) {
        auto& event = tagged->event;
        if (event.kind == platform::MdnsBrowseEvent::Kind::service_resolved)
            handle_mdns_resolved(*manager, sink, types, instances, tagged->service_type, event.resolved);
        else if (event.kind == platform::MdnsBrowseEvent::Kind::service_removed)
            handle_mdns_removed(*manager, sink, instances, event.full_name);
    }
    (*daemon)->shutdown();
    // Needed before the vector goes out of scope: destroying a `std::thread` that is still
    // joinable terminates the process.
    for (auto& forwarder : forwarders)
        if (forwarder.joinable()) forwarder.join();
}

bool start_network_discovery(std::shared_ptr<DeviceManager> manager, std::shared_ptr<api::EventSink> sink,
                             const platform::ThreadStart& start) {
    std::vector<std::string> order;
    auto table = build_service_type_table(manager->services.mdns_types, order);
    if (table.empty()) {
        VLOG_INFO(kMdnsDiscoveryTarget, "no mDNS controller types registered, skipping browse");
        return false;
    }
    bool expected = false;
    // The exchange lets just one of several concurrent callers turn the flag from false to true;
    // the others return here. An empty table has returned earlier, so it does not claim the flag.
    if (!manager->mdns_started.compare_exchange_strong(expected, true)) {
        VLOG_DEBUG(kMdnsDiscoveryTarget, "mDNS browse already running for this manager");
        return false;
    }
    VLOG_INFO(kMdnsDiscoveryTarget, "starting mDNS browse for " + std::to_string(order.size()) + " service type(s)",
              {{"count", order.size()}});
    // The closure holds shared ownership of the manager and the sink, which keeps both alive for
    // the detached thread, as nobody joins it.
    auto thread = platform::start_thread(
        start, "device-discovery-mdns",
        [manager, sink, order = std::move(order), table = std::move(table)]() mutable {
            platform::set_os_thread_name("vk-mdns");
            run_network_discovery(std::move(manager), std::move(sink), std::move(order), std::move(table));
        });
    if (!thread) {
        // The core runs on without network devices; a later start may try again.
        VLOG_ERROR(kMdnsDiscoveryTarget, "failed to spawn device-discovery-mdns thread", {{"err", thread.error()}});
        manager->mdns_started.store(false);
        return false;
    }
    thread->detach();
    return true;
}

}  // namespace velkora::manager
