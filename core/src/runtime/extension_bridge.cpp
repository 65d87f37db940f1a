#include "runtime/extension_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "json/reader.hpp"
#include "logging/log.hpp"
#include "plugin/extension/extension_runtime.hpp"

namespace velkora::runtime {

namespace asio = boost::asio;

ExtensionEventTarget extension_event_target(std::shared_ptr<plugin::extension::ExtensionRuntime> runtime) {
    return ExtensionEventTarget{
        [](std::string_view event) { return plugin::extension::is_extension_event(event); },
        [runtime = std::move(runtime)](std::string_view event, const nlohmann::json& data) {
            plugin::extension::dispatch_extension_event(*runtime, event, data);
        },
    };
}

std::optional<std::pair<std::string, nlohmann::json>> parse_event_envelope(
    std::string_view text, const std::function<bool(std::string_view)>& is_topic) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto method = value->find("method");
    if (method == value->end() || !method->is_string() || method->get_ref<const std::string&>() != "event")
        return std::nullopt;
    const auto params = value->find("params");
    if (params == value->end() || !params->is_object()) return std::nullopt;
    const auto event = params->find("event");
    if (event == params->end() || !event->is_string()) return std::nullopt;
    std::string name = event->get<std::string>();
    if (!is_topic || !is_topic(name)) return std::nullopt;
    const auto data = params->find("data");
    return std::pair{std::move(name), data == params->end() ? nlohmann::json(nullptr) : std::move(*data)};
}

asio::awaitable<void> run_extension_event_bridge(server::EventReceiver receiver, ExtensionEventTarget target) {
    for (;;) {
        auto text = co_await receiver.async_receive();
        if (!text) {
            if (text.error().lagged()) {
                VLOG_WARN("VelkoraCore", "extension event bridge lagged", {{"skipped", text.error().skipped}});
                continue;
            }
            co_return;  // the broadcaster is gone
        }
        if (!*text) continue;
        if (auto parsed = parse_event_envelope(**text, target.is_extension_event))
            target.dispatch(parsed->first, parsed->second);
    }
}

void spawn_extension_event_bridge(asio::any_io_executor executor, const server::EventBroadcaster& broadcaster,
                                  ExtensionEventTarget target) {
    asio::co_spawn(executor, run_extension_event_bridge(broadcaster.subscribe(), std::move(target)), asio::detached);
}

}  // namespace velkora::runtime
