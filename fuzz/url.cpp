// The URL parser of the core (extension HTTP requests and streams take their addresses from it):
// the scheme of any text, and http and https addresses parsed and written in full.
#include "support.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

using namespace velkora;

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
    return 0;
}
