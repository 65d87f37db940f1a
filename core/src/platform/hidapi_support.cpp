/*
 * Holds the process-wide hidapi lock and start-up, plus the text helpers for its errors and paths.
 */
#include "platform/hidapi_support.hpp"

#include "platform/hid_enumeration.hpp"
#include "util/text.hpp"

namespace velkora::platform {

std::mutex& hidapi_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold `hidapi_mutex()`, which guards the flag and the error text. The flag is set
// only on success, so a failure is retried.
std::expected<void, std::string> init_hidapi_locked() {
    static bool initialised = false;
    if (initialised) return {};
    if (hid_init() != 0) return std::unexpected(last_hid_error());
    initialised = true;
    return {};
}

std::string last_hid_error(hid_device* device) {
    const wchar_t* text = hid_error(device);
    if (text == nullptr) return "unknown hidapi error";
    return utf8_from_wide(text);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (auto c = util::decode_utf8_at(bytes, i)) {
            out.append(bytes.substr(i, c->length));
            i += c->length;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing one byte lets decoding resume at the next valid character: `a`, 0xFF, `b`
            // keeps both letters around one U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace velkora::platform
