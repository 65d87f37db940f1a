#pragma once
// The structured log facility: every part of the core logs through it.
//
//   VLOG_INFO("core_lib::server", "websocket handshake failed", {{"error", text}, {"port", port}});
//   VLOG_DEBUG("core_lib::manager", "frame written");
//   logging::warn("VelkoraCore", "failed to open UI", {{"err", error}});
//
// A record has a level, a target (the module path, e.g. "core_lib::server"), a short lower-case
// message (may be empty) and named fields. The macros check the filter before they evaluate any
// field, so a disabled record costs one relaxed atomic load; the function forms evaluate their
// arguments first. Before `init_logging` (logger.hpp) every record is dropped.
//
// `Span` marks a stretch of work on the calling thread; records made inside it carry it.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velkora::logging {

// Higher is more verbose; a filter level lets through every level at or below it.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A field's value. Texts passed as views are not copied: a FieldValue must not outlive the
// arguments it was built from (it lives for one log call).
class FieldValue {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string_view, std::string>;

    FieldValue(std::nullptr_t) {}
    FieldValue(std::nullopt_t) {}
    template <std::same_as<bool> B>
    FieldValue(B b) : v_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    FieldValue(I i) : v_(integer_storage(i)) {}
    template <std::floating_point F>
    FieldValue(F f) : v_(static_cast<double>(f)) {}
    FieldValue(const char* s) : v_(s == nullptr ? Storage{} : Storage{std::string_view(s)}) {}
    FieldValue(std::string_view s) : v_(s) {}
    FieldValue(const std::string& s) : v_(std::string_view(s)) {}
    FieldValue(std::string&& s) : v_(std::move(s)) {}
    FieldValue(const std::filesystem::path& p) : v_(p.string()) {}
    template <class T>
    FieldValue(const std::optional<T>& o) : v_(o ? FieldValue(*o).v_ : Storage{}) {}

    const Storage& storage() const { return v_; }

private:
    template <class I>
    static Storage integer_storage(I i) {
        if constexpr (std::is_signed_v<I>)
            return static_cast<std::int64_t>(i);
        else
            return static_cast<std::uint64_t>(i);
    }

    Storage v_;
};

struct Field {
    std::string_view key;
    FieldValue value;
};

namespace detail {
// The most verbose level that any directive of the installed filter lets through; 0 when no
// logger is installed.
inline std::atomic<std::uint8_t> g_max_level{0};
bool target_enabled(Level level, std::string_view target);
}  // namespace detail

// Whether a record at this level and target would be written.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return detail::target_enabled(level, target);
}

// Writes one record; the caller has checked `enabled` (the macros do).
void write_record(Level level, std::string_view target, std::string_view message, std::source_location location,
                  std::initializer_list<Field> fields = {});

inline void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                std::source_location location = std::source_location::current()) {
    if (enabled(level, target)) write_record(level, target, message, location, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location location = std::source_location::current()) {
    log(Level::error, target, message, fields, location);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 std::source_location location = std::source_location::current()) {
    log(Level::warn, target, message, fields, location);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 std::source_location location = std::source_location::current()) {
    log(Level::info, target, message, fields, location);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location location = std::source_location::current()) {
    log(Level::debug, target, message, fields, location);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  std::source_location location = std::source_location::current()) {
    log(Level::trace, target, message, fields, location);
}

// A named stretch of work on the calling thread, with fields of its own. Spans nest; records
// made while one is alive carry the innermost as "span" and all of them, outermost first, as
// "spans". Destroy spans in reverse order of creation on the thread that made them.
class Span {
public:
    explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

}  // namespace velkora::logging

#define VLOG_EVENT(level, target, message, ...)                                                                   \
    do {                                                                                                        \
        if (::velkora::logging::enabled((level), (target)))                                                     \
            ::velkora::logging::write_record((level), (target), (message),                                      \
                                             std::source_location::current() __VA_OPT__(, ) __VA_ARGS__);      \
    } while (false)

#define VLOG_ERROR(target, message, ...) VLOG_EVENT(::velkora::logging::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG_EVENT(::velkora::logging::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG_EVENT(::velkora::logging::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG_EVENT(::velkora::logging::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) VLOG_EVENT(::velkora::logging::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
