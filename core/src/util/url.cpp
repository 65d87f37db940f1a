#include "util/url.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <idn2.h>

#include "util/text.hpp"

namespace velkora::util {

namespace {

using Failure = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that pass `is_hex`. Setting bit 0x20 turns an upper-case letter into
// lower case, so 'F' and 'f' both give 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class EncodeSet { fragment, query, path, userinfo };

// Controls, space, DEL and all non-ASCII bytes are encoded in every set. '%' is in none of them,
// so an escape already present in the input, such as `%20`, passes through and is not encoded
// twice.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (set) {
    case EncodeSet::fragment: return c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path: return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
               c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
               c == '^' || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needs_encoding(c, set)) {
            out += ch;
            continue;
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

// A '%' without two hex digits after it is copied as it stands. In a host it is then refused,
// because `forbidden_domain_byte` rejects '%'.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    // Only a bare `0x` gets here with nothing left, and it counts as zero. A lone `0` is too short
    // for either prefix and is read as decimal.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (base == 16 && is_hex(c)) digit = hex_value(c);
        if (base == 10 && is_digit(c)) digit = c - '0';
        if (base == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // The cap keeps long digit strings from overflowing 64 bits, yet stays above every limit
        // in `parse_ipv4`, so such a number is still refused there.
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // already too big; stop growing
    }
    return value;
}

// Whether the host's last label (after a trailing dot) is written as a number.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // A label of digits alone counts even when it is no valid number: `09` is bad octal, but the
    // host must go to `parse_ipv4` and fail there instead of passing as a domain name.
    return digits || ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    // One trailing dot is allowed. An empty part anywhere else is refused by `ipv4_number`.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return Failure("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Failure("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure("invalid IPv4 address");
    // With two parts the last may take three bytes, so the limit is 1 << 24; with four it is 256.
    // `numbers` is never empty here, because an empty host has one empty part, which has already
    // failed.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Failure("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the shortened form with the brackets put back.
// `compress` remembers the piece index just after "::", or -1 when there was none.
std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> pieces{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end gives a NUL, which is neither a hex digit nor a separator, so the
    // checks below need no bounds test of their own.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const Failure bad("invalid IPv6 address");
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        // Keeps the writes to `pieces` in range: a ninth piece is refused before it is read.
        if (piece == 8) return bad;
        if (at(p) == ':') {
            // A second "::" would make the number of omitted zeros ambiguous.
            if (compress >= 0) return bad;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad;
            // The digits just read as hex were the first decimal part of an embedded IPv4 address,
            // so they are read again from their start.
            p -= static_cast<std::size_t>(length);
            // The embedded address fills two pieces, so at most six may come before it.
            if (piece > 6) return bad;
            int seen = 0;
            while (p < input.size()) {
                int part = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return bad;
                }
                if (!is_digit(at(p))) return bad;
                while (is_digit(at(p))) {
                    const int digit = at(p) - '0';
                    // A part that already holds 0 may not take another digit, which refuses
                    // leading zeros such as `01`.
                    if (part == 0) return bad;
                    part = part < 0 ? digit : part * 10 + digit;
                    if (part > 255) return bad;
                    ++p;
                }
                // Two decimal parts share one 16-bit piece: 192 then 168 gives 192 * 256 + 168 =
                // 0xC0A8.
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end announces a piece that never comes.
            if (p >= input.size()) return bad;
        } else if (p < input.size()) {
            return bad;
        }
        pieces[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress >= 0) {
        // Moves the pieces read after "::" to the end and leaves zeros in the gap. For `1::2`,
        // `compress` is 2 and `piece` is 3, so one swap exchanges pieces 2 and 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    // The longest run of two or more zero pieces is written as "::".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and since `best_length`
        // starts at 1, a lone zero piece is written as `0`.
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the very
            // start needs both.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string hex;
        unsigned v = pieces[i];
        do {
            hex.insert(hex.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Applied after percent-decoding and conversion, so a delimiter hidden in an escape, such as
// `%2F`, cannot end up in the host.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
        return true;
    default: return false;
    }
}

std::expected<std::string, std::string> parse_host(std::string_view text) {
    if (text.empty()) return Failure("empty host");
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return Failure("invalid IPv6 address");
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    std::string domain = percent_decode(text);
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // Lower-casing comes before the checks below, and the converter is needed only for names
        // with non-ASCII bytes.
        domain = ascii_lower(domain);
    } else {
        if (!is_valid_utf8(domain)) return Failure("invalid international domain name");
        // The converter takes a C string: a NUL would end the name there and drop the rest.
        if (domain.find('\0') != std::string::npos) return Failure("invalid domain character");
        char* converted = nullptr;
        if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
            return Failure("invalid international domain name");
        // `converted` is allocated by the library; its text is copied here before being released.
        domain = ascii_lower(converted);
        idn2_free(converted);
    }
    if (domain.empty()) return Failure("empty host");
    for (char c : domain)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return Failure("invalid domain character");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// The path of a special URL: segments split on '/' and '\', dot segments resolved, encoded.
std::string serialise_path(std::string_view path) {
    std::vector<std::string> segments;
    // The escaped spelling of a dot counts as a dot, in either case, so `%2E%2e` climbs one level
    // just like `..`.
    const auto is_single_dot = [](std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; };
    const auto is_double_dot = [](std::string_view s) {
        const std::string l = ascii_lower(s);
        return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
    };
    // `path` starts with a separator (or is empty).
    std::size_t start = path.empty() ? 0 : 1;
    while (start <= path.size() && !path.empty()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (is_double_dot(segment)) {
            // Climbing above the root is ignored.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the final slash:
            // `/a/b/..` becomes `/a/`, not `/a`.
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            append_encoded(encoded, segment, EncodeSet::path);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, so
    // this has to come before any splitting.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    std::size_t colon = 0;
    // A scheme must start with a letter and run up to a colon; without one the input could only be
    // relative, and there is no base to resolve it against.
    if (input.empty() || !is_alpha(input[0])) return Failure("relative URL without a base");
    while (colon < input.size() && input[colon] != ':') {
        const char c = input[colon];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return Failure("relative URL without a base");
        ++colon;
    }
    if (colon == input.size()) return Failure("relative URL without a base");
    ParsedUrl url;
    url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
    // For other schemes only `scheme` is set and the rest of the input is not checked.
    if (url.scheme != "http" && url.scheme != "https") return url;

    // Any number of slashes or backslashes may follow the colon, including none.
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string userinfo;
    // The last '@' separates the credentials, so an earlier one belongs to them and is encoded as
    // `%40`.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return Failure("empty host");
        const auto split = credentials.find(':');
        append_encoded(userinfo, credentials.substr(0, split), EncodeSet::userinfo);
        // An empty password loses its colon: `user:@host` becomes `user@host`, and `:@host`
        // becomes plain `host`.
        if (split != std::string_view::npos && split + 1 < credentials.size()) {
            userinfo += ':';
            append_encoded(userinfo, credentials.substr(split + 1), EncodeSet::userinfo);
        }
        if (!userinfo.empty()) userinfo += '@';
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address: `[::1]` has no port, while
    // `[::1]:8080` has one.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    auto host = parse_host(host_text);
    if (!host) return Failure(host.error());

    std::string port;
    if (!port_text.empty()) {
        std::uint32_t value = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return Failure("invalid port number");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after every digit, so the value cannot overflow however long the text is.
            // Leading zeros are accepted: `0080` is 80.
            if (value > 65535) return Failure("invalid port number");
        }
        const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        // The scheme's default port is left out, as is an empty one (`host:`).
        if (value != default_port) port = ":" + std::to_string(value);
    }

    const std::size_t query_at = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, query_at);
    std::string_view query, fragment;
    bool has_query = false, has_fragment = false;
    if (query_at != std::string_view::npos) {
        std::string_view tail = rest.substr(query_at);
        if (tail.front() == '?') {
            const auto hash = tail.find('#');
            // A '?' after the '#' is part of the fragment, because the first of the two characters
            // decides. In `?a#b` the '#' is at 2, so the query has one character.
            query = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
            has_query = true;
            tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
        }
        if (!tail.empty()) {
            fragment = tail.substr(1);
            has_fragment = true;
        }
    }

    url.href = url.scheme + "://" + userinfo + *host + port + serialise_path(path);
    if (has_query) {
        url.href += '?';
        append_encoded(url.href, query, EncodeSet::query);
    }
    if (has_fragment) {
        url.href += '#';
        append_encoded(url.href, fragment, EncodeSet::fragment);
    }
    return url;
}

}  // namespace velkora::util
