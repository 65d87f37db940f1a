/*
 * Loads, saves and caches the shell settings kept in app.json. Text passes a strict JSON parse
 * into a PersistedAppConfigFile, whose optional fields keep a missing value apart from a set one,
 * and a hand-made writer turns the record back into text. AppConfigCache holds the values in use;
 * the launch-on-startup flag is not stored there but asked of AutostartAccess when a config is put
 * together. load_app_config_at_startup has to fill the cache before anything saves, because a save
 * rebuilds the whole file from the cache or the given config. A failed save leaves the cached
 * values as they were.
 */
#include "api/app_config.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "api/shell_log.hpp"
#include "api/strict_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/program.hpp"

namespace velkora::shell {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 is replaced with U+FFFD instead of making `dump` throw, and valid non-ASCII
// characters stay unescaped.
std::string app_config_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// One item that is not a string refuses the whole list, so a caller gets either all items in order
// or an error. An empty array is a valid, empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const json& value, std::string_view key) {
    if (!value.is_array())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected a sequence for `" + std::string(key) + "`");
    std::vector<std::string> items;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::unexpected("invalid type: " + json_type_name(item) + ", expected a string in `" + std::string(key) + "`");
        items.push_back(item.get<std::string>());
    }
    return items;
}

std::expected<std::string, std::string> read_string(const json& value, std::string_view key) {
    if (!value.is_string())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected a string for `" + std::string(key) + "`");
    return value.get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are errors, as is null, which a caller must skip
// beforehand where it is allowed.
std::expected<bool, std::string> read_bool(const json& value, std::string_view key) {
    if (!value.is_boolean())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected a boolean for `" + std::string(key) + "`");
    return value.get<bool>();
}

// Appends to `out`. The indents of four and two spaces fit a value whose key write_app_config_file
// indents by two: "a" and "b" give `[`, then `"a",` and `"b"` on lines of their own, then `]`
// under the key.
void write_list(std::string& out, const std::vector<std::string>& items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "    " + app_config_quoted(items[i]);
        if (i + 1 < items.size()) out += ',';
        out += '\n';
    }
    out += "  ]";
}

// The code points with the Unicode White_Space property. Zero width space (U+200B) does not have
// it, so trimming keeps that character.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes; invalid bytes count as one non-space byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    // `i` must lie inside the text. Going through unsigned char matters: with a signed char, bytes
    // from 0x80 up would be negative and pass the ASCII test below.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A stray continuation byte, or a sequence that the end of the text cuts short, advances by
    // one byte, so a scan always moves on and never reads past the end.
    if (length == 1 || i + length > text.size()) return {0xFFFD, 1};
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For E3 80 80 the lead gives 3, and two shifts by six make 0x3000, the ideographic
    // space.
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {c, length};
}

// Works on whole code points, since a byte-wise trim would miss the multi-byte spaces. Spaces
// inside the text stay.
std::string trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, n] = decode_at(text, start);
        if (!is_unicode_space(c)) break;
        start += n;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering the position after the last
    // non-space character. For " a b " start is 1, end moves to 2 and then 4, and the result is "a
    // b". Text of spaces alone leaves end equal to start, which gives an empty string.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        auto [c, n] = decode_at(text, i);
        i += n;
        if (!is_unicode_space(c)) end = i;
    }
    return std::string(text.substr(start, end - start));
}

// UTC time down to the millisecond, without colons or spaces so that it can be part of a file
// name. The fixed width makes such names sort by time.
std::string utc_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r fills the caller's own `tm`, whereas gmtime would return a buffer shared by all
    // threads.
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// `minimize_to_tray` stays unset: the close behaviour is always set here, and loading looks at the
// flag only when that is missing. The caller must already have put the real autostart state into
// `config`, which is copied as it stands.
PersistedAppConfigFile record_to_save(const AppConfig& config, const std::optional<std::string>& frontend_path) {
    PersistedAppConfigFile record;
    record.window_close_behavior = config.window_close_behavior;
    record.launch_on_startup = config.launch_on_startup;
    record.unpinned_extension_page_ids = config.unpinned_extension_page_ids;
    record.locale_preference = config.locale_preference;
    record.favorite_effect_ids = config.favorite_effect_ids;
    record.frontend_path = frontend_path;
    return record;
}

}  // namespace

std::string_view window_close_behavior_name(WindowCloseBehavior behavior) {
    switch (behavior) {
    case WindowCloseBehavior::ask: return "ask";
    case WindowCloseBehavior::close_to_tray: return "close_to_tray";
    case WindowCloseBehavior::exit_app: return "exit_app";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "ask";
}

// Names match exactly, case included. Null is refused here, so parse_app_config_file skips it
// before calling, while parse_app_config lets it fail.
std::expected<WindowCloseBehavior, std::string> parse_window_close_behavior(const json& value) {
    if (!value.is_string())
        return std::unexpected("invalid type: " + json_type_name(value) + ", expected one of `ask`, `close_to_tray`, `exit_app`");
    // Borrows the string without a copy. The type check above has to come first, because `get_ref`
    // throws on a value of another type.
    const auto& text = value.get_ref<const std::string&>();
    if (text == "ask") return WindowCloseBehavior::ask;
    if (text == "close_to_tray") return WindowCloseBehavior::close_to_tray;
    if (text == "exit_app") return WindowCloseBehavior::exit_app;
    return std::unexpected("unknown variant `" + text + "`, expected one of `ask`, `close_to_tray`, `exit_app`");
}

// One bad value refuses the whole file, so no half-read record gets out. Missing keys keep the
// record's defaults and unknown keys are ignored. Null counts as missing for windowCloseBehavior,
// minimizeToTray and frontendPath; for the other known keys it is an error.
std::expected<PersistedAppConfigFile, std::string> parse_app_config_file(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected("invalid type: " + json_type_name(*value) + ", expected an object");
    PersistedAppConfigFile record;
    for (const auto& [key, item] : value->items()) {
        if (key == "windowCloseBehavior") {
            // The simple layout writes null for an unset behaviour, so null has to read back as
            // unset.
            if (item.is_null()) continue;
            auto behavior = parse_window_close_behavior(item);
            if (!behavior) return std::unexpected(behavior.error());
            record.window_close_behavior = *behavior;
        } else if (key == "minimizeToTray") {
            if (item.is_null()) continue;
            auto flag = read_bool(item, key);
            if (!flag) return std::unexpected(flag.error());
            record.minimize_to_tray = *flag;
        } else if (key == "launchOnStartup") {
            auto flag = read_bool(item, key);
            if (!flag) return std::unexpected(flag.error());
            record.launch_on_startup = *flag;
        } else if (key == "unpinnedExtensionPageIds" || key == "favoriteEffectIds") {
            auto list = read_string_list(item, key);
            if (!list) return std::unexpected(list.error());
            (key == "favoriteEffectIds" ? record.favorite_effect_ids : record.unpinned_extension_page_ids) = std::move(*list);
        } else if (key == "localePreference") {
            auto text_value = read_string(item, key);
            if (!text_value) return std::unexpected(text_value.error());
            record.locale_preference = std::move(*text_value);
        } else if (key == "frontendPath") {
            if (item.is_null()) continue;
            auto text_value = read_string(item, key);
            if (!text_value) return std::unexpected(text_value.error());
            record.frontend_path = std::move(*text_value);
        }
    }
    return record;
}

// Members are gathered first and joined at the end, so that commas fall only between those
// present. The simple layout writes null for an unset windowCloseBehavior or minimizeToTray and
// puts frontendPath after launchOnStartup; otherwise unset ones are left out and frontendPath
// comes last. An unset frontendPath is left out in both. The text ends at the closing brace,
// without a newline.
std::string write_app_config_file(const PersistedAppConfigFile& record, AppConfigFileLayout layout) {
    const bool simple = layout == AppConfigFileLayout::simple;
    std::vector<std::string> lines;
    if (record.window_close_behavior)
        lines.push_back("\"windowCloseBehavior\": " + app_config_quoted(window_close_behavior_name(*record.window_close_behavior)));
    else if (simple)
        lines.push_back("\"windowCloseBehavior\": null");
    if (record.minimize_to_tray) lines.push_back(std::string("\"minimizeToTray\": ") + (*record.minimize_to_tray ? "true" : "false"));
    else if (simple) lines.push_back("\"minimizeToTray\": null");
    lines.push_back(std::string("\"launchOnStartup\": ") + (record.launch_on_startup ? "true" : "false"));
    const std::string frontend = record.frontend_path ? "\"frontendPath\": " + app_config_quoted(*record.frontend_path) : "";
    if (simple && record.frontend_path) lines.push_back(frontend);
    std::string list;
    write_list(list, record.unpinned_extension_page_ids);
    lines.push_back("\"unpinnedExtensionPageIds\": " + list);
    lines.push_back("\"localePreference\": " + app_config_quoted(record.locale_preference));
    // write_list appends, so without this the favourites would follow the text of the first list.
    list.clear();
    write_list(list, record.favorite_effect_ids);
    lines.push_back("\"favoriteEffectIds\": " + list);
    if (!simple && record.frontend_path) lines.push_back(frontend);
    std::string out = "{\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += "  " + lines[i];
        if (i + 1 < lines.size()) out += ',';
        out += '\n';
    }
    out += '}';
    return out;
}

// `ordered_json` keeps the keys in the order set here, where plain `json` would sort them. The
// frontend path is not part of this form.
nlohmann::ordered_json app_config_json(const AppConfig& config) {
    nlohmann::ordered_json record;
    record["windowCloseBehavior"] = window_close_behavior_name(config.window_close_behavior);
    record["launchOnStartup"] = config.launch_on_startup;
    record["unpinnedExtensionPageIds"] = config.unpinned_extension_page_ids;
    record["localePreference"] = config.locale_preference;
    record["favoriteEffectIds"] = config.favorite_effect_ids;
    return record;
}

// A key left out gets the AppConfig default, not the value now in use, so a caller that wants to
// change one setting has to send the others too. Unknown keys are ignored.
std::expected<AppConfig, std::string> parse_app_config(const json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: " + json_type_name(value) + ", expected struct AppConfig");
    AppConfig config;
    for (const auto& [key, item] : value.items()) {
        if (key == "windowCloseBehavior") {
            auto behavior = parse_window_close_behavior(item);
            if (!behavior) return std::unexpected(behavior.error());
            config.window_close_behavior = *behavior;
        } else if (key == "launchOnStartup") {
            auto flag = read_bool(item, key);
            if (!flag) return std::unexpected(flag.error());
            config.launch_on_startup = *flag;
        } else if (key == "unpinnedExtensionPageIds" || key == "favoriteEffectIds") {
            auto list = read_string_list(item, key);
            if (!list) return std::unexpected(list.error());
            (key == "favoriteEffectIds" ? config.favorite_effect_ids : config.unpinned_extension_page_ids) = std::move(*list);
        } else if (key == "localePreference") {
            auto text = read_string(item, key);
            if (!text) return std::unexpected(text.error());
            config.locale_preference = std::move(*text);
        }
    }
    return config;
}

json frontend_launch_options_json(const FrontendLaunchOptions& options) {
    return json{{"showWatermark", options.show_watermark}};
}

std::filesystem::path app_config_path(const std::filesystem::path& dir) { return dir / "app.json"; }

// Tells three cases apart: a missing file returns the initial state with a default record, a file
// that cannot be read or parsed is `invalid` with a reason and still a default record, and `valid`
// carries what was read.
LoadedAppConfigFile read_app_config_file(const std::filesystem::path& dir) {
    LoadedAppConfigFile loaded;
    const auto path = app_config_path(dir);
    std::error_code error;
    // `symlink_status` does not follow links, so an app.json that is a dangling link counts as
    // present and ends as `invalid` when opening fails, not as missing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return loaded;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copying an empty file sets the fail bit on `text`, not on `in`, so an empty file passes the
    // check below and goes on to the parser.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        loaded.state = AppConfigFileState::invalid;
        loaded.error = "Failed to read app config '" + path.string() + "': " + platform::os_error_text(errno);
        return loaded;
    }
    auto record = parse_app_config_file(text.str());
    if (!record) {
        loaded.state = AppConfigFileState::invalid;
        loaded.error = "Failed to parse app config '" + path.string() + "': " + record.error();
        return loaded;
    }
    loaded.state = AppConfigFileState::valid;
    loaded.record = std::move(*record);
    return loaded;
}

// Drops the state and the error, so a broken file looks like a missing one. Code that may
// overwrite the file needs read_app_config_file to tell them apart.
PersistedAppConfigFile load_app_config_file(const std::filesystem::path& dir) { return read_app_config_file(dir).record; }

std::expected<void, std::string> save_app_config_file(const std::filesystem::path& dir,
                                                      const PersistedAppConfigFile& record, AppConfigFileLayout layout) {
    const auto target = app_config_path(dir);
    // Serves the error messages only; write_file_atomic is given just the target.
    const auto temporary = dir / "app.json.tmp";
    auto written = platform::write_file_atomic(target, write_app_config_file(record, layout));
    if (written) return {};
    if (written.error().step == platform::AtomicWriteError::Step::Rename)
        return std::unexpected("Failed to rename app config '" + temporary.string() + "' -> '" + target.string() +
                               "': " + platform::os_error_text(written.error().error_number));
    return std::unexpected("Failed to write app config '" + temporary.string() + "': " + platform::os_error_text(written.error().error_number));
}

// A rename within the folder keeps the content as it is and frees the name app.json for a new
// file. The time stamp keeps copies from earlier runs apart, as a rename would replace a file of
// the same name.
std::expected<std::filesystem::path, std::string> set_aside_app_config_file(const std::filesystem::path& dir) {
    const auto path = app_config_path(dir);
    auto aside = dir / ("app.json.invalid-" + utc_stamp());
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    if (error) return std::unexpected("Failed to set aside app config '" + path.string() + "': " + platform::os_error_text(error.value()));
    return aside;
}

// Missing, empty and blank paths all become nullopt, so later code has one form of "no path" to
// test for.
std::optional<std::string> normalize_path_string(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string trimmed = trim_unicode(*path);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Each field is locked by itself and released before the next, so no two of these mutexes are held
// together and their order cannot deadlock. Consistency holds per field, not across the set.
// `launch_on_startup` is not stored.
void AppConfigCache::apply_statics(const AppConfig& config) {
    { std::lock_guard lock(behavior_mutex_); behavior_ = config.window_close_behavior; }
    { std::lock_guard lock(unpinned_mutex_); unpinned_ = config.unpinned_extension_page_ids; }
    { std::lock_guard lock(locale_mutex_); locale_ = config.locale_preference; }
    { std::lock_guard lock(favorites_mutex_); favorites_ = config.favorite_effect_ids; }
}

WindowCloseBehavior AppConfigCache::window_close_behavior() const {
    std::lock_guard lock(behavior_mutex_);
    return behavior_;
}

void AppConfigCache::set_window_close_behavior(WindowCloseBehavior behavior) {
    std::lock_guard lock(behavior_mutex_);
    behavior_ = behavior;
}

// The startup flag keeps its default here; current_app_config fills it in.
AppConfig AppConfigCache::statics() const {
    AppConfig config;
    config.window_close_behavior = window_close_behavior();
    { std::lock_guard lock(unpinned_mutex_); config.unpinned_extension_page_ids = unpinned_; }
    { std::lock_guard lock(locale_mutex_); config.locale_preference = locale_; }
    { std::lock_guard lock(favorites_mutex_); config.favorite_effect_ids = favorites_; }
    return config;
}

void AppConfigCache::set_configured_frontend_path(const std::optional<std::string>& path) {
    set_cached_frontend_path(normalize_path_string(path));
}

std::optional<std::string> AppConfigCache::cached_frontend_path() const {
    std::lock_guard lock(frontend_mutex_);
    return frontend_path_;
}

// Stores the path as given, which lets persist_frontend_path_with put an earlier value back
// unchanged. A path from outside goes through normalize_path_string first.
void AppConfigCache::set_cached_frontend_path(std::optional<std::string> path) {
    std::lock_guard lock(frontend_mutex_);
    frontend_path_ = std::move(path);
}

// Built on the first call, which C++ makes thread-safe, and shared by the whole process. The
// functions below take the cache as a parameter, so they also work on another instance.
AppConfigCache& app_config_cache() {
    static AppConfigCache cache;
    return cache;
}

AppConfig current_app_config(const AppConfigCache& cache, const AutostartAccess& autostart) {
    AppConfig config = cache.statics();
    // Asked anew at each call; without a `read_state` callback it counts as off.
    config.launch_on_startup = autostart.read_state ? autostart.read_state() : false;
    return config;
}

std::expected<std::string, std::string> current_frontend_path() {
    auto exe = platform::current_exe_path();
    if (!exe) return std::unexpected("Cannot determine current frontend path: " + exe.error());
    auto text = normalize_path_string(exe->string());
    if (!text) return std::unexpected(std::string("Current frontend path is empty"));
    return *text;
}

std::expected<void, std::string> persist_frontend_path(const std::filesystem::path& dir, AppConfigCache& cache,
                                                       const AutostartAccess& autostart,
                                                       const std::optional<std::string>& path) {
    return persist_frontend_path_with(cache, path, [&]() -> std::expected<void, std::string> {
        // Runs after the new path has entered the cache, which is where the record takes it from.
        // The other settings are written again with it, since the file is replaced whole.
        return save_app_config_file(dir, record_to_save(current_app_config(cache, autostart), cache.cached_frontend_path()));
    });
}

// Changes the cache first, then saves, and undoes the change when saving fails. `save` is called
// at most once, and not at all for a blank or unchanged path.
std::expected<void, std::string> persist_frontend_path_with(AppConfigCache& cache, const std::optional<std::string>& path,
                                                            const std::function<std::expected<void, std::string>()>& save) {
    auto normalized = normalize_path_string(path);
    if (!normalized) return std::unexpected(std::string("frontendPath is empty"));
    const auto previous = cache.cached_frontend_path();
    if (previous == normalized) return {};
    // Has to come before `save`, which may read the path from the cache, as the callback of
    // persist_frontend_path does.
    cache.set_cached_frontend_path(normalized);
    auto saved = save();
    if (!saved) {
        cache.set_cached_frontend_path(previous);
        return std::unexpected(saved.error());
    }
    return {};
}

// Fills the cache from disk, then records this program's own path. Problems are logged and not
// returned, so start-up goes on with defaults when the file is unusable.
void load_app_config_at_startup(const std::filesystem::path& dir, AppConfigCache& cache,
                                const AutostartAccess& autostart,
                                std::function<std::expected<std::string, std::string>()> frontend_path) {
    LoadedAppConfigFile loaded = read_app_config_file(dir);
    bool may_write = true;
    if (loaded.state == AppConfigFileState::invalid) {
        auto aside = set_aside_app_config_file(dir);
        if (aside) {
            shell_log(LogLevel::warn, "[app_config] set aside an unreadable app.json",
                      {{"err", loaded.error}, {"path", aside->string()}});
        } else {
            // Writing now would replace the user's file: leave it as it is for this run.
            may_write = false;
            shell_log(LogLevel::warn, "[app_config] failed to set aside an unreadable app.json",
                      {{"err", aside.error()}});
        }
    }
    const PersistedAppConfigFile& file = loaded.record;
    // The file's launchOnStartup is not taken over: the autostart state is the authority, and the
    // next save writes that.
    AppConfig statics;
    // An explicit close behaviour wins. Without one, minimizeToTray decides: true gives
    // `close_to_tray`, false gives `exit_app`, and missing gives `ask`.
    statics.window_close_behavior = file.window_close_behavior.value_or(
        !file.minimize_to_tray ? WindowCloseBehavior::ask
                               : (*file.minimize_to_tray ? WindowCloseBehavior::close_to_tray : WindowCloseBehavior::exit_app));
    statics.unpinned_extension_page_ids = file.unpinned_extension_page_ids;
    statics.locale_preference = file.locale_preference;
    statics.favorite_effect_ids = file.favorite_effect_ids;
    cache.apply_statics(statics);

    // The cache must hold the path on disk before the sync below, which compares against it and
    // skips the write when both are equal.
    cache.set_configured_frontend_path(load_app_config_file(dir).frontend_path);
    if (!may_write) return;
    auto own = frontend_path();
    if (!own) {
        shell_log(LogLevel::warn, "[app_config] failed to sync frontendPath", {{"err", own.error()}});
        return;
    }
    // With no file, or one just set aside, the cached path is empty and differs from `own`, so
    // this call also creates a new app.json.
    if (auto persisted = persist_frontend_path(dir, cache, autostart, *own); !persisted)
        shell_log(LogLevel::warn, "[app_config] failed to sync frontendPath", {{"err", persisted.error()}});
}

// The login entry changes first, then the file, then the cache. A refused login entry therefore
// stops everything before the file is touched.
std::expected<AppConfig, std::string> set_app_config(const std::filesystem::path& dir, AppConfigCache& cache,
                                                     const AutostartAccess& autostart, const AppConfig& config) {
    const bool was_enabled = autostart.read_state ? autostart.read_state() : false;
    if (autostart.apply)
        if (auto applied = autostart.apply(config.launch_on_startup); !applied) return std::unexpected(applied.error());
    AppConfig result = config;
    // The state is read back after applying, so the file and the reply carry what `read_state`
    // reports, not what was asked for.
    result.launch_on_startup = autostart.read_state ? autostart.read_state() : false;
    // AppConfig has no frontend path, so it comes from the cache; without it the save would drop
    // the path from the file.
    auto saved = save_app_config_file(dir, record_to_save(result, cache.cached_frontend_path()));
    if (!saved) {
        shell_log(LogLevel::warn, "[app_config] Failed to persist app config", {{"err", saved.error()}});
        // Neither half of the change stays: the login entry goes back as it was too.
        if (autostart.apply && was_enabled != result.launch_on_startup)
            if (auto undone = autostart.apply(was_enabled); !undone)
                shell_log(LogLevel::warn, "[app_config] failed to restore the login entry", {{"err", undone.error()}});
        // The caller gets the reason the save failed, even when restoring the login entry failed
        // as well; that second error is only logged.
        return std::unexpected(saved.error());
    }
    // Only after a successful save, so the cache never takes on settings that the file refused.
    cache.apply_statics(result);
    return result;
}

}  // namespace velkora::shell
