#pragma once
// A plugin folder for the length of one benchmark: `main.lua` holding the script, and the meta
// of the plugin in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "plugin/core/registry.hpp"

namespace velkora::bench {

class PluginFolder {
public:
    PluginFolder(const char* script, std::string id) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::ofstream(dir_ / "main.lua") << script;
        meta_.id = std::move(id);
        meta_.name = "Bench";
        meta_.dir = dir_;
        meta_.entry_path = dir_ / "main.lua";
        meta_.locales = std::make_shared<const plugin::core::LocaleList>();
    }
    ~PluginFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const plugin::core::PluginMeta& meta() const { return meta_; }

private:
    std::filesystem::path dir_;
    plugin::core::PluginMeta meta_;
};

}  // namespace velkora::bench
