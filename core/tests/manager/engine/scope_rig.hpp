#pragma once
// A device manager with a few fake devices for the tests of the engine's views, scope operations,
// setters, global actions and linked control: a fixed effect catalogue ("wave" with speed and
// colour, "rainbow" with hue), a hand-moved clock, the recording lighting services of the
// discovery fakes (no runner threads: the ensures are journalled) and a recording event sink.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../discovery_fakes.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/engine/device_views.hpp"
#include "manager/output_layout.hpp"
#include "support/recording_sink.hpp"
#include "util/clock.hpp"

namespace velkora::manager::testing {

inline const Instant kRigStart = Instant{} + std::chrono::seconds(1000);

inline api::SegmentDefinition linear_segment(std::string id, std::uint64_t leds) {
    return {std::move(id), "Segment", api::SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

inline OutputDescriptor fixed_output(std::string id, std::uint64_t leds) {
    auto output = linear_output(std::move(id), leds);
    output.capabilities.editable = false;
    return output;
}

struct ScopeRig {
    util::ManualClock clock{kRigStart};
    ScopedEffectCatalog catalog{std::make_shared<FakeEffectCatalog>(
        FakeEffectCatalog{}.add("wave", {{"speed", 1}, {"color", "red"}}).add("rainbow", {{"hue", 0.5}}))};
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    TestManager t{[this](DeviceManagerServices& s) { s.clock = clock.clock(); }};

    DeviceManager& manager() { return *t.manager; }

    // A fake controller with these outputs as a device of its own (or, with the same device
    // path, as a further candidate of one). The manager owns it; the pointer stays valid.
    FakeController* attach(const std::string& port, std::vector<OutputDescriptor> outputs,
                           const std::function<void(FakeController&)>& tweak = {},
                           ControllerOrigin origin = ControllerOrigin::native) {
        auto c = std::make_unique<FakeController>();
        c->port_ = port;
        c->serial_ = port;  // so that every device has an id (and a file) of its own
        c->outputs_ = std::move(outputs);
        if (tweak) tweak(*c);
        FakeController* fake = c.get();
        EXPECT_TRUE(attach_controller(t.manager->table, std::move(c), origin, clock.now()));
        return fake;
    }

    // Runs change(tree) under the device's settings lock.
    template <class F>
    void edit(const std::string& port, F&& change) {
        t.edit_settings(port, std::forward<F>(change));
    }

    // Selects an effect directly on a node at the rig's current time.
    void select(const std::string& port, const Scope& scope, const std::string& effect_id) {
        edit(port, [&](DeviceEffectConfig& tree) {
            auto node = node_at_scope(tree, scope);
            ASSERT_TRUE(node) << node.error();
            (*node)->selection.selected = effect_id;
            (*node)->selection.selected_at = clock.now();
        });
    }

    void segment(const std::string& port, const std::string& output_id, std::vector<api::SegmentDefinition> segments) {
        edit(port, [&](DeviceEffectConfig& tree) {
            auto installed = validate_output_layout(*tree.find_output(output_id), std::move(segments));
            ASSERT_TRUE(installed) << installed.error();
        });
    }

    api::DeviceDto view(const std::string& port) {
        auto device = engine::get_device(*t.manager, port);
        EXPECT_TRUE(device) << device.error();
        return device.value_or(api::DeviceDto{});
    }
    nlohmann::json view_json(const std::string& port) { return api::device_dto_to_value(view(port)); }

    std::vector<std::string> journal(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& entry : t.journal->entries())
            if (entry.starts_with(prefix)) out.push_back(entry);
        return out;
    }
};

}  // namespace velkora::manager::testing
