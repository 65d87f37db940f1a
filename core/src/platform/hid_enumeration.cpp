#include "platform/hid_enumeration.hpp"

#include <utility>

#include <hidapi/hidapi.h>

#include "platform/hidapi_lock.hpp"

namespace velkora::platform {
namespace {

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

std::optional<std::string> optional_text(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    return utf8_from_wide(text);
}

// Fixes invalid UTF-8 in a path that hidapi gave as bytes.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= bytes.size();
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cont = static_cast<unsigned char>(bytes[i + k]);
            if ((cont & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cont & 0x3F);
        }
        if (ok) {
            const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
            if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string last_hid_error() {
    const wchar_t* text = hid_error(nullptr);
    if (text == nullptr) return "unknown hidapi error";
    return utf8_from_wide(text);
}

class HidapiEnumerator final : public HidEnumerator {
public:
    explicit HidapiEnumerator(std::shared_ptr<const HidIdentitySource> identities)
        : identities_(identities ? std::move(identities)
                                 : std::shared_ptr<const HidIdentitySource>(make_sysfs_hid_identity_source())) {}

    std::expected<std::vector<HidInterfaceInfo>, std::string> enumerate() override {
        std::lock_guard lock(hidapi_mutex());
        static bool initialised = false;
        if (!initialised) {
            if (hid_init() != 0) return std::unexpected(last_hid_error());
            initialised = true;
        }
        // No interface at all also gives a null list; hidapi reports no other failure here.
        hid_device_info* list = hid_enumerate(0, 0);
        std::vector<HidInterfaceInfo> out;
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            const std::string raw = d->path != nullptr ? d->path : "";
            HidEnumeratedInterface enumerated{raw, d->vendor_id, d->product_id, d->interface_number, d->usage_page,
                                              d->usage};
            HidInterfaceInfo info;
            info.path = valid_utf8(identities_->identify(enumerated).identity_path);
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
        hid_free_enumeration(list);
        return out;
    }

private:
    std::shared_ptr<const HidIdentitySource> identities_;
};

}  // namespace

std::mutex& hidapi_mutex() {
    static std::mutex mutex;
    return mutex;
}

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
    interfaces_ = std::move(interfaces);
    error_.reset();
}

void FakeHidEnumerator::fail(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::expected<std::vector<HidInterfaceInfo>, std::string> FakeHidEnumerator::enumerate() {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (error_) return std::unexpected(*error_);
    return interfaces_;
}

int FakeHidEnumerator::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace velkora::platform
