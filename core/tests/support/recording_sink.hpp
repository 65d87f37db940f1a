#pragma once
// An EventSink that records every event it is given, in order, and wakes the tests that wait for one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/event_sink.hpp"

namespace velkora::test {

class RecordingSink final : public api::EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::json data;
    };

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& data) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), data});
        changed_.notify_all();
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

    std::vector<nlohmann::json> data_of(std::string_view name) const {
        std::lock_guard lock(mutex_);
        return data_locked(name);
    }

    // The data of the events of this name once there are `count` of them, or those there are at
    // the deadline.
    std::vector<nlohmann::json> wait_for(std::string_view name, std::size_t count = 1,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return data_locked(name).size() >= count; });
        return data_locked(name);
    }

private:
    std::vector<nlohmann::json> data_locked(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : events_)
            if (event.name == name) out.push_back(event.data);
        return out;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace velkora::test
