// A plugin's ignore rules asked about every entry of a small plugin tree, as the install's copy
// asks them (each file and folder once): an ordinary `.velignore` beside hostile ones. The hostile
// files hold a long run of "**/" segments before a name (the argument is the run's length), or a
// long pattern of "*" and "**" segments, whose matches must cost about as much as the ordinary
// file's. Only the matcher's public interface is used, so that the same file measures an older
// matcher too.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/core/gitignore.hpp"

namespace {

using velkora::plugin::core::GitignoreMatcher;

// A dozen files a few folders deep, and their folders.
const std::vector<std::pair<std::string, bool>>& plugin_tree() {
    static const std::vector<std::pair<std::string, bool>> tree = {
        {"manifest.json", false},
        {"main.lua", false},
        {"README.md", false},
        {".git", true},
        {"lib", true},
        {"lib/colors.lua", false},
        {"lib/util", true},
        {"lib/util/math.lua", false},
        {"lib/util/text.lua", false},
        {"lib/util/deep", true},
        {"lib/util/deep/er", true},
        {"lib/util/deep/er/table.lua", false},
        {"lib/util/deep/er/notes.md", false},
        {"locales", true},
        {"locales/en.json", false},
        {"locales/de.json", false},
        {"assets", true},
        {"assets/img", true},
        {"assets/img/icon.png", false},
        {"assets/img/build.log", false},
    };
    return tree;
}

std::string repeated(std::string_view part, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += part;
    return out;
}

void ask_about_tree(benchmark::State& state, const std::string& ignore_file) {
    GitignoreMatcher rules("plugin");
    rules.add_line(".git/");
    rules.add_text(ignore_file);
    std::size_t ignored = 0;
    for (auto _ : state) {
        ignored = 0;
        for (const auto& [path, is_dir] : plugin_tree()) ignored += rules.is_ignored(path, is_dir);
        benchmark::DoNotOptimize(ignored);
    }
    state.counters["ignored"] = static_cast<double>(ignored);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * plugin_tree().size()));
}

void BM_IgnoreOrdinaryFile(benchmark::State& state) {
    ask_about_tree(state,
                   "# build output and notes\n"
                   "*.log\n"
                   "*.md\n"
                   "!README.md\n"
                   "/build/\n"
                   "node_modules/\n"
                   "docs/**/*.draft\n"
                   "**/tmp/\n"
                   "lib/**/cache\n"
                   "*.[oa]\n"
                   "assets/img/*.psd\n"
                   ".DS_Store\n");
}
BENCHMARK(BM_IgnoreOrdinaryFile);

// "**/" repeated, then a name that no entry has.
void BM_IgnoreFolderRun(benchmark::State& state) {
    ask_about_tree(state, repeated("**/", static_cast<int>(state.range(0))) + "secret.lua\n");
}
BENCHMARK(BM_IgnoreFolderRun)->Arg(10)->Arg(20)->Arg(40);

// Forty "**/" between every name of a path a few folders deep.
void BM_IgnoreFolderRunsBetweenNames(benchmark::State& state) {
    const std::string run = repeated("**/", 40);
    ask_about_tree(state, run + "lib/" + run + "deep/" + run + "nothing.lua\n");
}
BENCHMARK(BM_IgnoreFolderRunsBetweenNames);

// Single stars and "**" mixed with names: patterns that no "**/" run shortens.
void BM_IgnoreManyStars(benchmark::State& state) {
    ask_about_tree(state, repeated("**/*/", 10) + "x\n" + repeated("*a", 20) + "b\n" + "/" +
                              repeated("l*/", 6) + repeated("*", 30) + "z*.lua\n");
}
BENCHMARK(BM_IgnoreManyStars);

}  // namespace
