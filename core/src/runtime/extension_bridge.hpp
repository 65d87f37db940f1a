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

// Where the bridge delivers: the topic test and the hand-over, which must not block. `parsing`,
// when set, is told each time a text is read back in full (the counter of tests and benchmarks).
struct ExtensionEventTarget {
    std::function<bool(std::string_view event)> is_extension_event;
    std::function<void(std::string_view event, const nlohmann::json& data)> dispatch;
    std::function<void()> parsing = {};
};

ExtensionEventTarget extension_event_target(std::shared_ptr<plugin::extension::ExtensionRuntime> runtime);

// The event name and data of a notification whose event `is_topic` accepts; data is null when
// the notification has none.
std::optional<std::pair<std::string, nlohmann::json>> parse_event_envelope(
    std::string_view text, const std::function<bool(std::string_view)>& is_topic);

// The event name of a notification in the broadcaster's own form (head
// {"jsonrpc":"2.0","method":"event","params":{"data": and tail ,"event":"<name>"}}), read from the
// text's tail without parsing it; none for any other text or a name written with escapes.
std::optional<std::string_view> notification_event_name(std::string_view text);

// What the bridge makes of one text: a notification whose name can be read from its tail is
// parsed only when `target.is_extension_event` accepts that name; any other text is parsed in
// full and read as `parse_event_envelope` reads it.
std::optional<std::pair<std::string, nlohmann::json>> bridge_event(std::string_view text,
                                                                   const ExtensionEventTarget& target);

boost::asio::awaitable<void> run_extension_event_bridge(server::EventReceiver receiver, ExtensionEventTarget target);

// Subscribes now and runs the bridge as a task on `executor`; no handle is kept.
void spawn_extension_event_bridge(boost::asio::any_io_executor executor, const server::EventBroadcaster& broadcaster,
                                  ExtensionEventTarget target);

}  // namespace velkora::runtime
