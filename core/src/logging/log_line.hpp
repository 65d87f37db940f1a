#pragma once
// The two file forms of a log record: one text line of `core.log` made from the record's JSON
// text, and the base64 block of `all.log`.

#include <string>
#include <string_view>

namespace velkora::logging {

// Trims Unicode white space at both ends, turns every CR and every LF into one space, and gives
// "-" for an empty result.
std::string one_line_log_text(std::string_view text);

// The `core.log` line (with its line feed) for one record's JSON text, line breaks stripped:
// "HH:MM:SS.mmm LEVEL target message", or "- RAW - <text>" for a text that is not JSON.
std::string core_log_line(std::string_view record_text);

// The text without Unicode white space at both ends.
std::string_view trim_log_text(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velkora::logging
