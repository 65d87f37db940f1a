/*
 * Keeps the process-wide table of UI API methods and runs a request by its method name.
 * Registration objects add their handlers when built and take them out when destroyed. A request
 * tries the core set first, then the plugin set, so a core method hides a plugin method of the
 * same name. One shared mutex guards both sets.
 */
#include "server/method_router.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "logging/log.hpp"

namespace velkora::server {
namespace {

constexpr std::string_view kMethodRouterTarget = "core_lib::server::handler";

struct MethodTable {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> core;
    std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> plugin;

    auto& of(MethodSet set) { return set == MethodSet::core ? core : plugin; }
};

MethodTable& table() {
    // Built on first use, so registrations at namespace scope can run in any order across source
    // files; it also outlives them, since it is complete before their constructors end.
    static MethodTable instance;
    return instance;
}

std::shared_ptr<const MethodHandler> find(MethodSet set, std::string_view name) {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    auto& methods = t.of(set);
    const auto it = methods.find(name);
    return it == methods.end() ? nullptr : it->second;
}

}  // namespace

MethodRegistration::MethodRegistration(MethodSet set,
                                       std::initializer_list<std::pair<std::string_view, MethodHandler>> methods)
    : set_(set) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    for (const auto& [name, handler] : methods) {
        // The first registration of a name in a set stays. A duplicate is left out of `names_`, so
        // destroying its registration cannot erase the earlier handler.
        auto [it, added] = t.of(set).try_emplace(std::string(name), std::make_shared<const MethodHandler>(handler));
        if (added)
            names_.push_back(it->first);
        else
            logging::error(kMethodRouterTarget, "duplicate ui api method registration", {{"method", name}});
    }
}

MethodRegistration::~MethodRegistration() {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    for (const auto& name : names_) t.of(set_).erase(name);
}

MethodResult dispatch_request(ServerContext& context, std::string_view method, const nlohmann::json& params) {
    // The handler is held by its own reference, so no lock is held while it runs.
    if (auto handler = find(MethodSet::core, method)) return (*handler)(context, params);
    return dispatch_plugin_request(context, method, params);
}

// Skips the core set: a name registered only there answers "Method not found".
MethodResult dispatch_plugin_request(ServerContext& context, std::string_view method, const nlohmann::json& params) {
    if (auto handler = find(MethodSet::plugin, method)) return (*handler)(context, params);
    return std::unexpected("Method not found: " + std::string(method));
}

bool has_method(std::string_view method) {
    return find(MethodSet::core, method) != nullptr || find(MethodSet::plugin, method) != nullptr;
}

}  // namespace velkora::server
