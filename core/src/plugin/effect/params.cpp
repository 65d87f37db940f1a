/*
 * Turns the parameter list of a plugin manifest into typed definitions, or into the text of the
 * first error found. validate_manifest_params takes the parameters in order, first the dependency
 * and then the kind of each, and kind_from fills in defaults and checks them by kind. A dependency
 * value of the wrong type is quoted in its message through json_diagnostic_form, which writes a
 * JSON value along with its type. The functions keep no state between calls.
 */
#include "plugin/effect/params.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace velkora::plugin::effect {
namespace {

using nlohmann::json;

// Writes the string in quotes with escapes, so that a message shows control characters instead of
// containing them. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable.
void append_debug_string(std::string& out, const std::string& s) {
    out.push_back('"');
    for (char c : s) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for less
        // than 0x20; the unsigned form prevents that.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (b < 0x20 || b == 0x7F)
                out += fmt::format("\\u{{{:x}}}", b);
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

// Appends to out recursively, so [1, true] becomes Array [Number(1), Bool(true)]. Object members
// come out in the order in which json iterates them.
void append_diagnostic(std::string& out, const json& v) {
    switch (v.type()) {
    case json::value_t::null: out += "Null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case json::value_t::number_unsigned: out += fmt::format("Number({})", v.get<std::uint64_t>()); break;
    case json::value_t::number_integer: out += fmt::format("Number({})", v.get<std::int64_t>()); break;
    // The full qualification is needed because json in this file is the nlohmann type, not the
    // project's namespace.
    case json::value_t::number_float: out += "Number(" + ::velkora::json::float_display(v.get<double>()) + ")"; break;
    case json::value_t::string:
        out += "String(";
        append_debug_string(out, v.get_ref<const std::string&>());
        out += ")";
        break;
    case json::value_t::array: {
        out += "Array [";
        bool first = true;
        for (const json& e : v) {
            if (!first) out += ", ";
            first = false;
            append_diagnostic(out, e);
        }
        out += "]";
        break;
    }
    case json::value_t::object: {
        out += "Object {";
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ", ";
            first = false;
            append_debug_string(out, key);
            out += ": ";
            append_diagnostic(out, value);
        }
        out += "}";
        break;
    }
    default: out += "Null"; break;  // binary and discarded values never come from manifests
    }
}

// No value is a success with an empty optional, a boolean gives 1.0 or 0.0, a number gives itself,
// and anything else is an error. Callers therefore test the expected first and pass the inner
// optional on.
std::expected<std::optional<double>, std::string> dependency_number(const std::optional<json>& value,
                                                                    std::string_view field) {
    if (!value) return std::optional<double>();
    if (value->is_boolean()) return std::optional<double>(value->get<bool>() ? 1.0 : 0.0);
    if (value->is_number()) return std::optional<double>(value->get<double>());
    return std::unexpected(fmt::format("Dependency field '{}' must be a number or boolean, got {}", field,
                                       json_diagnostic_form(*value)));
}

std::expected<ParamDependency, std::string> dependency_from(const api::ManifestDependency& d) {
    DependencyBehavior behavior = DependencyBehavior::Disable;
    if (d.behavior) {
        if (*d.behavior == "hide")
            behavior = DependencyBehavior::Hide;
        else if (*d.behavior == "disable")
            behavior = DependencyBehavior::Disable;
        else
            return std::unexpected(fmt::format("Unknown dependency behavior '{}'", *d.behavior));
    }
    auto equals = dependency_number(d.equals, "equals");
    if (!equals) return std::unexpected(equals.error());
    auto not_equals = dependency_number(d.not_equals, "not_equals");
    if (!not_equals) return std::unexpected(not_equals.error());
    // equals and not_equals are checked before this, so a bad value is reported even when there is
    // no key; without a key they are not kept.
    if (!d.key) return UnkeyedDependency{behavior};
    return KeyedDependency{*d.key, *equals, *not_equals, behavior};
}

std::expected<ParamKind, std::string> kind_from(const api::ManifestParam& p) {
    // With nothing given, a parameter is a slider from 0 to 100 in steps of 1 that starts at 0.
    const std::string kind = p.kind.value_or("slider");
    const double min = p.min.value_or(0.0);
    const double max = p.max.value_or(100.0);
    const double step = p.step.value_or(1.0);
    const std::optional<json>& def = p.default_value;
    if (kind == "slider") {
        // A default of the wrong type is passed over here and for select, toggle and color, which
        // then use their own fallback, while range-slider and multi-color refuse it with an error.
        const double value = def && def->is_number() ? def->get<double>() : min;
        return SliderParam{min, max, step, value};
    }
    if (kind == "range-slider" || kind == "range_slider") {
        // The first two fields are the chosen range and the next two its bounds, so without a
        // default the whole range is chosen.
        if (!def) return RangeSliderParam{min, max, min, max, step};
        if (!def->is_array())
            return std::unexpected(fmt::format(
                "Param '{}' default must be an array of two numbers for kind 'range-slider'", p.key));
        if (def->size() != 2)
            return std::unexpected(fmt::format(
                "Param '{}' default must contain exactly two numbers for kind 'range-slider'", p.key));
        for (std::size_t i = 0; i < 2; ++i)
            if (!(*def)[i].is_number())
                return std::unexpected(fmt::format(
                    "Param '{}' default value at index {} must be a number for kind 'range-slider'", p.key, i));
        // The pair may come in either order: [80, 20] is stored as 20 to 80.
        const double a = (*def)[0].get<double>();
        const double b = (*def)[1].get<double>();
        return RangeSliderParam{std::min(a, b), std::max(a, b), min, max, step};
    }
    if (kind == "select") {
        SelectParam select;
        select.default_value = def && def->is_number() ? def->get<double>() : 0.0;
        if (p.options)
            for (const api::ManifestSelectOption& o : *p.options) select.options.push_back({o.label, o.value});
        return select;
    }
    if (kind == "toggle") return ToggleParam{def && def->is_boolean() ? def->get<bool>() : false};
    if (kind == "color") return ColorParam{def && def->is_string() ? def->get<std::string>() : std::string("#FFFFFF")};
    if (kind == "multi-color" || kind == "multi_color") {
        // The starting list is one white entry, and the count checks below apply to it too:
        // minCount 3 without a default fails with length 1, so such a manifest must bring its own
        // colours.
        MultiColorParam multi{p.fixed_count, p.min_count, p.max_count, {"#FFFFFF"}};
        if (def) {
            if (!def->is_array())
                return std::unexpected(fmt::format(
                    "Param '{}' default must be an array of hex color strings for kind 'multi-color'", p.key));
            if (def->empty())
                return std::unexpected(fmt::format(
                    "Param '{}' default must contain at least one color for kind 'multi-color'", p.key));
            multi.default_value.clear();
            for (std::size_t i = 0; i < def->size(); ++i) {
                if (!(*def)[i].is_string())
                    return std::unexpected(
                        fmt::format("Param '{}' default color at index {} must be a string", p.key, i));
                multi.default_value.push_back((*def)[i].get<std::string>());
            }
        }
        const std::uint64_t n = multi.default_value.size();
        const auto& fixed = multi.fixed_count;
        const auto& lo = multi.min_count;
        const auto& hi = multi.max_count;
        // A limit that is not set skips its checks. The order decides which message comes out:
        // fixedCount 4 with minCount 2 reports the two limits, not the length of the default.
        if (fixed && lo && *fixed != *lo)
            return std::unexpected(fmt::format(
                "Param '{}' fixedCount ({}) must match minCount ({}) when both are set", p.key, *fixed, *lo));
        if (fixed && hi && *fixed != *hi)
            return std::unexpected(fmt::format(
                "Param '{}' fixedCount ({}) must match maxCount ({}) when both are set", p.key, *fixed, *hi));
        if (fixed && n != *fixed)
            return std::unexpected(
                fmt::format("Param '{}' default length ({}) must equal fixedCount ({})", p.key, n, *fixed));
        if (lo && hi && *hi < *lo)
            return std::unexpected(fmt::format(
                "Param '{}' maxCount ({}) must be greater than or equal to minCount ({})", p.key, *hi, *lo));
        if (lo && n < *lo)
            return std::unexpected(
                fmt::format("Param '{}' default length ({}) must be at least minCount ({})", p.key, n, *lo));
        if (hi && n > *hi)
            return std::unexpected(
                fmt::format("Param '{}' default length ({}) must not exceed maxCount ({})", p.key, n, *hi));
        return multi;
    }
    return std::unexpected(fmt::format("Unsupported param kind '{}'", kind));
}

}  // namespace

std::string_view dependency_behavior_name(DependencyBehavior behavior) {
    return behavior == DependencyBehavior::Hide ? "hide" : "disable";
}

std::string_view param_kind_name(const ParamKind& kind) {
    // The index counts the alternatives of ParamKind, so this list must keep their order and grow
    // with them. The manifest spellings range_slider and multi_color come back with a hyphen.
    static constexpr std::string_view names[] = {"slider", "range-slider", "select", "toggle", "color", "multi-color"};
    return names[kind.index()];
}

std::string json_diagnostic_form(const nlohmann::json& value) {
    std::string out;
    append_diagnostic(out, value);
    return out;
}

std::expected<std::vector<EffectParamDefinition>, std::string> validate_manifest_params(
    const std::optional<std::vector<api::ManifestParam>>& params) {
    std::vector<EffectParamDefinition> out;
    if (!params) return out;
    out.reserve(params->size());
    for (const api::ManifestParam& p : *params) {
        std::optional<ParamDependency> dependency;
        if (p.dependency) {
            auto d = dependency_from(*p.dependency);
            if (!d) return std::unexpected(d.error());
            dependency = std::move(*d);
        }
        auto kind = kind_from(p);
        // The definitions built so far are dropped with the error, so a caller gets the whole list
        // or none.
        if (!kind) return std::unexpected(kind.error());
        out.push_back(EffectParamDefinition{p.key, p.label, p.group, std::move(*kind), std::move(dependency)});
    }
    return out;
}

}  // namespace velkora::plugin::effect
