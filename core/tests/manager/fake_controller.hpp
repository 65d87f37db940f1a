#pragma once
// A controller with fixed answers that records what it is asked, for the manager's tests.

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "manager/controller.hpp"
#include "manager/effect_tree.hpp"

namespace velkora::manager::testing {

// What the test keeps after the controller has been moved into the manager.
struct FakeControllerLog {
    std::vector<Frame> frames;
    std::vector<std::pair<std::string, std::uint64_t>> led_counts;
    int releases = 0;
    int outputs_calls = 0;
    bool destroyed = false;
};

class FakeController : public Controller {
public:
    std::string port_ = "COM1";
    std::string device_path_;
    std::string manufacturer_ = "Acme";
    std::string model_ = "Strip";
    std::string description_ = "A fake";
    std::string serial_;
    std::string controller_id_ = "controller.acme";
    std::string controller_name_ = "Acme Controller";
    std::optional<std::string> owner_;
    std::vector<OutputDescriptor> outputs_;
    std::string refuse_led_count_;  // error answered by set_output_led_count when not empty
    std::string fail_update_;       // error answered by update (after recording) when not empty
    std::function<void()> on_update;  // called by update after recording the frame
    std::function<void()> on_release;  // called by release after counting it
    std::function<void()> on_destroy;  // called as the controller is destroyed
    bool throw_on_outputs = false;
    bool updates_apart = false;  // update_runs_apart; set before the handle is made
    std::shared_ptr<FakeControllerLog> log = std::make_shared<FakeControllerLog>();

    ~FakeController() override {
        log->destroyed = true;
        if (on_destroy) on_destroy();
    }

    std::string port() const override { return port_; }
    std::string device_path() const override { return device_path_; }
    std::string manufacturer() const override { return manufacturer_; }
    std::string model() const override { return model_; }
    std::string description() const override { return description_; }
    std::string serial_id() const override { return serial_; }
    std::string controller_id() const override { return controller_id_; }
    std::string controller_name() const override { return controller_name_; }
    api::DeviceType device_type() const override { return api::DeviceType::LedStrip; }
    std::optional<std::string> image_url() const override { return std::nullopt; }
    std::vector<OutputDescriptor> outputs() const override {
        ++log->outputs_calls;
        if (throw_on_outputs) throw std::runtime_error("device vanished");
        return outputs_;
    }
    ControllerResult update(const Frame& frame) override {
        log->frames.push_back(frame);
        if (on_update) on_update();
        if (!fail_update_.empty()) return std::unexpected(fail_update_);
        return {};
    }
    ControllerResult set_output_led_count(const std::string& id, std::uint64_t count) override {
        if (!refuse_led_count_.empty()) return std::unexpected(refuse_led_count_);
        log->led_counts.emplace_back(id, count);
        for (auto& o : outputs_)
            if (o.id == id) o.leds_count = count;
        return {};
    }
    std::optional<std::string> release() override {
        ++log->releases;
        if (on_release) on_release();
        return std::string("released");
    }
    std::optional<std::string> owner_plugin_id() const override { return owner_; }
    bool update_runs_apart() const override { return updates_apart; }
};

inline OutputDescriptor linear_output(std::string id, std::uint64_t leds, std::string name = {}) {
    OutputDescriptor d;
    d.name = name.empty() ? id : std::move(name);
    d.id = std::move(id);
    d.output_type = api::SegmentType::Linear;
    d.leds_count = leds;
    d.capabilities.editable = true;
    d.capabilities.min_total_leds = 0;
    d.capabilities.max_total_leds = 1000;
    return d;
}

// A segment of an output's tree, named after its id.
inline SegmentNode segment_node(std::string id, std::uint64_t leds) {
    SegmentNode s;
    s.name = id;
    s.id = std::move(id);
    s.leds_count = leds;
    return s;
}

}  // namespace velkora::manager::testing
