#pragma once
// Captures the records the code under test logs: installs the real log facility into a temporary
// folder for the lifetime of the object and reads the records back from `all.log` (the JSON text
// of each record in base64, followed by ",").

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/core_process.hpp"

namespace velkora::test {

// The bytes of a base64 text; characters outside the alphabet (padding) are skipped.
std::string decode_base64(std::string_view text);

// The records of an all.log text, oldest first; a record that is not JSON becomes a discarded value.
std::vector<nlohmann::json> all_log_records(std::string_view text);

// The records with this message in the all.log of the log folder `log_dir` (a core's, say) for
// which `accept` holds (any, without one), oldest first.
std::vector<nlohmann::json> log_records(const std::filesystem::path& log_dir, std::string_view message,
                                        const std::function<bool(const nlohmann::json&)>& accept = {});
// Those records once there are `count` of them, or as they stand at the deadline: the logger
// writes all.log from its own thread, a moment after the text log's line.
std::vector<nlohmann::json> wait_for_log_records(const std::filesystem::path& log_dir, std::string_view message,
                                                 std::size_t count = 1,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                                 const std::function<bool(const nlohmann::json&)>& accept = {});

class LogCapture {
public:
    LogCapture();  // everything from debug up, no console copy, no rotation
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far, oldest first.
    std::vector<nlohmann::json> records() const;
    // The records with this message.
    std::vector<nlohmann::json> with_message(std::string_view message) const;
    // Messages of the records at WARN level.
    std::vector<std::string> warnings() const;
    // The texts of the Lua scripts' `print` calls so far.
    std::vector<std::string> printed() const;

private:
    TempDir dir_;
};

}  // namespace velkora::test
