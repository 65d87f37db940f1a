/*
 * Keeps one plugin effect factory for the whole process, guarded by a mutex, and one running flag
 * per thread, which needs no lock because it is `thread_local`.
 */
#include "manager/effect.hpp"

#include <mutex>

#include <fmt/format.h>

namespace velkora::manager {

namespace {

std::mutex& factory_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const PluginEffectFactory>& factory_slot() {
    static std::shared_ptr<const PluginEffectFactory> slot;
    return slot;
}

thread_local std::shared_ptr<const std::atomic<bool>> t_runner_flag;

}  // namespace

void install_plugin_effect_factory(PluginEffectFactory factory) {
    auto installed = factory ? std::make_shared<const PluginEffectFactory>(std::move(factory)) : nullptr;
    std::lock_guard lock(factory_mutex());
    factory_slot() = std::move(installed);
}

EffectResult instantiate_plugin_effect(std::string_view effect_id) {
    std::shared_ptr<const PluginEffectFactory> factory;
    {
        std::lock_guard lock(factory_mutex());
        // Copying the pointer lets the factory run outside the lock: a slow build blocks no other
        // caller, and the copy keeps the factory alive if it is replaced meanwhile.
        factory = factory_slot();
    }
    if (!factory) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
    return (*factory)(effect_id);
}

void set_thread_runner_flag(std::shared_ptr<const std::atomic<bool>> running) { t_runner_flag = std::move(running); }

std::shared_ptr<const std::atomic<bool>> thread_runner_flag() noexcept { return t_runner_flag; }

}  // namespace velkora::manager
