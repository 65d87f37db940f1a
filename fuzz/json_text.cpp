// The JSON text reader on any text: whole values (as WebSocket requests are read), and records
// that skip what they do not declare (as every file is read).
#include <algorithm>

#include "support.hpp"
#include "util/text.hpp"

namespace {

using namespace velkora;

// A record with one key: every other key of an object is skipped, at any depth.
struct Probe {
    std::optional<json::Value> key;
};

}  // namespace

template <>
inline constexpr auto velkora::json::schema<Probe> = velkora::json::record("Probe", velkora::json::optional("k", &Probe::key));

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);

    // Files, control lines and WebSocket frames are checked to be UTF-8 before they are read, so
    // texts that are not are only read for crashes: inside strings that are read the reader takes
    // them for "invalid unicode code point", inside skipped strings it does not look.
    const bool utf8 = util::is_valid_utf8(text);
    const auto value = json::parse(text);
    if (!value) {
        fuzz::require_positioned(value.error());
    } else if (utf8) {
        // Both writers give texts that read back as the same value.
        for (const std::string& written : {json::write_compact(*value), json::write_pretty(*value)}) {
            const auto again = json::parse(written);
            if (!again) fuzz::finding("a written value does not read back", again.error() + "\n" + written);
            if (*again != *value) fuzz::finding("a written value reads back as another value", written);
        }
    }

    const auto probe = json::read<Probe>(text);
    if (!probe) fuzz::require_positioned(probe.error());
    if (!utf8) return 0;
    if (!probe) {
        // A well-formed object reads unless it names the key twice.
        if (value && value->is_object() && !probe.error().starts_with("duplicate field `k`"))
            fuzz::finding("an object that parses fails as a record", probe.error());
    } else if (!value) {
        // Skipped values have no depth limit, and the \u escapes of skipped strings are not
        // decoded (a lone surrogate is well-formed JSON text); nothing else reads here that fails
        // there.
        const std::string& error = value.error();
        static constexpr std::string_view unchecked[] = {"recursion limit exceeded", "lone leading surrogate in hex escape",
                                                         "unexpected end of hex escape", "invalid unicode code point"};
        if (std::none_of(std::begin(unchecked), std::end(unchecked), [&](auto t) { return error.starts_with(t); }))
            fuzz::finding("a record reads from a text that does not parse", error);
    }
    return 0;
}
