#pragma once
// URLs by the WHATWG URL rules, as far as the core needs them: the scheme of any URL, and the
// full parse and serialisation of http and https URLs (host with IPv4 and IPv6 forms and
// international names, default ports dropped, dot segments resolved, percent-encoding). Error
// texts: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".

#include <expected>
#include <string>
#include <string_view>

namespace velkora::util {

struct ParsedUrl {
    std::string scheme;  // lower case
    // The serialised URL for http and https; empty for other schemes (not parsed further).
    std::string href;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

}  // namespace velkora::util
