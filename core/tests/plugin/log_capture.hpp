#pragma once
// Captures the records the code under test logs: installs the real log facility into a temporary
// folder for the lifetime of the object and reads the records back from `all.log` (the JSON text
// of each record in base64, followed by ",").

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "tree_fixture.hpp"

namespace velkora::plugin::test {

class LogCapture {
public:
    LogCapture() {
        logging::reset_logging_for_tests();
        logging::LogConfig config;
        config.log_dir = dir_.path();
        config.default_filter = "debug";
        config.console = false;
        config.max_file_size = 0;
        auto r = logging::init_logging(config);
        EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    ~LogCapture() { logging::reset_logging_for_tests(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far, oldest first.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        const std::string text = read_file(dir_ / "all.log");
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != ',') continue;
            out.push_back(nlohmann::json::parse(decode(text.substr(start, i - start)), nullptr, false));
            start = i + 1;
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

    // Messages of the records at WARN level.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.value("level", "") == "WARN") out.push_back(r.value("message", ""));
        return out;
    }

private:
    static std::string decode(std::string_view b64) {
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
        for (char c : b64) {
            const int v = value(c);
            if (v < 0) continue;
            acc = (acc << 6) | static_cast<unsigned>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            }
        }
        return out;
    }

    TempTree dir_;
};

}  // namespace velkora::plugin::test
