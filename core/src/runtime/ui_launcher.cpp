/*
 * Finds the interface program and starts it as a detached process. The candidates are worked out
 * afresh on each launch, from app.json and the core's own folder, and are tried in order until one
 * starts. Showing the interface and asking it to close take the same path and differ only in the
 * arguments.
 */
#include "runtime/ui_launcher.hpp"

#include "api/app_config.hpp"

#include <system_error>

#include "json/record.hpp"
#include "logging/log.hpp"
#include "platform/program.hpp"
#include "platform/spawn.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"

namespace velkora::runtime {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kUiLauncherTarget = "core_lib::runtime::ui_launcher";

using api::PersistedAppConfigFile;

// The configured program, when app.json names one that can be started.
std::optional<fs::path> configured_frontend(const fs::path& app_json) {
    // Any problem with the setting gives no path instead of an error, so the search goes on with
    // the program beside the core. A missing file, an absent setting and a blank one are passed
    // over silently; the other cases log a warning.
    std::error_code ec;
    (void)fs::status(app_json, ec);
    if (ec || !fs::exists(app_json, ec)) return std::nullopt;
    auto text = platform::read_utf8_file(app_json);
    if (!text) {
        VLOG_WARN(kUiLauncherTarget, "failed to read frontendPath",
                  {{"err", "Failed to read app config '" + app_json.string() + "': " + text.error()}});
        return std::nullopt;
    }
    auto config = json::read<PersistedAppConfigFile>(*text);
    if (!config) {
        VLOG_WARN(kUiLauncherTarget, "failed to read frontendPath",
                  {{"err", "Failed to parse app config '" + app_json.string() + "': " + config.error()}});
        return std::nullopt;
    }
    if (!config->frontend_path) return std::nullopt;
    const std::string_view trimmed = util::trim_unicode_whitespace(*config->frontend_path);
    if (trimmed.empty()) return std::nullopt;
    const fs::path path{std::string(trimmed)};
    // A relative path would depend on the folder the core happened to be started in.
    if (!path.is_absolute()) {
        VLOG_WARN(kUiLauncherTarget, "frontendPath must be an absolute path", {{"path", path}});
        return std::nullopt;
    }
    if (!is_launchable_frontend(path)) {
        VLOG_WARN(kUiLauncherTarget, "frontendPath in app.json is not a launchable frontend executable", {{"path", path}});
        return std::nullopt;
    }
    return path;
}

// Falls back to the path as given when it can't be resolved, for instance because the file does
// not exist, so a comparison still has something to work with.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// Used for the log record alone. The program receives its arguments as separate strings, so an
// argument that contains a blank needs no quoting here.
std::string join_args(std::span<const std::string> args) {
    std::string joined;
    for (const auto& arg : args) {
        if (!joined.empty()) joined.push_back(' ');
        joined += arg;
    }
    return joined;
}

}  // namespace

bool is_launchable_frontend(const fs::path& path) { return platform::is_program(path); }

void add_frontend_candidate(std::vector<fs::path>& candidates, const fs::path& path) {
    // The resolved form serves only the comparison; the list keeps the path as it was given. If a
    // configured link leads to the program beside the core, the link stays and the second path is
    // dropped.
    const std::string wanted = resolved(path).string();
    for (const auto& entry : candidates)
        if (resolved(entry).string() == wanted) return;
    candidates.push_back(path);
}

std::vector<fs::path> frontend_candidates(const fs::path& config_dir, const UiLaunchSetup& setup) {
    std::vector<fs::path> candidates;
    if (auto configured = configured_frontend(config_dir / "app.json")) candidates.push_back(*configured);

    std::optional<fs::path> own = setup.own_program;
    // An explicit path takes precedence over asking the system. If the system gives none either,
    // only the configured program can be a candidate.
    if (!own) {
        if (auto exe = platform::current_exe_path()) own = *exe;
    }
    if (own && own->has_parent_path()) {
        const fs::path beside = own->parent_path() / "velkora";
        if (is_launchable_frontend(beside)) add_frontend_candidate(candidates, beside);
    }
    return candidates;
}

std::expected<void, std::string> launch_ui(const fs::path& config_dir, std::span<const std::string> args,
                                           const UiLaunchSetup& setup) {
    const auto candidates = frontend_candidates(config_dir, setup);
    if (candidates.empty())
        return std::unexpected("Failed to resolve frontend path from '" + (config_dir / "app.json").string() +
                               "' and no launchable frontend executable was found");

    std::string failures;
    for (const auto& program : candidates) {
        platform::SpawnRequest request{program, std::vector<std::string>(args.begin(), args.end()), std::nullopt};
        // A bare file name has no parent, and the request then keeps its empty working directory.
        if (program.has_parent_path()) request.working_dir = program.parent_path();
        auto pid = platform::spawn_detached(request);
        if (pid) {
            VLOG_INFO(kUiLauncherTarget, "ui process launched", {{"ui_pid", *pid}, {"ui_path", program}, {"args", join_args(args)}});
            // Success means that the process was started; whether it goes on to work is not known
            // here.
            return {};
        }
        const std::string error = "Failed to launch UI '" + program.string() + "': " + pid.error();
        VLOG_WARN(kUiLauncherTarget, "frontend launch attempt failed", {{"path", program}, {"err", error}});
        // Failed attempts are gathered and returned together, separated by "; ", so the caller
        // learns why each candidate failed and not just the last.
        if (!failures.empty()) failures += "; ";
        failures += '\'';
        failures += program.string();
        failures += "': ";
        failures += error;
    }
    return std::unexpected("Failed to launch frontend executable(s): " + failures);
}

std::expected<void, std::string> open_ui(const fs::path& config_dir, std::uint16_t ws_port, const UiLaunchSetup& setup) {
    // The array lives until `launch_ui` returns, and each spawn request copies it. Port 5000 gives
    // the two arguments "--ws-port" and "5000".
    const std::string args[] = {"--ws-port", std::to_string(ws_port)};
    return launch_ui(config_dir, args, setup);
}

// Returns once the program has been started, so success does not say that a running interface has
// closed yet.
std::expected<void, std::string> request_ui_shutdown(const fs::path& config_dir, const UiLaunchSetup& setup) {
    const std::string args[] = {"--core-shutdown-ui"};
    return launch_ui(config_dir, args, setup);
}

}  // namespace velkora::runtime
