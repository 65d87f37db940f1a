#pragma once
// What the fuzz targets share: the input as text, a scratch folder of the process's own, and the
// checks whose failure is a finding (the program aborts with the reason, and libFuzzer keeps the
// input).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"

namespace velkora::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `separator` and the text after it (all and nothing without one).
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator);

// A fresh folder below the system's temporary folder, made on first use and removed when the
// process ends.
const std::filesystem::path& scratch_dir();
// Removes what is inside `dir` (not the folder itself).
void clear_dir(const std::filesystem::path& dir);

// Before the first input every target runs in an isolated environment: every folder a reader may
// reach through the environment (HOME, the XDG folders, TMPDIR) lies in the scratch folder and
// PATH names an empty folder there, so that no code under test touches the user's files or
// starts a program. A target that needs more set-up defines `set_up`, which runs after that.
void set_up();

// The whole content of a file (empty when it cannot be read), and a file written whole.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);
// `text` as the only file of `dir` (made when missing, emptied otherwise), named `name`: the file
// a reader is handed as its folder holds it at first.
void write_alone(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// A finding: prints what went wrong and aborts.
[[noreturn]] void finding(std::string_view what, std::string_view detail = {});
inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) finding(what, detail);
}

// An error of a read from text: a message followed by " at line L column C".
void require_positioned(std::string_view error);

// A record read back from what its writer wrote is the record: `parse(write(record)) == record`
// (records compare by their value form), and writing it again gives the same text.
template <class T, class Parse, class Write>
void require_round_trip(const T& record, Parse&& parse, Write&& write) {
    const std::string text = write(record);
    const auto again = parse(text);
    if (!again) finding("the writer's text does not read back", again.error() + "\n" + text);
    if (json::to_value(*again) != json::to_value(record)) finding("the writer's text reads back as another record", text);
    if (write(*again) != text) finding("writing the record read back gives another text", text);
}

// Reads a record from text as the files are read, and checks what every record reader promises:
// an error carries its position; a record that reads is written (pretty) to a text that reads
// back as the same record; its value form (WebSocket results) reads back as the same record; and
// the text parsed whole into a value (as WebSocket requests are) reads as the same record.
template <class T>
std::optional<T> check_record_text(std::string_view text) {
    auto record = json::read<T>(text);
    if (!record) {
        require_positioned(record.error());
        return std::nullopt;
    }
    require_round_trip(
        *record, [](std::string_view t) { return json::read<T>(t); },
        [](const T& r) { return json::to_pretty(r); });
    const json::Value value = json::to_value(*record);
    const auto from_value = json::read_value<T>(value);
    if (!from_value) finding("the value form does not read back", from_value.error() + "\n" + value.dump());
    if (json::to_value(*from_value) != value) finding("the value form reads back as another record", value.dump());
    if (const auto parsed = json::parse(text)) {
        const auto read = json::read_value<T>(*parsed);
        if (!read) finding("a text that reads does not read from its value", read.error());
        if (json::to_value(*read) != value) finding("a text reads from its value as another record");
    }
    return std::move(*record);
}

}  // namespace velkora::fuzz
