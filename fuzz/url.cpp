// The URL parser of the core (extension HTTP requests and streams take their addresses from it):
// the scheme of any text, and http and https addresses parsed and written in full.
#include "support.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

using namespace velkora;

namespace {

// What the parser trims off both ends of its input: C0 controls and space.
constexpr std::string_view kTrimmed("\0\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"
                                    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ",
                                    33);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto url = util::parse_url(text);
    if (!url) {
        fuzz::require(!url.error().empty(), "a URL refused without a reason");
        return 0;
    }
    if (url->scheme != "http" && url->scheme != "https") return 0;
    // The written form is a URL of its own that reads back unchanged.
    fuzz::require(!url->href.empty() && util::is_valid_utf8(url->href), "an http URL written as no valid text", url->href);
    const auto again = util::parse_url(url->href);
    if (!again) fuzz::finding("a written URL does not read back", again.error() + "\n" + url->href);
    fuzz::require(again->href == url->href && again->scheme == url->scheme, "a written URL reads back as another",
                  url->href + "\n" + again->href);
    // Nothing of the address is dropped at a NUL: one inside the address reads as its escape %00
    // does (a host with either fails; elsewhere both are written as %00, and go only where their
    // path segment goes). NULs before and after the address are trimmed as white space.
    const auto first = text.find_first_not_of(kTrimmed);
    const auto last = text.find_last_not_of(kTrimmed);
    std::string escaped(text.substr(0, first));
    for (std::size_t i = first; i <= last; ++i) escaped += text[i] == '\0' ? std::string_view("%00") : text.substr(i, 1);
    escaped += text.substr(last + 1);
    const auto with_escapes = util::parse_url(escaped);
    fuzz::require(with_escapes && with_escapes->href == url->href, "a NUL in a URL reads otherwise than its escape %00",
                  url->href + "\n" + (with_escapes ? with_escapes->href : with_escapes.error()));
    return 0;
}
