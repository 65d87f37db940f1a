#include "api/layout_presets.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::uintmax_t kLayoutPresetsMaxFileBytes = 64u << 20;

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + json_type_name(value) + ", expected " + std::string(expected);
}

// A whole JSON number within [low, high].
std::expected<std::int64_t, std::string> whole_number(const json& value, std::int64_t low, std::int64_t high,
                                                      std::string_view expected) {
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
    return std::unexpected(invalid_type(value, expected));
}

std::expected<std::uint32_t, std::string> read_u32(const json& value) {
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
    const auto it = object.find(std::string(key));
    if (it == object.end()) {
        if (required) return std::unexpected("missing field `" + std::string(key) + "`");
        return {};
    }
    auto value = read(*it);
    if (!value) return std::unexpected(value.error() + " for `" + std::string(key) + "`");
    out = std::move(*value);
    return {};
}

// Unicode White_Space.
bool is_unicode_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

std::string trim_unicode(std::string_view input) {
    const std::string text = valid_utf8(input);
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* previous = g_utf8_find_prev_char(begin, end);
        if (!previous || !is_unicode_space(g_utf8_get_char(previous))) break;
        end = previous;
    }
    return std::string(begin, end);
}

bool slug_keeps(gunichar c) {
    if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c));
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

std::string read_file_bytes(const fs::path& path, bool& ok) {
    ok = false;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > kLayoutPresetsMaxFileBytes) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    ok = true;
    return text.str();
}

void collect_into(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<fs::path>& out) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) return;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::path path = it->path();
        std::error_code status_error;
        const auto status = fs::status(path, status_error);
        if (status_error) continue;
        if (fs::is_directory(status)) {
            collect_into(path, visited, out);
        } else if (path.extension() == ".json") {
            out.push_back(path);
        }
    }
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

}  // namespace

std::expected<LayoutPresetFile, std::string> parse_layout_preset_file(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    auto value = parse_strict_json(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(invalid_type(*value, "struct LayoutPresetFile"));
    const json& o = *value;
    LayoutPresetFile file;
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
    if (std::uint64_t{file.width} * file.height > max_preset_cells)
        return std::unexpected(std::string("Matrix dimensions are too large"));
    file.led_names.clear();  // read and dropped
    return file;
}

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
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json layout_preset_json(const LayoutPreset& preset) {
    json coordinates = json::array();
    for (const auto& [column, row] : preset.file.led_coordinates) coordinates.push_back({column, row});
    return json{{"filePath", preset.file_path},
                {"productName", preset.file.product_name},
                {"displayName", preset.file.display_name},
                {"brand", preset.file.brand},
                {"deviceType", preset.file.type},
                {"ledCount", preset.file.led_count},
                {"width", preset.file.width},
                {"height", preset.file.height},
                {"ledMapping", preset.file.led_mapping},
                {"ledCoordinates", std::move(coordinates)},
                {"imageUrl", preset.file.image_url}};
}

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
        if (pending_dash && !slug.empty()) slug.push_back('-');
        pending_dash = false;
        const char* next = g_utf8_next_char(p);
        if (slug.size() + static_cast<std::size_t>(next - p) > max_preset_slug_bytes) break;
        slug.append(p, next);
    }
    while (slug.ends_with('-')) slug.pop_back();
    return slug.empty() ? "preset" : slug;
}

std::vector<fs::path> collect_json_files(const fs::path& folder) {
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<fs::path> out;
    collect_into(folder, visited, out);
    return out;
}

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
    if (error) return {};
    std::vector<LayoutPreset> presets;
    for (const fs::path& file : collect_json_files(layouts))
        if (auto preset = load_layout_preset_file(file, layouts)) presets.push_back(std::move(*preset));
    std::stable_sort(presets.begin(), presets.end(), [](const LayoutPreset& a, const LayoutPreset& b) {
        if (a.file.brand != b.file.brand) return a.file.brand < b.file.brand;
        return a.file.display_name < b.file.display_name;
    });
    return presets;
}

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
    file.led_mapping.assign(static_cast<std::size_t>(cells), -1);
    std::int32_t led = 0;
    for (const std::uint32_t index : request.indices) {
        if (index >= cells) return std::unexpected("Matrix cell index " + std::to_string(index) + " is out of range");
        if (file.led_mapping[index] != -1) return std::unexpected("Duplicate matrix cell index " + std::to_string(index));
        file.led_mapping[index] = led++;
        file.led_coordinates.emplace_back(static_cast<std::int32_t>(index % request.width),
                                          static_cast<std::int32_t>(index / request.width));
    }
    std::string display = trim_unicode(request.display_name);
    if (display.empty()) display = product + " - " + std::to_string(request.indices.size()) + " LED";
    file.product_name = product;
    file.display_name = display;
    file.brand = brand;
    file.type = trim_unicode(request.device_type);
    file.led_count = static_cast<std::uint32_t>(request.indices.size());
    file.width = request.width;
    file.height = request.height;
    file.image_url = trim_unicode(request.image_url);

    const std::string brand_slug = preset_slug(brand);
    const std::string base = preset_slug(display);
    const fs::path folder = layouts / brand_slug;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected("Failed to create preset directory: " + platform::os_error_text(error.value()));
    // The brand folder must be the one in the layouts folder, not a link that leads elsewhere.
    const fs::path real_layouts = fs::canonical(layouts, error);
    const fs::path real_folder = error ? fs::path() : fs::canonical(folder, error);
    if (error || real_folder.parent_path() != real_layouts)
        return std::unexpected(std::string("Failed to resolve preset directory"));

    // The text goes to a temporary file first; the free name is then taken by a hard link, which
    // fails on any existing entry, so two saves never write over each other or leave half a file.
    const std::string text = write_layout_preset_file(file);
    std::string temporary = (real_folder / ".preset-XXXXXX.tmp").string();
    const int fd = ::mkstemps(temporary.data(), 4);
    if (fd < 0) return std::unexpected("Failed to write preset file: " + platform::os_error_text(errno));
    std::size_t written = 0;
    int write_errno = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            write_errno = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!write_errno && ::fsync(fd) != 0) write_errno = errno;
    ::close(fd);
    if (write_errno) {
        ::unlink(temporary.c_str());
        return std::unexpected("Failed to write preset file: " + platform::os_error_text(write_errno));
    }
    std::string name;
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

    auto saved = load_layout_preset_file(real_folder / name, real_layouts);
    if (!saved) return std::unexpected(std::string("Failed to read back saved preset"));
    saved->file_path = brand_slug + "/" + name;
    return std::move(*saved);
}

}  // namespace velkora::shell
