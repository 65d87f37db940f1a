#pragma once
// The UI API method router. Each group of methods registers itself in its own source file with
// one static registration, for example
//
//   namespace {
//   const server::MethodRegistration device_methods(server::MethodSet::core, {
//       {"get_devices", get_devices},
//       {"get_device", get_device},
//   });
//   }
//
// so nothing central changes when a group is added. Names are compared exactly (bytes, case
// included); a name that no group registered fails with "Method not found: <name>".
//
// A group lives in a file of core/src/server named `<group>_methods.cpp`: the build links those
// files whole into the core and into every test program, since nothing else refers to their
// registrations and a plain archive would lose them.

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora::server {

struct ServerContext;

// A method answers a JSON value or an error text (code -1 in the reply); it never builds a
// reply itself.
using MethodResult = std::expected<nlohmann::json, std::string>;
using MethodHandler = std::function<MethodResult(ServerContext& context, const nlohmann::json& params)>;

// The core methods, and the plugin methods behind `dispatch_plugin_request`.
enum class MethodSet { core, plugin };

// Registers methods for as long as it lives (a static object keeps them for the process). A
// name that is already registered keeps its first handler and is logged as an error.
class MethodRegistration {
public:
    MethodRegistration(MethodSet set, std::initializer_list<std::pair<std::string_view, MethodHandler>> methods);
    ~MethodRegistration();
    MethodRegistration(const MethodRegistration&) = delete;
    MethodRegistration& operator=(const MethodRegistration&) = delete;

private:
    MethodSet set_;
    std::vector<std::string> names_;
};

// The router: core names first, then `dispatch_plugin_request`.
MethodResult dispatch_request(ServerContext& context, std::string_view method, const nlohmann::json& params);

// The router of the plugin methods.
MethodResult dispatch_plugin_request(ServerContext& context, std::string_view method, const nlohmann::json& params);

// Whether a method of that name is registered, in either set.
bool has_method(std::string_view method);

}  // namespace velkora::server
