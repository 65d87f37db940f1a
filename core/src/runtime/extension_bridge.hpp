#pragma once
// The extension event bridge: one more receiver of the event broadcaster, which reads each
// notification back into its event name and data and hands the events that extensions may
// receive to the extension runtime, in broadcast order. A bridge that falls behind logs how many
// events it lost and goes on; it ends only when the broadcaster is gone.
//
// Log target: VelkoraCore.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/event_broadcaster.hpp"

namespace velkora::plugin::extension {
class ExtensionRuntime;
}

namespace velkora::runtime {

// Where the bridge delivers: the topic test and the hand-over, which must not block.
struct ExtensionEventTarget {
    std::function<bool(std::string_view event)> is_extension_event;
    std::function<void(std::string_view event, const nlohmann::json& data)> dispatch;
};

ExtensionEventTarget extension_event_target(std::shared_ptr<plugin::extension::ExtensionRuntime> runtime);

// The event name and data of a notification whose event `is_topic` accepts; data is null when
// the notification has none.
std::optional<std::pair<std::string, nlohmann::json>> parse_event_envelope(
    std::string_view text, const std::function<bool(std::string_view)>& is_topic);

boost::asio::awaitable<void> run_extension_event_bridge(server::EventReceiver receiver, ExtensionEventTarget target);

// Subscribes now and runs the bridge as a task on `executor`; no handle is kept.
void spawn_extension_event_bridge(boost::asio::any_io_executor executor, const server::EventBroadcaster& broadcaster,
                                  ExtensionEventTarget target);

}  // namespace velkora::runtime
