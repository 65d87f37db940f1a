/*
 * Reads, lists and saves LED matrix presets, kept as JSON files in the layouts folder under the
 * configuration folder. A scan gathers the ".json" files, loads each through a size limit, a UTF-8
 * check and a strict parse, drops those that fail and sorts the rest. A save checks and trims the
 * request, numbers the chosen cells, derives folder and file names from brand and display name,
 * publishes the text under a free name and reads it back through the loader the scan uses. The
 * JSON readers return the error as text, and `field` adds the key to it.
 */
#include "api/layout_presets.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "api/strict_json.hpp"
#include "api/system_info.hpp"
#include "platform/loopback_tcp.hpp"

namespace velkora::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The longest a preset file of `max_preset_cells` cells can be: per cell its LedMapping line (at
// most "    1048575,\n") and, when it holds a LED, its LedCoordinates pair (at most 36 bytes with
// seven-digit values); the reader takes files up to `max_preset_file_bytes`.
static_assert(max_preset_cells * (13 + 36) + 4096 <= max_preset_file_bytes,
              "a preset the save accepts must be one the reader takes");

// `field` appends the key, so a wrong type for Width ends as "..., expected u32 for `Width`".
std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + json_type_name(value) + ", expected " + std::string(expected);
}

// A whole JSON number within [low, high].
std::expected<std::int64_t, std::string> whole_number(const json& value, std::int64_t low, std::int64_t high,
                                                      std::string_view expected) {
    // is_number_integer() is true for unsigned values too, so these are taken first: one above the
    // int64 range would turn negative in the branch below. `low` is not tested here because both
    // callers pass a bound of 0 or less.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(high))
            return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected));
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < low || n > high)
            return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected));
        return n;
    }
    // Numbers with a fraction or exponent are held as floating point and end here, so 3.0 is
    // refused as a wrong type and not rounded.
    return std::unexpected(invalid_type(value, expected));
}

std::expected<std::uint32_t, std::string> read_u32(const json& value) {
    // A negative number is reported as a wrong value, not a wrong type: -1 gives "invalid value:
    // integer `-1`, expected u32".
    auto n = whole_number(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}

std::expected<std::int32_t, std::string> read_i32(const json& value) {
    auto n = whole_number(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::int32_t>(*n);
}

std::expected<std::string, std::string> read_text(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Stops at the first element that `read` refuses and returns that error without the element's
// position. The list is built apart from the caller's record, so a failure leaves no partial list
// behind.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const json& value, Read read) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const json& item : value) {
        auto one = read(item);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

// The order is column, then row, the same as write_layout_preset_file and layout_preset_json emit.
// A third element is an error, not ignored.
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> read_pair(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a tuple of size 2"));
    if (value.size() != 2) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected a tuple of size 2");
    auto column = read_i32(value[0]);
    if (!column) return std::unexpected(column.error());
    auto row = read_i32(value[1]);
    if (!row) return std::unexpected(row.error());
    return std::pair{*column, *row};
}

// Reads `key` into `out` when present; `required` reports its absence.
template <class T, class Read>
std::expected<void, std::string> field(const json& object, std::string_view key, bool required, T& out, Read read) {
    // Only a missing key counts as absent. A key that holds null goes to the reader, and the
    // readers used here refuse null, so "ImageUrl": null fails although ImageUrl is optional.
    const auto it = object.find(std::string(key));
    if (it == object.end()) {
        if (required) return std::unexpected("missing field `" + std::string(key) + "`");
        return {};
    }
    auto value = read(*it);
    if (!value) return std::unexpected(value.error() + " for `" + std::string(key) + "`");
    // Assigned only after a good read, so an absent optional field keeps the default of its
    // record.
    out = std::move(*value);
    return {};
}

// Unicode White_Space.
bool is_unicode_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Gives text that the GLib character functions may walk: bytes that are not UTF-8 become U+FFFD.
// With a length given, g_utf8_validate refuses NUL bytes as well, so the result holds none and
// preset_slug can run to the terminator.
std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// Cuts white space at both ends and leaves inner spaces alone. Works on the repaired copy, since
// stepping by character needs valid UTF-8. For text of spaces only, the first loop brings `begin`
// up to `end` and the result is empty, which save_layout_preset relies on for its "is required"
// checks.
std::string trim_unicode(std::string_view input) {
    const std::string text = valid_utf8(input);
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        // `end` points past the last kept character, so the character to test is the one before
        // it; stepping back by character keeps multi-byte spaces such as U+3000 whole.
        const char* previous = g_utf8_find_prev_char(begin, end);
        if (!previous || !is_unicode_space(g_utf8_get_char(previous))) break;
        end = previous;
    }
    return std::string(begin, end);
}

// The characters that have the Alphabetic property without being letters or letter numbers
// (Other_Alphabetic of Unicode 15.0's PropList.txt): vowel signs and other marks of scripts such as
// Devanagari, Thai or Hebrew, and a few symbols (circled letters). Sorted, not overlapping.
constexpr std::pair<char32_t, char32_t> kOtherAlphabetic[] = {
    {0x0345, 0x0345}, {0x05B0, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7},
    {0x0610, 0x061A}, {0x064B, 0x0657}, {0x0659, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06E1, 0x06E4},
    {0x06E7, 0x06E8}, {0x06ED, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x073F}, {0x07A6, 0x07B0}, {0x0816, 0x0817},
    {0x081B, 0x0823}, {0x0825, 0x0827}, {0x0829, 0x082C}, {0x08D4, 0x08DF}, {0x08E3, 0x08E9}, {0x08F0, 0x0903},
    {0x093A, 0x093B}, {0x093E, 0x094C}, {0x094E, 0x094F}, {0x0955, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983},
    {0x09BE, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CC}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A01, 0x0A03},
    {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4C}, {0x0A51, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75},
    {0x0A81, 0x0A83}, {0x0ABE, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACC}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFC},
    {0x0B01, 0x0B03}, {0x0B3E, 0x0B44}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4C}, {0x0B56, 0x0B57}, {0x0B62, 0x0B63},
    {0x0B82, 0x0B82}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCC}, {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04},
    {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4C}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C83},
    {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCC}, {0x0CD5, 0x0CD6}, {0x0CE2, 0x0CE3}, {0x0CF3, 0x0CF3},
    {0x0D00, 0x0D03}, {0x0D3E, 0x0D44}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4C}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63},
    {0x0D81, 0x0D83}, {0x0DCF, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E4D, 0x0E4D}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC}, {0x0ECD, 0x0ECD},
    {0x0F71, 0x0F83}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC}, {0x102B, 0x1036}, {0x1038, 0x1038}, {0x103B, 0x103E},
    {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074}, {0x1082, 0x108D},
    {0x108F, 0x108F}, {0x109A, 0x109D}, {0x1712, 0x1713}, {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773},
    {0x17B6, 0x17C8}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x192B}, {0x1930, 0x1938}, {0x1A17, 0x1A1B},
    {0x1A55, 0x1A5E}, {0x1A61, 0x1A74}, {0x1ABF, 0x1AC0}, {0x1ACC, 0x1ACE}, {0x1B00, 0x1B04}, {0x1B35, 0x1B43},
    {0x1B80, 0x1B82}, {0x1BA1, 0x1BA9}, {0x1BAC, 0x1BAD}, {0x1BE7, 0x1BF1}, {0x1C24, 0x1C36}, {0x1DE7, 0x1DF4},
    {0x24B6, 0x24E9}, {0x2DE0, 0x2DFF}, {0xA674, 0xA67B}, {0xA69E, 0xA69F}, {0xA802, 0xA802}, {0xA80B, 0xA80B},
    {0xA823, 0xA827}, {0xA880, 0xA881}, {0xA8B4, 0xA8C3}, {0xA8C5, 0xA8C5}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92A},
    {0xA947, 0xA952}, {0xA980, 0xA983}, {0xA9B4, 0xA9BF}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43},
    {0xAA4C, 0xAA4D}, {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABE},
    {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF5}, {0xABE3, 0xABEA}, {0xFB1E, 0xFB1E}, {0x10376, 0x1037A}, {0x10A01, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC}, {0x11000, 0x11002},
    {0x11038, 0x11045}, {0x11073, 0x11074}, {0x11080, 0x11082}, {0x110B0, 0x110B8}, {0x110C2, 0x110C2},
    {0x11100, 0x11102}, {0x11127, 0x11132}, {0x11145, 0x11146}, {0x11180, 0x11182}, {0x111B3, 0x111BF},
    {0x111CE, 0x111CF}, {0x1122C, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E}, {0x11241, 0x11241},
    {0x112DF, 0x112E8}, {0x11300, 0x11303}, {0x1133E, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134C},
    {0x11357, 0x11357}, {0x11362, 0x11363}, {0x11435, 0x11441}, {0x11443, 0x11445}, {0x114B0, 0x114C1},
    {0x115AF, 0x115B5}, {0x115B8, 0x115BE}, {0x115DC, 0x115DD}, {0x11630, 0x1163E}, {0x11640, 0x11640},
    {0x116AB, 0x116B5}, {0x1171D, 0x1172A}, {0x1182C, 0x11838}, {0x11930, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x1193C}, {0x11940, 0x11940}, {0x11942, 0x11942}, {0x119D1, 0x119D7}, {0x119DA, 0x119DF},
    {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A35, 0x11A39}, {0x11A3B, 0x11A3E}, {0x11A51, 0x11A5B},
    {0x11A8A, 0x11A97}, {0x11C2F, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41}, {0x11D43, 0x11D43},
    {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D96}, {0x11EF3, 0x11EF6},
    {0x11F00, 0x11F01}, {0x11F03, 0x11F03}, {0x11F34, 0x11F3A}, {0x11F3E, 0x11F40}, {0x16F4F, 0x16F4F},
    {0x16F51, 0x16F87}, {0x16F8F, 0x16F92}, {0x16FF0, 0x16FF1}, {0x1BC9E, 0x1BC9E}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E08F, 0x1E08F},
    {0x1E947, 0x1E947}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Binary search, which needs the table sorted and without overlaps. upper_bound finds the first
// range that starts after `c`, so only the range before it can hold `c`. For 0x05C3 that is
// {0x05C1, 0x05C2}, whose end is smaller, so the answer is false; below 0x0345 there is no range
// before.
bool has_other_alphabetic(gunichar c) {
    const auto* end = std::end(kOtherAlphabetic);
    const auto* it = std::upper_bound(std::begin(kOtherAlphabetic), end, c,
                                      [](gunichar value, const auto& range) { return value < range.first; });
    return it != std::begin(kOtherAlphabetic) && c <= std::prev(it)->second;
}

// ASCII letters and digits, and every character with the Alphabetic property or a number category.
bool slug_keeps(gunichar c) {
    // ASCII is settled here without regard to the locale. Since '/', '.' and '\\' are not kept, a
    // slug is one path component and can be neither "." nor "..".
    if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c));
    if (has_other_alphabetic(c)) return true;
    // Marks that are not in the table fall to the default and split a slug like punctuation does.
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

// `ok` tells an empty file from one that could not be read, as both give an empty string. The size
// is looked up first, so a file over the limit is refused before its content is loaded.
std::string read_file_bytes(const fs::path& path, bool& ok) {
    ok = false;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > max_preset_file_bytes) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    ok = true;
    return text.str();
}

// Walks the folder tree depth first. stat follows links, and a folder is known by device and
// inode, so a link back to a parent ends the walk there and a folder reachable by two paths is
// listed once. The insert has to come before the recursion, or such a loop would not end.
void collect_into(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<fs::path>& out) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) return;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        // A listing error ends this folder only; the paths gathered so far stay in `out`, and the
        // caller is not told.
        if (error) break;
        const fs::path path = it->path();
        std::error_code status_error;
        const auto status = fs::status(path, status_error);
        if (status_error) continue;
        if (fs::is_directory(status)) {
            collect_into(path, visited, out);
        } else if (path.extension() == ".json") {
            // The extension is compared exactly, so "pad.JSON" is passed over, and so are the
            // ".tmp" files that save_layout_preset writes into these folders.
            out.push_back(path);
        }
    }
}

// Compares whole path components, so "/cfg/layouts2/a.json" is not within "/cfg/layouts" although
// the text begins alike. Links and ".." are not resolved; both paths must be spelled from the same
// root.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

}  // namespace

std::expected<LayoutPresetFile, std::string> parse_layout_preset_file(std::string_view text) {
    // nlohmann's own parser skips a byte order mark; here a file that starts with one is refused.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    auto value = parse_strict_json(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(invalid_type(*value, "struct LayoutPresetFile"));
    const json& o = *value;
    LayoutPresetFile file;
    // A braced list is evaluated from left to right and nothing stops it early, so all fields are
    // read even after a failure. The loop below then returns the first error, which makes the
    // order of this list decide the message when several fields are wrong.
    std::expected<void, std::string> steps[] = {
        field(o, "ProductName", true, file.product_name, read_text),
        field(o, "DisplayName", true, file.display_name, read_text),
        field(o, "Brand", true, file.brand, read_text),
        field(o, "Type", false, file.type, read_text),
        field(o, "LedCount", true, file.led_count, read_u32),
        field(o, "Width", true, file.width, read_u32),
        field(o, "Height", true, file.height, read_u32),
        field(o, "LedMapping", true, file.led_mapping, [](const json& v) { return read_list<std::int32_t>(v, read_i32); }),
        field(o, "LedCoordinates", true, file.led_coordinates,
              [](const json& v) { return read_list<std::pair<std::int32_t, std::int32_t>>(v, read_pair); }),
        field(o, "LedNames", false, file.led_names, [](const json& v) { return read_list<std::string>(v, read_text); }),
        field(o, "ImageUrl", false, file.image_url, read_text),
    };
    for (auto& step : steps)
        if (!step) return std::unexpected(step.error());
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass the limit.
    if (std::uint64_t{file.width} * file.height > max_preset_cells)
        return std::unexpected(std::string("Matrix dimensions are too large"));
    file.led_names.clear();  // read and dropped
    return file;
}

// ordered_json keeps the order of insertion, so the keys are written in the order of the lines
// below. LedNames is written as an empty list, whatever the record holds.
std::string write_layout_preset_file(const LayoutPresetFile& record) {
    nlohmann::ordered_json coordinates = nlohmann::ordered_json::array();
    for (const auto& [column, row] : record.led_coordinates) coordinates.push_back({column, row});
    nlohmann::ordered_json object;
    object["ProductName"] = record.product_name;
    object["DisplayName"] = record.display_name;
    object["Brand"] = record.brand;
    object["Type"] = record.type;
    object["LedCount"] = record.led_count;
    object["Width"] = record.width;
    object["Height"] = record.height;
    object["LedMapping"] = record.led_mapping;
    object["LedCoordinates"] = std::move(coordinates);
    object["LedNames"] = nlohmann::ordered_json::array();
    object["ImageUrl"] = record.image_url;
    // Two-space indentation puts each array element on its own line; the static_assert at the top
    // counts bytes for this layout, so a change here changes that sum. With `replace`, text that
    // is not UTF-8 becomes U+FFFD, where the default handler would throw.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The camelCase form of a preset. Its keys differ from those in the file: Type goes out as
// deviceType, the file path is added and LED names are left out.
nlohmann::ordered_json layout_preset_json(const LayoutPreset& preset) {
    nlohmann::ordered_json coordinates = nlohmann::ordered_json::array();
    for (const auto& [column, row] : preset.file.led_coordinates) coordinates.push_back({column, row});
    nlohmann::ordered_json record;
    record["filePath"] = preset.file_path;
    record["productName"] = preset.file.product_name;
    record["displayName"] = preset.file.display_name;
    record["brand"] = preset.file.brand;
    record["deviceType"] = preset.file.type;
    record["ledCount"] = preset.file.led_count;
    record["width"] = preset.file.width;
    record["height"] = preset.file.height;
    record["ledMapping"] = preset.file.led_mapping;
    record["ledCoordinates"] = std::move(coordinates);
    record["imageUrl"] = preset.file.image_url;
    return record;
}

// Checks only the presence and types of the fields, and ignores keys it does not know. Empty
// names, zero sizes and bad cell indices pass here and are refused by save_layout_preset.
std::expected<SaveLayoutPresetRequest, std::string> parse_save_layout_preset_request(const json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct SaveLayoutPresetRequest"));
    SaveLayoutPresetRequest request;
    std::expected<void, std::string> steps[] = {
        field(value, "productName", true, request.product_name, read_text),
        field(value, "brand", true, request.brand, read_text),
        field(value, "width", true, request.width, read_u32),
        field(value, "height", true, request.height, read_u32),
        field(value, "indices", true, request.indices, [](const json& v) { return read_list<std::uint32_t>(v, read_u32); }),
        field(value, "displayName", false, request.display_name, read_text),
        field(value, "deviceType", false, request.device_type, read_text),
        field(value, "imageUrl", false, request.image_url, read_text),
    };
    for (auto& step : steps)
        if (!step) return std::unexpected(step.error());
    return request;
}

fs::path layouts_dir(const fs::path& config_dir) { return config_dir / "layouts"; }

// Makes a file name part from free text, keeping upper and lower case. "Foo & Bar (75%)" becomes
// "Foo-Bar-75": a run of dropped characters turns into one dash, and the dropped characters at the
// end leave none.
std::string preset_slug(std::string_view input) {
    const std::string text = trim_unicode(input);
    std::string slug;
    bool pending_dash = false;
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (!slug_keeps(c)) {
            pending_dash = true;
            continue;
        }
        // The dash is written only once another kept character follows, and not at the start.
        if (pending_dash && !slug.empty()) slug.push_back('-');
        pending_dash = false;
        const char* next = g_utf8_next_char(p);
        // The limit is in bytes but tested for the whole character, so no character is cut in
        // half. The dash may already have been added when the loop ends here, which is why
        // trailing dashes are removed afterwards.
        if (slug.size() + static_cast<std::size_t>(next - p) > max_preset_slug_bytes) break;
        slug.append(p, next);
    }
    while (slug.ends_with('-')) slug.pop_back();
    // Text without a kept character, such as "***", still needs a usable name.
    return slug.empty() ? "preset" : slug;
}

std::vector<fs::path> collect_json_files(const fs::path& folder) {
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<fs::path> out;
    collect_into(folder, visited, out);
    return out;
}

// An unreadable, oversized or malformed file gives nullopt without a reason: the scan leaves it
// out, and a save reports a failed read-back. Within `layouts` the shown path is relative, so
// "/cfg/layouts/acme/pad.json" becomes "acme/pad.json"; elsewhere it stays as given.
std::optional<LayoutPreset> load_layout_preset_file(const fs::path& file, const fs::path& layouts) {
    bool ok = false;
    const std::string bytes = read_file_bytes(file, ok);
    if (!ok || !g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return std::nullopt;
    auto record = parse_layout_preset_file(bytes);
    if (!record) return std::nullopt;
    const fs::path relative = lies_within(file, layouts) ? file.lexically_relative(layouts) : file;
    std::string shown = path_text(relative);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return LayoutPreset{std::move(shown), std::move(*record)};
}

std::vector<LayoutPreset> scan_layout_presets(const fs::path& config_dir) {
    const fs::path layouts = layouts_dir(config_dir);
    std::error_code error;
    (void)fs::status(layouts, error);
    // A layouts folder that is missing or cannot be examined gives an empty list, not an error.
    if (error) return {};
    std::vector<LayoutPreset> presets;
    for (const fs::path& file : collect_json_files(layouts))
        if (auto preset = load_layout_preset_file(file, layouts)) presets.push_back(std::move(*preset));
    // Strings compare by byte, so "Zeta" comes before "acme". Presets equal in brand and display
    // name keep the order in which the folders were walked.
    std::stable_sort(presets.begin(), presets.end(), [](const LayoutPreset& a, const LayoutPreset& b) {
        if (a.file.brand != b.file.brand) return a.file.brand < b.file.brand;
        return a.file.display_name < b.file.display_name;
    });
    return presets;
}

// Names, dimensions and cell indices are checked before the first change on disk, so a request
// refused for one of them leaves no folder or file behind.
std::expected<LayoutPreset, std::string> save_layout_preset(const fs::path& config_dir,
                                                            const SaveLayoutPresetRequest& request) {
    const fs::path layouts = layouts_dir(config_dir);
    const std::string product = trim_unicode(request.product_name);
    if (product.empty()) return std::unexpected(std::string("Product name is required"));
    const std::string brand = trim_unicode(request.brand);
    if (brand.empty()) return std::unexpected(std::string("Brand is required"));
    if (request.width == 0 || request.height == 0)
        return std::unexpected(std::string("Matrix width and height must be greater than 0"));
    if (request.indices.empty()) return std::unexpected(std::string("At least one matrix cell must be selected"));
    const std::uint64_t cells = std::uint64_t{request.width} * request.height;
    if (cells > std::numeric_limits<std::uint32_t>::max() || cells > max_preset_cells)
        return std::unexpected(std::string("Matrix dimensions are too large"));

    LayoutPresetFile file;
    // One entry per cell, row after row; -1 marks a cell without a LED and also serves as the test
    // for duplicates below.
    file.led_mapping.assign(static_cast<std::size_t>(cells), -1);
    std::int32_t led = 0;
    for (const std::uint32_t index : request.indices) {
        if (index >= cells) return std::unexpected("Matrix cell index " + std::to_string(index) + " is out of range");
        if (file.led_mapping[index] != -1) return std::unexpected("Duplicate matrix cell index " + std::to_string(index));
        // A LED's number is its place in `indices`, so the order of the request matters. With
        // width 4, height 2 and indices {5, 0}, cell 5 gets LED 0 at column 1, row 1, and cell 0
        // gets LED 1 at column 0, row 0; the mapping is 1, -1, -1, -1, -1, 0, -1, -1.
        file.led_mapping[index] = led++;
        file.led_coordinates.emplace_back(static_cast<std::int32_t>(index % request.width),
                                          static_cast<std::int32_t>(index / request.width));
    }
    std::string display = trim_unicode(request.display_name);
    // For product "Pad" and 12 cells this gives "Pad - 12 LED", and from it the file name
    // "Pad-12-LED.json".
    if (display.empty()) display = product + " - " + std::to_string(request.indices.size()) + " LED";
    file.product_name = product;
    file.display_name = display;
    file.brand = brand;
    file.type = trim_unicode(request.device_type);
    file.led_count = static_cast<std::uint32_t>(request.indices.size());
    file.width = request.width;
    file.height = request.height;
    file.image_url = trim_unicode(request.image_url);

    // Brands that differ only in dropped characters share a folder: "A&B" and "A B" both give
    // "A-B". The record itself keeps the brand as typed.
    const std::string brand_slug = preset_slug(brand);
    const std::string base = preset_slug(display);
    const fs::path folder = layouts / brand_slug;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected("Failed to create preset directory: " + platform::os_error_text(error.value()));
    // The brand folder must be the one in the layouts folder, not a link that leads elsewhere.
    const fs::path real_layouts = fs::canonical(layouts, error);
    // The second call would clear the error of the first if it succeeded, so it is made only when
    // the first went well.
    const fs::path real_folder = error ? fs::path() : fs::canonical(folder, error);
    if (error || real_folder.parent_path() != real_layouts)
        return std::unexpected(std::string("Failed to resolve preset directory"));

    // The text goes to a temporary file first; the free name is then taken by a hard link, which
    // fails on any existing entry, so two saves never write over each other or leave half a file.
    const std::string text = write_layout_preset_file(file);
    // The static_assert covers the cells, but names and image URL have no limit of their own and
    // can push the text over. The loader would then refuse the file.
    if (text.size() > max_preset_file_bytes) return std::unexpected(std::string("Matrix dimensions are too large"));
    // The temporary file lies in the target folder because a hard link cannot cross file systems.
    std::string temporary = (real_folder / ".preset-XXXXXX.tmp").string();
    // 4 is the length of the ".tmp" suffix. mkstemps writes the chosen name into the buffer, so
    // `temporary` names the real file from here on.
    const int fd = ::mkstemps(temporary.data(), 4);
    if (fd < 0) return std::unexpected("Failed to write preset file: " + platform::os_error_text(errno));
    std::size_t written = 0;
    int write_errno = 0;
    while (written < text.size()) {
        // write may take fewer bytes than offered, so each round goes on from `written`; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            write_errno = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The content is flushed before link gives it its final name. The error number is kept in a
    // variable because close and unlink can change errno.
    if (!write_errno && ::fsync(fd) != 0) write_errno = errno;
    ::close(fd);
    if (write_errno) {
        ::unlink(temporary.c_str());
        return std::unexpected("Failed to write preset file: " + platform::os_error_text(write_errno));
    }
    std::string name;
    // Tries "base.json", then "base-2.json", "base-3.json" and so on. Only a name already taken
    // leads to the next number; another error, or number 100000 being taken as well, ends the save
    // and removes the temporary file.
    for (std::uint32_t number = 1;; ++number) {
        name = number == 1 ? base + ".json" : base + "-" + std::to_string(number) + ".json";
        if (::link(temporary.c_str(), (real_folder / name).c_str()) == 0) break;
        const int link_errno = errno;
        if (link_errno != EEXIST || number == 100000) {
            ::unlink(temporary.c_str());
            return std::unexpected("Failed to write preset file: " + platform::os_error_text(link_errno));
        }
    }
    ::unlink(temporary.c_str());

    // Both paths are the resolved ones, so the file counts as lying within the layouts folder. The
    // caller gets the preset as parsed from disk, not the record built above.
    auto saved = load_layout_preset_file(real_folder / name, real_layouts);
    if (!saved) return std::unexpected(std::string("Failed to read back saved preset"));
    // When the brand folder is a link to a sibling folder, the resolved path carries the sibling's
    // name; the result names the brand's own slug.
    saved->file_path = brand_slug + "/" + name;
    return std::move(*saved);
}

}  // namespace velkora::shell
