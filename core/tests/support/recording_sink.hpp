#pragma once
// An EventSink that records every event it is given, in order.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/event_broadcaster.hpp"

namespace velkora::test {

class RecordingSink final : public server::EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::json data;
    };

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& data) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), data});
        return {};
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace velkora::test
