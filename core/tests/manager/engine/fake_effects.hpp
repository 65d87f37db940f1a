#pragma once
// Effects with fixed behaviour for the engine's tests, built through the plugin effect factory
// while a `FakeEffects` is alive. Each paints every LED one colour (or, as a gradient, LED i as
// (i, 2i, 3i)); a params object with "color": [r, g, b] repaints it. What the instances are asked
// goes to a journal that any thread may write, which also counts the failed creations.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/layout.hpp"
#include "manager/effect.hpp"
#include "manager/effect_catalog.hpp"
#include "manager/runner_calls.hpp"

namespace velkora::manager::testing {

struct EffectJournal {
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::size_t count(const std::string& entry) const {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
    }
    int ticks(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = tick_counts.find(id);
        return it == tick_counts.end() ? 0 : it->second;
    }
    int failures(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = failed_counts.find(id);
        return it == failed_counts.end() ? 0 : it->second;
    }
    std::chrono::nanoseconds last_elapsed(const std::string& id) const {
        std::lock_guard lock(mutex);
        return elapsed.at(id);
    }

    mutable std::mutex mutex;
    std::vector<std::string> entries;  // "<id> resize WxH", "<id> params <json>", "<id> destroyed"
    std::map<std::string, int> tick_counts;
    std::map<std::string, int> failed_counts;  // creations that failed, by id
    std::map<std::string, std::chrono::nanoseconds> elapsed;
    std::map<std::string, Instant> stalled_at;  // the runner's time when a busy tick was ended
};

struct FakeEffectSetup {
    api::Color color{255, 255, 255};
    bool gradient = false;
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    std::string error;  // creation fails with it when not empty
    // Its tick runs on, as a script in an endless loop would, until the runner's watch says that
    // the call is due to end (the instance is stalled then), or, with `busy_for`, until that much
    // of the runner's clock has passed since the tick began (a slow tick, which returns); at most
    // 10 s of real time.
    bool loops = false;
    std::optional<std::chrono::nanoseconds> busy_for;
    // Runs at each turn of that loop: what moves a test's clock.
    std::function<void()> while_busy;
    // Runs at the start of every tick: what happens elsewhere while the effect is busy.
    std::function<void()> during_tick;
};

inline FakeEffectSetup painting(api::Color color) {
    FakeEffectSetup setup;
    setup.color = color;
    return setup;
}

class FakeEffect final : public Effect {
public:
    FakeEffect(std::string id, FakeEffectSetup setup, std::shared_ptr<EffectJournal> journal)
        : id_(std::move(id)), setup_(std::move(setup)), journal_(std::move(journal)) {}
    ~FakeEffect() override { journal_->add(id_ + " destroyed"); }

    std::string id() const override { return id_; }
    std::string name() const override { return "Fake " + id_; }
    void tick(std::chrono::nanoseconds elapsed, std::span<std::uint8_t> rgb) override {
        {
            std::lock_guard lock(journal_->mutex);
            ++journal_->tick_counts[id_];
            journal_->elapsed[id_] = elapsed;
        }
        if (stalled_) {
            std::fill(rgb.begin(), rgb.end(), std::uint8_t{0});
            return;
        }
        if (setup_.during_tick) setup_.during_tick();
        if (setup_.loops && busy_until_due()) {
            stalled_ = true;
            journal_->add(id_ + " stalled");
            std::fill(rgb.begin(), rgb.end(), std::uint8_t{0});
            return;
        }
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
            const auto led = static_cast<std::uint8_t>(i / 3);
            rgb[i] = setup_.gradient ? led : setup_.color.r;
            rgb[i + 1] = setup_.gradient ? static_cast<std::uint8_t>(led * 2) : setup_.color.g;
            rgb[i + 2] = setup_.gradient ? static_cast<std::uint8_t>(led * 3) : setup_.color.b;
        }
    }
    void resize(std::uint32_t width, std::uint32_t height) override {
        journal_->add(fmt::format("{} resize {}x{}", id_, width, height));
    }
    void set_params(const nlohmann::json& params) override {
        journal_->add(id_ + " params " + params.dump());
        if (auto it = params.find("color"); it != params.end() && it->is_array() && it->size() == 3)
            setup_.color = {(*it)[0].get<std::uint8_t>(), (*it)[1].get<std::uint8_t>(), (*it)[2].get<std::uint8_t>()};
    }
    bool is_ready() override { return setup_.ready->load(); }
    bool stalled() const override { return stalled_; }

private:
    // The loop of a busy tick; true when the watch ended it.
    bool busy_until_due() {
        const RunnerCallWatch* watch = thread_call_watch();
        const auto now = [watch] { return watch ? watch->clock()() : std::chrono::steady_clock::now(); };
        const auto began = now();
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until;) {
            if (setup_.while_busy) setup_.while_busy();
            if (watch && watch->due()) {
                std::lock_guard lock(journal_->mutex);
                journal_->stalled_at[id_] = now();
                return true;
            }
            if (setup_.busy_for && now() - began >= *setup_.busy_for) return false;
            std::this_thread::yield();
        }
        return false;
    }

    std::string id_;
    FakeEffectSetup setup_;
    bool stalled_ = false;
    std::shared_ptr<EffectJournal> journal_;
};

// Installs the factory (and a catalogue that knows the effects) for its lifetime.
class FakeEffects {
public:
    FakeEffects() : scoped_(std::make_shared<FakeEffectCatalog>()) {
        install_plugin_effect_factory([journal = journal, setups = setups_](std::string_view id) -> EffectResult {
            std::lock_guard lock(setups->mutex);
            auto it = setups->by_id.find(std::string(id));
            if (it == setups->by_id.end()) return std::unexpected(fmt::format("Effect '{}' not found", id));
            if (!it->second.error.empty()) {
                std::lock_guard journal_lock(journal->mutex);
                ++journal->failed_counts[std::string(id)];
                return std::unexpected(it->second.error);
            }
            journal->add(std::string(id) + " created");
            return std::make_unique<FakeEffect>(std::string(id), it->second, journal);
        });
    }
    ~FakeEffects() { install_plugin_effect_factory({}); }
    FakeEffects(const FakeEffects&) = delete;
    FakeEffects& operator=(const FakeEffects&) = delete;

    // An effect the factory builds; `known` also puts it in the catalogue (a new catalogue is
    // installed, so running runners may go on reading the old one), with the params `defaults`.
    void add(const std::string& id, FakeEffectSetup setup = {}, bool known = true,
             nlohmann::json defaults = nlohmann::json::object()) {
        {
            std::lock_guard lock(setups_->mutex);
            setups_->by_id[id] = std::move(setup);
        }
        if (known) make_known(id, std::move(defaults));
    }
    void make_known(const std::string& id, nlohmann::json defaults = nlohmann::json::object()) {
        known_.add(id, std::move(defaults));
        install_effect_catalog(std::make_shared<FakeEffectCatalog>(known_));
    }

    std::shared_ptr<EffectJournal> journal = std::make_shared<EffectJournal>();

private:
    struct Setups {
        std::mutex mutex;
        std::map<std::string, FakeEffectSetup> by_id;
    };
    FakeEffectCatalog known_;
    ScopedEffectCatalog scoped_;
    std::shared_ptr<Setups> setups_ = std::make_shared<Setups>();
};

}  // namespace velkora::manager::testing
