/*
 * Turns the texts that name a device, such as HID paths, port names and manufacturer words, into
 * keys that can be compared byte by byte. parse_hid_device_path splits a path into a HidPathInfo,
 * which is then written either as a physical key or as a longer key with interface and collection.
 * Text that does not parse as a HID path is used in its trimmed form instead. The functions share
 * no changing state and need no order of calls.
 */
#include "manager/device_keys.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velkora::manager {
namespace {

// Splitting on all three separators lets "HID#VID_..." and "\\?\hid#vid_..." reach the same id
// part. The parts are views into the argument, which must outlive them; empty parts are kept.
std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '#' || text[i] == '\\' || text[i] == '/') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Knows only upper-case letters, so the caller must upper-case the text first.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits right after the first occurrence of `token` in the
// upper-cased text.
std::optional<std::uint32_t> read_hex_field(std::string_view upper, std::string_view token,
                                            std::size_t digits) {
    const auto at = upper.find(token);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + token.size();
    // The token was found, so start is at most the size and the subtraction cannot wrap.
    if (upper.size() - start < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int v = hex_value(upper[start + i]);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return value;
}

// std::isalnum would depend on the locale and is undefined for negative char values, which UTF-8
// bytes can be.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The physical key when the text is a HID path, else the trimmed text (case unchanged).
std::string path_identity(std::string_view path) {
    if (auto key = physical_device_key(path)) return *std::move(key);
    return std::string(util::trim_unicode_whitespace(path));
}

// Without an instance, two units with the same vendor and product ids get the same key.
std::string physical_key_of(const HidPathInfo& info) {
    std::string key = fmt::format("hid:vid={:04x}:pid={:04x}", info.vendor_id, info.product_id);
    if (info.instance) key += ":inst=" + *info.instance;
    return key;
}

}  // namespace

std::optional<HidPathInfo> parse_hid_device_path(std::string_view path) {
    const auto trimmed = util::trim_unicode_whitespace(path);
    if (trimmed.empty()) return std::nullopt;
    const auto parts = split_path(trimmed);

    std::size_t id_index = parts.size();
    std::string id_part;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto upper = util::ascii_upper(util::trim_unicode_whitespace(parts[i]));
        // The first part holding both tokens decides: if its digits cannot be read, the parse
        // fails without trying later parts.
        if (upper.find("VID_") != std::string::npos && upper.find("PID_") != std::string::npos) {
            id_index = i;
            id_part = std::move(upper);
            break;
        }
    }
    if (id_index == parts.size()) return std::nullopt;

    const auto vendor = read_hex_field(id_part, "VID_", 4);
    const auto product = read_hex_field(id_part, "PID_", 4);
    if (!vendor || !product) return std::nullopt;

    HidPathInfo info;
    info.vendor_id = static_cast<std::uint16_t>(*vendor);
    info.product_id = static_cast<std::uint16_t>(*product);
    if (auto mi = read_hex_field(id_part, "MI_", 2)) info.interface_number = static_cast<std::uint8_t>(*mi);
    if (auto col = read_hex_field(id_part, "COL", 2)) info.collection = static_cast<std::uint8_t>(*col);
    for (std::size_t i = id_index + 1; i < parts.size(); ++i) {
        auto lower = util::ascii_lower(util::trim_unicode_whitespace(parts[i]));
        // Skips empty parts and a braced one such as "{...}", so the instance is the first plain
        // text after the id part. Lower-casing keeps the key the same however the path was cased.
        if (!lower.empty() && lower.front() != '{') {
            info.instance = std::move(lower);
            break;
        }
    }
    return info;
}

// "HID#VID_1A86&PID_FE07&MI_00#8&1F&0#{...}" gives "hid:vid=1a86:pid=fe07:inst=8&1f&0:mi=00"; an
// absent field is left out, not written as zero.
std::string format_hid_identity_key(const HidPathInfo& info) {
    std::string key = physical_key_of(info);
    if (info.interface_number) key += fmt::format(":mi={:02x}", *info.interface_number);
    if (info.collection) key += fmt::format(":col={:02x}", *info.collection);
    return key;
}

std::optional<std::string> physical_device_key(std::string_view path) {
    if (auto info = parse_hid_device_path(path)) return physical_key_of(*info);
    return std::nullopt;
}

std::string canonical_port_key(std::string_view port) {
    if (auto info = parse_hid_device_path(port)) return format_hid_identity_key(*info);
    return std::string(util::trim_unicode_whitespace(port));
}

std::string candidate_key(CandidateKind kind, std::string_view path_or_port) {
    if (kind == CandidateKind::HidInterface) return canonical_port_key(path_or_port);
    return std::string(util::trim_unicode_whitespace(path_or_port));
}

bool same_device_identity(std::string_view a, std::string_view b) {
    return path_identity(a) == path_identity(b);
}

std::strong_ordering compare_device_paths(std::string_view a, std::string_view b) {
    const auto by_identity = path_identity(a) <=> path_identity(b);
    if (by_identity != 0) return by_identity;
    // Two interfaces of one device share an identity, so the raw texts break the tie: they sort
    // side by side but do not compare equal, although same_device_identity accepts them.
    return a <=> b;
}

// "Foo (RGB)" becomes "Foo_RGB_" in the loop and "Foo_RGB" after the final cut. Different inputs
// can meet: "A B" and "A-B" both give "A_B".
std::string sanitize_id_part(std::string_view part) {
    const auto trimmed = util::trim_unicode_whitespace(part);
    std::string out;
    bool in_run = false;
    for (char c : trimmed) {
        if (is_ascii_alnum(c)) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            // Every byte of a non-ASCII character is outside the letters and digits, so one
            // character (or one run of them) gives one "_".
            out.push_back('_');
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    // Covers both an empty result and a lone "_" left by text without letters or digits.
    if (first == std::string::npos) return "unknown";
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// No sanitized part can contain "-", so the two dashes always separate exactly three parts.
std::string format_device_id(std::string_view manufacturer, std::string_view model,
                             std::string_view serial_id) {
    return sanitize_id_part(manufacturer) + "-" + sanitize_id_part(model) + "-" +
           sanitize_id_part(serial_id);
}

std::optional<api::DeviceType> parse_device_type(std::string_view text) {
    using T = api::DeviceType;
    static const std::pair<std::string_view, T> table[] = {
        {"motherboard", T::Motherboard}, {"dram", T::Dram}, {"memory", T::Dram},
        {"gpu", T::Gpu}, {"cooler", T::Cooler}, {"ledstrip", T::LedStrip},
        {"led_strip", T::LedStrip}, {"keyboard", T::Keyboard}, {"mouse", T::Mouse},
        {"mousemat", T::MouseMat}, {"mouse_mat", T::MouseMat}, {"headset", T::Headset},
        {"headsetstand", T::HeadsetStand}, {"headset_stand", T::HeadsetStand},
        {"gamepad", T::Gamepad}, {"light", T::Light}, {"speaker", T::Speaker},
        {"virtual", T::Virtual}, {"storage", T::Storage}, {"case", T::Case},
        {"microphone", T::Microphone}, {"accessory", T::Accessory}, {"keypad", T::Keypad},
        {"laptop", T::Laptop}, {"monitor", T::Monitor},
    };
    auto name = util::ascii_lower(text);
    // "Led-Strip" is looked up as "led_strip", while "led strip" with a space matches nothing.
    for (char& c : name)
        if (c == '-') c = '_';
    for (const auto& [word, type] : table)
        if (word == name) return type;
    return std::nullopt;
}

}  // namespace velkora::manager
