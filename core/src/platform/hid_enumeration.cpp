/*
 * Lists HID interfaces by walking hidapi's linked list and copying each entry into a record that
 * outlives it. Each entry first goes to the identity source, whose text becomes the record's
 * `path`, while the raw opening path is kept byte for byte beside it. The wide strings of hidapi
 * become UTF-8 on the way. The fake replays a stored list or error under its own mutex.
 */
#include "platform/hid_enumeration.hpp"

#include <utility>

#include <hidapi/hidapi.h>

#include "platform/hidapi_support.hpp"

namespace velkora::platform {
namespace {

// Replacing surrogates and too large values first means that the branches below see only encodable
// values. Each picks the shortest form: U+00E9 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Keeps a missing string (null) apart from one that is present but empty.
std::optional<std::string> optional_text(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    return utf8_from_wide(text);
}

class HidapiEnumerator final : public HidEnumerator {
public:
    explicit HidapiEnumerator(std::shared_ptr<const HidIdentitySource> identities)
        : identities_(identities ? std::move(identities)
                                 : std::shared_ptr<const HidIdentitySource>(make_sysfs_hid_identity_source())) {}

    std::expected<std::vector<HidInterfaceInfo>, std::string> enumerate() override {
        // Covers the initialisation, the walk and the release of the list; `init_hidapi_locked`
        // relies on the caller holding this mutex.
        std::lock_guard lock(hidapi_mutex());
        if (auto ready = init_hidapi_locked(); !ready) return std::unexpected(ready.error());
        // No interface at all also gives a null list; hidapi reports no other failure here.
        hid_device_info* list = hid_enumerate(0, 0);
        std::vector<HidInterfaceInfo> out;
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            const std::string raw = d->path != nullptr ? d->path : "";
            HidEnumeratedInterface enumerated{raw, d->vendor_id, d->product_id, d->interface_number, d->usage_page,
                                              d->usage};
            HidInterfaceInfo info;
            info.path = lossy_utf8(identities_->identify(enumerated).identity_path);
            // Stays unconverted, because replacing invalid UTF-8 would change the bytes needed to
            // open the device.
            info.path_bytes = raw;
            info.path_bytes.push_back('\0');
            info.vendor_id = d->vendor_id;
            info.product_id = d->product_id;
            info.serial_number = optional_text(d->serial_number);
            info.manufacturer = optional_text(d->manufacturer_string);
            info.product = optional_text(d->product_string);
            info.interface_number = d->interface_number;
            out.push_back(std::move(info));
        }
        // Everything in `out` is a copy by now, so no record points into the freed list.
        hid_free_enumeration(list);
        return out;
    }

private:
    std::shared_ptr<const HidIdentitySource> identities_;
};

}  // namespace

std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) append_utf8(out, static_cast<char32_t>(*p));
    return out;
}

std::unique_ptr<HidEnumerator> make_hidapi_enumerator(std::shared_ptr<const HidIdentitySource> identities) {
    return std::make_unique<HidapiEnumerator>(std::move(identities));
}

void FakeHidEnumerator::set(std::vector<HidInterfaceInfo> interfaces) {
    std::lock_guard lock(mutex_);
    // Clearing the error as well is what ends the failing state begun by `fail`.
    interfaces_ = std::move(interfaces);
    error_.reset();
}

void FakeHidEnumerator::fail(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::expected<std::vector<HidInterfaceInfo>, std::string> FakeHidEnumerator::enumerate() {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed calls are included.
    ++calls_;
    if (error_) return std::unexpected(*error_);
    return interfaces_;
}

int FakeHidEnumerator::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace velkora::platform
