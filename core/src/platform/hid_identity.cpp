/*
 * Builds an identity text for a hidraw interface by following its sysfs link to the HID device
 * directory. The parent directory or the `uevent` file yields the instance, and the report
 * descriptor yields the collection number. Each lookup is optional: when one finds nothing, its
 * part stays empty and the formatter leaves it out. The opening path is passed through untouched,
 * and the fake source uses the same formatter for paths it has no answer for.
 */
#include "platform/hid_identity.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velkora::platform {
namespace fs = std::filesystem;
namespace {

struct TopLevelUsage {
    std::uint16_t page = 0;
    std::uint16_t usage = 0;
};

// Reads to the end of the stream, since the size that sysfs states for an attribute need not match
// its content. An empty file gives an empty string, not `nullopt`.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::string trim_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The top-level collections of a HID report descriptor with their usage pages and usages.
std::vector<TopLevelUsage> top_level_usages(const std::string& descriptor) {
    std::vector<TopLevelUsage> found;
    const auto* d = reinterpret_cast<const unsigned char*>(descriptor.data());
    const std::size_t n = descriptor.size();
    // The usage page is a global item and lasts until the next one; `usage` is local and belongs
    // to the coming main item. For example, 05 01 09 06 A1 01 sets page 1, then usage 0x00010006,
    // and the collection records page 1, usage 6.
    std::uint32_t usage_page = 0;
    std::optional<std::uint32_t> usage;
    int depth = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char prefix = d[i];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 1 >= n) break;
            // Skips the prefix, size and tag bytes plus the data; a length running past the end
            // simply ends the loop.
            i += 3 + d[i + 1];
            continue;
        }
        // The low two bits give the data length, where 3 stands for four bytes.
        std::size_t size = prefix & 0x3;
        if (size == 3) size = 4;
        const int type = (prefix >> 2) & 0x3;
        const int tag = prefix >> 4;
        // A truncated item ends the parse, and the collections found so far are still returned.
        if (i + 1 + size > n) break;
        std::uint32_t value = 0;
        // Data is little-endian: 00 FF gives 0xFF00.
        for (std::size_t b = 0; b < size; ++b) value |= std::uint32_t{d[i + 1 + b]} << (8 * b);

        if (type == 1 && tag == 0x0) {
            usage_page = value;
        } else if (type == 2 && tag == 0x0) {
            // The first usage before a collection names it, so later ones are ignored. A four-byte
            // usage already carries its page in the upper half.
            if (!usage) usage = size == 4 ? value : (usage_page << 16) | value;
        } else if (type == 0) {
            if (tag == 0xA) {
                // Nested collections only change the depth. One without a usage is recorded with
                // the current page and usage 0.
                if (depth == 0) {
                    const std::uint32_t full = usage.value_or(usage_page << 16);
                    found.push_back({static_cast<std::uint16_t>(full >> 16),
                                     static_cast<std::uint16_t>(full & 0xFFFF)});
                }
                ++depth;
            } else if (tag == 0xC && depth > 0) {
                --depth;
            }
            usage.reset();  // local items end with every main item
        }
        i += 1 + size;
    }
    return found;
}

// Characters that split an identity text into parts would break the parse of the instance.
std::string clean_instance(std::string text) {
    // Colons are kept: `usb-0000:00:14.0-2/input0` becomes `usb-0000:00:14.0-2_input0`.
    for (char& c : text)
        if (c == '#' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    while (!text.empty() && text.front() == '{') text.erase(text.begin());
    return text;
}

std::optional<std::string> uevent_value(const fs::path& hid_dir, std::string_view key) {
    auto text = read_small_file(hid_dir / "uevent");
    if (!text) return std::nullopt;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        // The length test guards the index, and requiring '=' right after the key keeps a longer
        // key with the same beginning from matching.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            auto value = std::string(line.substr(key.size() + 1));
            // An empty value counts as absent, so an empty `HID_UNIQ` lets `identify` go on to
            // `HID_PHYS`.
            if (!value.empty()) return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

class SysfsHidIdentitySource final : public HidIdentitySource {
public:
    explicit SysfsHidIdentitySource(fs::path root) : root_(std::move(root)) {}

    HidInterfaceIdentity identify(const HidEnumeratedInterface& hid) const override {
        HidEnumeratedInterface effective = hid;
        std::string instance;
        std::uint8_t collection = 0;

        const auto name = fs::path(hid.path).filename().string();
        std::error_code ec;
        // Resolving the link gives the real device directory, whose parents carry the topology;
        // the class path would not. With `ec`, a missing entry skips the lookups instead of
        // throwing.
        const auto hid_dir =
            name.empty() ? fs::path() : fs::canonical(root_ / "class" / "hidraw" / name / "device", ec);
        if (!name.empty() && !ec) {
            // USB: .../<usb device "3-1.2">/<usb interface "3-1.2:1.0">/<hid device>
            const auto usb_interface = hid_dir.parent_path();
            const auto interface_name = usb_interface.filename().string();
            const auto colon = interface_name.find(':');
            // A colon alone does not prove a USB interface, so the attribute file must exist too.
            // For `3-1.2:1.0` the colon is at 5 and the instance is `3-1.2`.
            if (colon != std::string::npos && fs::exists(usb_interface / "bInterfaceNumber", ec)) {
                instance = interface_name.substr(0, colon);
                // hidapi's number wins when it has one. The file holds hexadecimal, so `0a` gives
                // 10; text that does not parse leaves the number negative and the `&MI_` part out.
                if (effective.interface_number < 0) {
                    if (auto number = read_small_file(usb_interface / "bInterfaceNumber")) {
                        try {
                            effective.interface_number = std::stoi(trim_line(*number), nullptr, 16);
                        } catch (...) {
                        }
                    }
                }
            } else if (auto uniq = uevent_value(hid_dir, "HID_UNIQ")) {
                instance = *uniq;  // Bluetooth: the device address
            } else if (auto phys = uevent_value(hid_dir, "HID_PHYS")) {
                instance = *phys;
            }
            if (auto descriptor = read_small_file(hid_dir / "report_descriptor")) {
                const auto usages = top_level_usages(*descriptor);
                if (usages.size() > 1) {
                    // Positions count from 1 because 0 means no collection, and the bound of 255
                    // keeps `i + 1` within a byte. If two collections have the same usage, the
                    // first is taken.
                    for (std::size_t i = 0; i < usages.size() && i < 255; ++i) {
                        if (usages[i].page == hid.usage_page && usages[i].usage == hid.usage) {
                            collection = static_cast<std::uint8_t>(i + 1);
                            break;
                        }
                    }
                }
            }
        }
        return {format_hid_identity_path(effective, collection, clean_instance(instance)), hid.path};
    }

private:
    fs::path root_;
};

}  // namespace

std::string format_hid_identity_path(const HidEnumeratedInterface& hid, std::uint8_t collection,
                                     const std::string& instance) {
    std::string text = fmt::format("HID#VID_{:04X}&PID_{:04X}", hid.vendor_id, hid.product_id);
    // Numbers outside one byte are left out, so the part has two digits when present: 10 gives
    // `&MI_0A`.
    if (hid.interface_number >= 0 && hid.interface_number <= 0xFF)
        text += fmt::format("&MI_{:02X}", hid.interface_number);
    if (collection != 0) text += fmt::format("&Col{:02X}", collection);
    if (!instance.empty()) text += "#" + instance;
    return text;
}

std::unique_ptr<HidIdentitySource> make_sysfs_hid_identity_source(fs::path sysfs_root) {
    return std::make_unique<SysfsHidIdentitySource>(std::move(sysfs_root));
}

void FakeHidIdentitySource::set(std::string open_path, std::string identity_path) {
    identities_[std::move(open_path)] = std::move(identity_path);
}

HidInterfaceIdentity FakeHidIdentitySource::identify(const HidEnumeratedInterface& hid) const {
    if (auto it = identities_.find(hid.path); it != identities_.end()) return {it->second, hid.path};
    return {format_hid_identity_path(hid, 0, {}), hid.path};
}

}  // namespace velkora::platform
