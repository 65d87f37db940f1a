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

std::optional<std::string_view> notification_event_name(std::string_view text) {
    // The broadcaster writes the data compactly between the fixed head and the name, so the
    // last `,"event":"` before the closing `"}}` starts the name, unless the name holds an
    // escaped quote; a name with any escape is left to the full parse.
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","method":"event","params":{"data":)";
    constexpr std::string_view kNameHead = R"(,"event":")";
    constexpr std::string_view kTail = R"("}})";
    if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
    const auto body = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
    const auto quote = body.rfind('"');
    if (quote == std::string_view::npos || quote + 1 < kNameHead.size()) return std::nullopt;
    const auto name = body.substr(quote + 1);
    if (body.substr(quote + 1 - kNameHead.size(), kNameHead.size()) != kNameHead) return std::nullopt;
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    return name;
}

std::optional<std::pair<std::string, nlohmann::json>> bridge_event(std::string_view text,
                                                                   const ExtensionEventTarget& target) {
    // Most of the traffic ("device-led-update", tens of kilobytes, many times a second) is of
    // no interest to extensions: it is turned away by name, before a byte of it is parsed.
    if (const auto name = notification_event_name(text)) {
        if (!target.is_extension_event || !target.is_extension_event(*name)) return std::nullopt;
    }
    if (target.parsing) target.parsing();
    return parse_event_envelope(text, target.is_extension_event);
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
        if (auto parsed = bridge_event(**text, target))
            target.dispatch(parsed->first, parsed->second);
    }
}

void spawn_extension_event_bridge(asio::any_io_executor executor, const server::EventBroadcaster& broadcaster,
                                  ExtensionEventTarget target) {
    // The LED updates of every frame are no extension event: the bridge turns them away by name,
    // so they need not be written for the bridge alone.
    const bool takes_led_updates = target.is_extension_event && target.is_extension_event("device-led-update");
    auto receiver = takes_led_updates ? broadcaster.subscribe() : broadcaster.subscribe_ignoring_led_updates();
    asio::co_spawn(executor, run_extension_event_bridge(std::move(receiver), std::move(target)), asio::detached);
}

}  // namespace velkora::runtime
