/*
 * Lets a test read what the code under test logged. The constructor points the process-wide
 * logging at a temporary folder, records() decodes all.log afresh on each call, and with_message()
 * filters that list. Since the logging is shared by the whole process, one capture should be alive
 * at a time, created before the code whose records are wanted.
 */
#pragma once
// Installs the real log facility for one test, writing into a temporary folder, and reads the
// records back from all.log (each record's JSON in base64, followed by ",").

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "temp_dir.hpp"

namespace velkora::manager::testing {

class LogCapture {
public:
    LogCapture() {
        // Clears whatever an earlier test may have installed, so the configuration below applies.
        logging::reset_logging_for_tests();
        logging::LogConfig config;
        config.log_dir = dir_.path();
        config.default_filter = "debug";
        config.console = false;
        auto installed = logging::init_logging(config);
        EXPECT_TRUE(installed.has_value());
    }
    // Runs before dir_ is destroyed, so logging is shut down while its folder still exists.
    ~LogCapture() { logging::reset_logging_for_tests(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        const auto text = read_file(dir_ / "all.log");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find(',', start);
            // Without a final comma the rest of the text is taken as the last piece; start then
            // passes the size and the loop ends.
            if (end == std::string::npos) end = text.size();
            const auto decoded = decode_base64(std::string_view(text).substr(start, end - start));
            // With exceptions turned off, text that is not JSON gives a discarded value and does
            // not end the read.
            if (!decoded.empty()) out.push_back(nlohmann::json::parse(decoded, nullptr, false));
            start = end + 1;
        }
        return out;
    }

    // The records with this message.
    std::vector<nlohmann::json> with_message(std::string_view message) const {
        std::vector<nlohmann::json> out;
        for (auto& r : records())
            if (r.value("message", "") == message) out.push_back(r);
        return out;
    }

private:
    static std::string decode_base64(std::string_view in) {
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
        for (char c : in) {
            const int v = value(c);
            // Skips the '=' padding and whatever else is outside the alphabet.
            if (v < 0) continue;
            acc = (acc << 6) | static_cast<unsigned>(v);
            bits += 6;
            // Each character adds 6 bits, and a byte goes out once 8 are there. For "TW", 19 and
            // 22 make 1238 in 12 bits; shifted right by 4 that is 77, 'M', and 4 bits wait for the
            // next character. Bits left over at the end are dropped.
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            }
        }
        return out;
    }

    TempDir dir_;
};

}  // namespace velkora::manager::testing
