/*
 * Turns a filter text into an ordered list of directives and answers whether a record at a given
 * level and target passes. `parse` cuts the text at commas, keeps the items that are well formed,
 * then reduces them to one directive per target with longer targets first. `enabled` depends on
 * that order, because it stops at the first directive whose target is a prefix of the record's.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <optional>

namespace velkora::logging {

namespace {

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::uint8_t> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        // Plain arithmetic on A to Z keeps the result independent of the locale.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
    };
    for (auto [name, level] : names)
        if (lower == name) return level;
    return std::nullopt;
}

std::string level_error(std::string_view text) {
    return "invalid level `" + std::string(text) +
           "`, expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"";
}

// The bytes are compared as unsigned, so those of non-ASCII characters count as above the space
// and are accepted.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return c > ' ' && c != '=' && c != '[' && c != ']' && c != '{' && c != '}' && c != ',' && c != '"';
    });
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text, const std::function<void(std::string_view)>& report) {
    LogFilter filter;
    auto ignore = [&](std::string_view item, const std::string& why) {
        if (report) report("ignoring `" + std::string(item) + "`: " + why);
    };
    while (true) {
        const auto comma = text.find(',');
        const std::string_view raw = text.substr(0, comma);
        const std::string_view item = trim_ascii(raw);
        if (!item.empty()) {
            // Only the first '=' splits: "a=b=info" gives the target "a" and the level text
            // "b=info", which is then rejected.
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(item))
                    filter.directives_.push_back({std::string(), *level});
                else
                    ignore(item, level_error(item));
            } else {
                const std::string_view target = trim_ascii(item.substr(0, eq));
                const std::string_view level_text = trim_ascii(item.substr(eq + 1));
                if (!valid_target(target))
                    ignore(item, "invalid target `" + std::string(target) + "`");
                else if (auto level = parse_level(level_text))
                    filter.directives_.push_back({std::string(target), *level});
                else
                    ignore(item, level_error(level_text));
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (filter.directives_.empty()) filter.directives_.push_back({std::string(), static_cast<std::uint8_t>(Level::error)});

    // Most specific first; a later directive for the same target replaces an earlier one.
    std::vector<Directive> unique;
    // Walking backwards makes the last directive for a target win: "a=info,a=debug" keeps debug.
    for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; }))
            unique.push_back(*it);
    // Two different targets of equal length cannot both be prefixes of one record target, so their
    // relative order has no effect.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    filter.directives_ = std::move(unique);
    // Computed after the duplicates are gone, so "a=trace,a=info" yields 3, not 5.
    for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
    return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    // The first match decides even when it refuses: with "info,core_lib=off", an error from
    // "core_lib::server" is dropped although the bare level would let it through.
    for (const auto& d : directives_)
        if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= d.level;
    return false;
}

}  // namespace velkora::logging
