#pragma once
// Network discovery: the multicast-DNS service types of the network controller types registered
// at build time are browsed; every resolved service instance becomes a controller through its
// type's create operation and is attached with origin network under the key "address:port";
// it is removed again when its service disappears or moves. No type is registered in this
// system, so the browse is skipped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager/controller.hpp"
#include "platform/mdns_client.hpp"
#include "platform/thread_name.hpp"

namespace velkora::api {
class EventSink;
}

namespace velkora::manager {

struct DeviceManager;

struct MdnsServiceRecord {
    std::string full_name;
    std::string name;     // the first TXT "name" (any case), else the full name
    std::string address;  // dotted IPv4, or IPv6 text with "%scope" when link-local
    std::unordered_map<std::string, std::string> properties;
    std::uint16_t port = 0;
};

using MdnsCreate = std::function<std::expected<std::unique_ptr<Controller>, std::string>(const MdnsServiceRecord&)>;

struct MdnsControllerType {
    std::string service_type;
    MdnsCreate create;  // the controller's port must be the instance's device key
};

// The types registered at build time (none).
const std::vector<MdnsControllerType>& registered_mdns_controller_types();

using MdnsServiceTypeTable = std::unordered_map<std::string, MdnsCreate>;
// In registry order; a type already in the table is skipped with a warning. `order` receives
// the service types in the order they were taken.
MdnsServiceTypeTable build_service_type_table(const std::vector<MdnsControllerType>& types,
                                              std::vector<std::string>& order);

struct MdnsInstance {
    std::string device_key;
    std::string service_type;
};
using MdnsInstanceTable = std::unordered_map<std::string, MdnsInstance>;

// The device key of an instance: address, ":", port (IPv6 not bracketed).
std::string mdns_device_key(const std::string& address, std::uint16_t port);

// What the discovery thread does with one resolved or removed instance.
void handle_mdns_resolved(DeviceManager& manager, const std::shared_ptr<api::EventSink>& sink,
                          const MdnsServiceTypeTable& types, MdnsInstanceTable& instances,
                          const std::string& service_type, const platform::MdnsResolvedService& service);
void handle_mdns_removed(DeviceManager& manager, const std::shared_ptr<api::EventSink>& sink,
                         MdnsInstanceTable& instances, const std::string& full_name);

// The body of the discovery thread: creates the daemon, browses every type (one forwarder
// thread each) and handles the events until every browse has ended; then shuts the daemon down.
void run_network_discovery(std::shared_ptr<DeviceManager> manager, std::shared_ptr<api::EventSink> sink,
                           std::vector<std::string> service_types, MdnsServiceTypeTable types);

// Builds the table from the manager's registry; logs "no mDNS controller types registered,
// skipping browse" when it is empty, else starts the thread "device-discovery-mdns" (once per
// manager) through `start` (none: the system's threads). True when a thread was started; a
// thread that cannot start is logged, and a later call may try again.
bool start_network_discovery(std::shared_ptr<DeviceManager> manager, std::shared_ptr<api::EventSink> sink,
                             const platform::ThreadStart& start = {});

}  // namespace velkora::manager
