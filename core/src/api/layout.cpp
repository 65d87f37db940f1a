/*
 * Reads a screen region from JSON text or from a parsed value, as an object tagged with "kind" or
 * as an array that starts with the kind. The two codec entry points only separate the kind from
 * the remaining data; shared helpers then check that data and build the region, so text and values
 * follow the same rules. The functions at the end are thin wrappers that give callers the JSON
 * layer's conversions for regions, segments, type names and colours.
 */
#include "api/layout.hpp"

#include <array>
#include <utility>

namespace velkora::json {

namespace {

using api::ScreenRegion;
using Kind = api::ScreenRegion::Kind;

// The order matters twice: it matches the indexes in rect_field, and it is the element order of
// the array form, [kind, x, y, width, height].
constexpr std::array<std::string_view, 4> rect_keys = {"x", "y", "width", "height"};

// Any index above 2 yields the height, so callers must keep it below 4.
std::uint32_t& rect_field(api::ScreenRect& rect, std::size_t index) {
    switch (index) {
        case 0: return rect.x;
        case 1: return rect.y;
        case 2: return rect.width;
        default: return rect.height;
    }
}

// The type is checked first because `get_ref` needs a string.
Kind kind_from_value(const Value& v) {
    if (!v.is_string()) throw invalid_type(unexpected_text(v), "variant identifier");
    return Codec<Kind>::lookup(v.get_ref<const std::string&>());
}

// The entries of an object other than "kind", in the order they came.
using Entries = std::vector<std::pair<std::string, Value>>;

// A kind other than Custom ignores its entries, even an "x" of the wrong type, whereas the array
// form refuses extra elements.
ScreenRegion region_from_entries(Kind kind, const Entries& entries) {
    if (kind != Kind::Custom) return ScreenRegion{kind, {}};
    ScreenRegion out{Kind::Custom, {}};
    std::array<bool, 4> seen{};
    for (const auto& [key, value] : entries) {
        std::size_t index = 0;
        while (index < rect_keys.size() && rect_keys[index] != key) ++index;
        if (index == rect_keys.size()) continue;
        // Matters for entries read from text, where a repeated key is still present; an object
        // value holds each key once.
        if (seen[index]) throw duplicate_field(rect_keys[index]);
        Codec<std::uint32_t>::read_value(value, rect_field(out.rect, index), {});
        seen[index] = true;
    }
    // The first absent key in rect_keys order is reported: with only "y" and "height" given, the
    // error names "x".
    for (std::size_t i = 0; i < rect_keys.size(); ++i)
        if (!seen[i]) throw missing_field(rect_keys[i]);
    return out;
}

// The elements of an array after the kind.
ScreenRegion region_from_elements(Kind kind, const std::vector<Value>& rest) {
    if (kind != Kind::Custom) {
        // The length leaves out the kind, so a two-element array reports 1.
        if (!rest.empty()) throw invalid_length(rest.size(), "0 elements in sequence");
        return ScreenRegion{kind, {}};
    }
    ScreenRegion out{Kind::Custom, {}};
    for (std::size_t i = 0; i < rect_keys.size(); ++i) {
        // `i` equals the number of coordinates found: a kind followed by two numbers fails here
        // with length 2.
        if (i >= rest.size()) throw invalid_length(i, "struct variant ScreenRegion::Custom with 4 elements");
        Codec<std::uint32_t>::read_value(rest[i], rect_field(out.rect, i), {});
    }
    // Checked after the four reads, so a bad coordinate is reported before a surplus element.
    if (rest.size() > rect_keys.size()) throw invalid_length(rest.size(), "4 elements in sequence");
    return out;
}

constexpr std::string_view region_expected = "internally tagged enum ScreenRegion";

}  // namespace

void Codec<api::ScreenRegion>::read_text(TextReader& r, api::ScreenRegion& out, std::string_view) {
    detail::at_value(r, [&](char c) {
        if (c == '{') {
            r.enter();
            r.eat_char();
            std::optional<Kind> kind;
            // Entries are held back because "kind" may come after the coordinates, and only the
            // kind decides whether they are used.
            Entries entries;
            detail::inside(
                r,
                [&] {
                    bool first = true;
                    std::string key;
                    while (r.next_key(first, key)) {
                        if (key == "kind") {
                            if (kind) throw duplicate_field("kind");
                            r.parse_object_colon();
                            kind = Codec<Kind>::read_identifier(r);
                        } else {
                            r.parse_object_colon();
                            entries.emplace_back(std::move(key), r.parse_value());
                        }
                    }
                },
                &TextReader::end_map);
            // Can be decided only once the whole object is read, as "kind" may be its last key.
            if (!kind) throw missing_field("kind");
            out = region_from_entries(*kind, entries);
        } else if (c == '[') {
            r.enter();
            r.eat_char();
            std::optional<Kind> kind;
            std::vector<Value> rest;
            detail::inside(
                r,
                [&] {
                    bool first = true;
                    // An empty array counts as a missing kind, not as a wrong length; the value
                    // reader below does the same.
                    if (!r.next_element(first)) throw missing_field("kind");
                    kind = Codec<Kind>::read_identifier(r);
                    while (r.next_element(first)) rest.push_back(r.parse_value());
                },
                &TextReader::end_seq);
            out = region_from_elements(*kind, rest);
        } else {
            throw r.peek_invalid_type(region_expected);
        }
    });
}

void Codec<api::ScreenRegion>::read_value(const Value& v, api::ScreenRegion& out, std::string_view) {
    if (v.is_object()) {
        const auto tag = v.find("kind");
        if (tag == v.end()) throw missing_field("kind");
        const Kind kind = kind_from_value(*tag);
        Entries entries;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "kind") entries.emplace_back(it.key(), it.value());
        out = region_from_entries(kind, entries);
        return;
    }
    if (v.is_array()) {
        if (v.empty()) throw missing_field("kind");
        const Kind kind = kind_from_value(v[0]);
        // The emptiness check above makes both `v[0]` and `begin() + 1` valid.
        out = region_from_elements(kind, std::vector<Value>(v.begin() + 1, v.end()));
        return;
    }
    throw invalid_type(unexpected_text(v), region_expected);
}

}  // namespace velkora::json

namespace velkora::api {

std::expected<ScreenRegion, std::string> screen_region_from_value(const json::Value& value) {
    return json::read_value<ScreenRegion>(value);
}

json::Value screen_region_to_value(const ScreenRegion& region) { return json::to_value(region); }

json::Value segment_type_name(SegmentType type) { return json::to_value(type); }

json::Value device_type_name(DeviceType type) { return json::to_value(type); }

std::expected<std::vector<SegmentDefinition>, std::string> segment_definitions_from_value(const json::Value& value) {
    return json::read_value<std::vector<SegmentDefinition>>(value);
}

// Uses the same element type as the value form above, so both accept the same fields.
std::expected<std::vector<SegmentDefinition>, std::string> parse_segment_definitions(std::string_view text) {
    return json::read<std::vector<SegmentDefinition>>(text);
}

std::expected<std::vector<Color>, std::string> colors_from_value(const json::Value& value) {
    return json::read_value<std::vector<Color>>(value);
}

json::Value color_to_value(const Color& color) { return json::to_value(color); }

json::Value colors_to_value(const std::vector<Color>& colors) { return json::to_value(colors); }

}  // namespace velkora::api
