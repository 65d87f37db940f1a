// The URL parser of the core (extension HTTP requests and streams take their addresses from it):
// the scheme of any text, and http and https addresses parsed and written in full.
#include "support.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

using namespace velkora;

namespace {

std::size_t count(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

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
    // Nothing of the address is dropped at a NUL: one inside the host fails, one elsewhere is
    // written as %00 (NULs before and after the address are trimmed as white space).
    std::string_view inner = text;
    while (!inner.empty() && static_cast<unsigned char>(inner.front()) <= 0x20) inner.remove_prefix(1);
    while (!inner.empty() && static_cast<unsigned char>(inner.back()) <= 0x20) inner.remove_suffix(1);
    fuzz::require(count(url->href, "%00") >= count(inner, std::string_view("\0", 1)) + count(inner, "%00"),
                  "a URL lost what followed a NUL", url->href);
    return 0;
}
