/*
 * Turns the text of all.log back into JSON records and picks out those a test asks for. The text
 * is split at its commas, each piece is decoded from base64 and parsed, and the filters then work
 * on the resulting objects. Nothing is cached: a query reads the file again, which is how the
 * waiting variant notices new records. LogCapture applies the same functions to a temporary folder
 * and resets logging both before it installs its configuration and when it ends.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logging/logger.hpp"

namespace velkora::test {

std::string decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0;
    unsigned acc = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        // Old bits may shift out at the top, as fewer than 8 are still pending here. For `TQ==`, T
        // is 19 and Q is 16: acc is 19 * 64 + 16 = 1232 with 12 bits, 1232 >> 4 gives 77 (`M`),
        // and the 4 bits left over are dropped.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::vector<nlohmann::json> all_log_records(std::string_view text) {
    std::vector<nlohmann::json> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        // The record being written while the file is read is cut short: it is not one yet.
        const auto decoded = decode_base64(text.substr(start, end - start));
        // With exceptions off, a failed parse gives a discarded value; is_object turns that down,
        // and arrays and plain values too, so they are left out of the result.
        auto record = nlohmann::json::parse(decoded, nullptr, false);
        if (record.is_object()) out.push_back(std::move(record));
        start = end + 1;
    }
    return out;
}

std::vector<nlohmann::json> log_records(const std::filesystem::path& log_dir, std::string_view message,
                                        const std::function<bool(const nlohmann::json&)>& accept) {
    std::vector<nlohmann::json> out;
    // `accept` runs after the message has matched, so it may count on the fields of that kind of
    // record.
    for (auto& record : all_log_records(read_file(log_dir / "all.log")))
        if (record.value("message", "") == message && (!accept || accept(record))) out.push_back(std::move(record));
    return out;
}

std::vector<nlohmann::json> wait_for_log_records(const std::filesystem::path& log_dir, std::string_view message,
                                                 std::size_t count, std::chrono::milliseconds deadline,
                                                 const std::function<bool(const nlohmann::json&)>& accept) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto records = log_records(log_dir, message, accept);
        // The deadline is checked after a read, so even a zero deadline reads the log once. The
        // result can hold more than `count` records.
        if (records.size() >= count || std::chrono::steady_clock::now() >= end) return records;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LogCapture::LogCapture() {
    logging::reset_logging_for_tests();
    logging::LogConfig config;
    config.log_dir = dir_.path();
    config.default_filter = "debug";
    config.console = false;
    // Reading back looks at all.log alone, so records rotated into another file would be lost to
    // the test.
    config.max_file_size = 0;
    auto installed = logging::init_logging(config);
    // EXPECT rather than ASSERT, which returns from the function and so cannot be used in a
    // constructor; the test goes on, marked as failed.
    EXPECT_TRUE(installed) << (installed ? "" : installed.error());
}

LogCapture::~LogCapture() { logging::reset_logging_for_tests(); }

std::vector<nlohmann::json> LogCapture::records() const { return all_log_records(read_file(dir_.path() / "all.log")); }

std::vector<nlohmann::json> LogCapture::with_message(std::string_view message) const {
    return log_records(dir_.path(), message);
}

std::vector<std::string> LogCapture::warnings() const {
    std::vector<std::string> out;
    for (auto& r : records())
        if (r.value("level", "") == "WARN") out.push_back(r.value("message", ""));
    return out;
}

std::vector<std::string> LogCapture::printed() const {
    std::vector<std::string> out;
    // `message` holds the fixed text that selects these records; what the script printed is in
    // `msg`.
    for (const auto& r : with_message("lua print")) out.push_back(r.value("msg", ""));
    return out;
}

}  // namespace velkora::test
