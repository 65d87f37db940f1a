/*
 * Turns one JSON log record into a single text line of time, level, target and message, and
 * supplies helpers for cleaning text and for base64. `core_log_line` parses the record, takes the
 * time from `time_of_day` and, when there is no usable message, builds one with `field_list`. The
 * level, target and message strings pass through `one_line_log_text`, which replaces line breaks.
 * The functions share no state and can be called in any order.
 */
#include "logging/log_line.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velkora::logging {

namespace {

// The length of the invalid sequence at `i` that one replacement character stands for: the
// longest start of a well-formed character, at least one byte.
std::size_t invalid_run(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes how many bytes follow and narrows the range of the second one: E0 and F0
    // exclude overlong forms, ED excludes surrogates, and F4 excludes values above U+10FFFF. Other
    // bytes, such as a stray continuation byte, stand alone.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else return 1;
    // For E2 82 41, the 82 is in range and the 41 ends the run, so the result is 2. For E0 80, the
    // 80 is below A0, so the result is 1.
    std::size_t k = 1;
    if (i + k < s.size()) {
        const auto b1 = static_cast<unsigned char>(s[i + k]);
        if (b1 >= lo && b1 <= hi) {
            ++k;
            while (k <= need && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
        }
    }
    return k;
}

bool is_blank(std::string_view s) {
    return util::trim_unicode_whitespace(s).empty();
}

// The first `count` characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    while (i < s.size() && count > 0) {
        auto d = util::decode_utf8_at(s, i);
        i += d ? d->length : 1;
        --count;
    }
    return s.substr(0, i);
}

// Steps exactly as `first_chars` does, counting an undecodable byte as one character, so a text
// cut to 3 characters is never counted as more.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        auto d = util::decode_utf8_at(s, i);
        i += d ? d->length : 1;
    }
    return n;
}

// Reduces a timestamp to its clock with three fractional digits: from "12:34:56.7Z" after the 'T',
// the 'Z' is cut, "7" is padded with two zeros, and "12:34:56.700" results. A missing, non-string
// or blank timestamp gives "-"; one without a 'T' or without a clock is shown whole.
std::string time_of_day(const nlohmann::json& record) {
    const auto it = record.find("timestamp");
    if (it == record.end() || !it->is_string()) return "-";
    const std::string& whole = it->get_ref<const std::string&>();
    const std::string_view ts = util::trim_unicode_whitespace(whole);
    if (ts.empty()) return "-";
    const auto t = ts.find('T');
    if (t == std::string_view::npos) return one_line_log_text(whole);
    std::string_view clock = ts.substr(t + 1);
    // Searching only after the 'T' leaves the hyphens of the date out of it. The offset is
    // dropped, not applied, so the clock stays in the record's own zone.
    clock = clock.substr(0, clock.find_first_of("+-Z"));
    const auto dot = clock.find('.');
    const std::string_view before = util::trim_unicode_whitespace(clock.substr(0, dot));
    if (before.empty()) return one_line_log_text(whole);
    std::string out(before);
    if (dot != std::string_view::npos && dot + 1 < clock.size()) {
        const std::string_view frac = first_chars(clock.substr(dot + 1), 3);
        out += '.';
        out += frac;
        // `frac` holds at most 3 characters, so this unsigned subtraction cannot wrap.
        out.append(3 - char_count(frac), '0');
    }
    return out;
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Builds a substitute message from up to four fields. `nlohmann::json` iterates objects in
// ascending key order, so port 80 and error "x" give "error=x, port=80" however the record listed
// them.
std::string field_list(const nlohmann::json& record) {
    // "message" is not in this list, so a message that is a number, such as 5, still shows as
    // "message=5".
    static constexpr std::array<std::string_view, 9> skipped = {
        "file", "span", "level", "spans", "target", "threadId", "timestamp", "threadName", "line_number",
    };
    std::string out;
    int items = 0;
    for (const auto& [key, value] : record.items()) {
        if (items == 4) break;
        bool skip = false;
        for (auto s : skipped) skip = skip || key == s;
        if (skip) continue;
        std::string text;
        if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            if (s.empty()) continue;
            text = one_line_log_text(s);
        } else if (value.is_number()) {
            text = value.dump();
        } else if (value.is_boolean()) {
            text = value.get<bool>() ? "true" : "false";
        } else {
            // Null, arrays and objects are passed over without using up one of the four places.
            continue;
        }
        if (items != 0) out += ", ";
        out += key;
        out += '=';
        out += text;
        ++items;
    }
    return items == 0 ? std::string("<no message>") : out;
}

}  // namespace

std::string_view trim_log_text(std::string_view text) {
    return util::trim_unicode_whitespace(text);
}

// Trimming comes first, so a trailing line break disappears instead of turning into a space.
// Inside the text each byte is replaced separately: "a\r\nb" gets two spaces. Blank text becomes
// "-" so that its column is not empty.
std::string one_line_log_text(std::string_view text) {
    const std::string_view trimmed = util::trim_unicode_whitespace(text);
    if (trimmed.empty()) return "-";
    std::string out(trimmed);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Copies valid characters and puts one U+FFFD in place of each invalid run. Both branches advance
// by at least one byte, so the loop ends. The result can be longer than the input, as a single bad
// byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto d = util::decode_utf8_at(bytes, i)) {
            out.append(bytes.substr(i, d->length));
            i += d->length;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::string core_log_line(std::string_view record_text) {
    // The last argument turns exceptions off, so bad input comes back as a discarded value. The
    // parser also refuses invalid UTF-8, which is why the raw text is repaired before it is put
    // into the line.
    nlohmann::json record = nlohmann::json::parse(record_text, nullptr, false);
    if (record.is_discarded()) return "- RAW - " + one_line_log_text(utf8_lossy(record_text)) + "\n";

    // These defaults stay when a key is absent or not a string. Valid JSON that is not an object,
    // such as 42, gives "- INFO - <invalid log payload>".
    std::string time = "-";
    std::string level = "INFO";
    std::string target = "-";
    std::string message;
    if (record.is_object()) {
        time = time_of_day(record);
        if (auto it = record.find("level"); it != record.end() && it->is_string())
            level = upper_ascii(one_line_log_text(it->get_ref<const std::string&>()));
        if (auto it = record.find("target"); it != record.end() && it->is_string())
            target = one_line_log_text(it->get_ref<const std::string&>());
        if (auto it = record.find("message"); it != record.end() && it->is_string() &&
                                              !is_blank(it->get_ref<const std::string&>()))
            message = one_line_log_text(it->get_ref<const std::string&>());
        else
            message = field_list(record);
    } else {
        message = "<invalid log payload>";
    }
    std::string line;
    // The 4 covers three spaces and the line feed.
    line.reserve(time.size() + level.size() + target.size() + message.size() + 4);
    line.append(time).append(" ").append(level).append(" ").append(target).append(" ").append(message).append("\n");
    return line;
}

// Uses the standard alphabet with '=' padding, so the output length is a multiple of 4 and empty
// input gives an empty string.
std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through `unsigned char` prevents sign extension, which would set bits belonging to
        // the neighbouring bytes. "Man" becomes 0x4D616E and is written as "TWFu".
        const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ=="
    // and "Ma" becomes "TWE=".
    if (rest != 0) {
        std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace velkora::logging
