/*
 * Keeps each thread's full name, or a number for an unnamed one, in thread-local storage, and
 * passes the system only a short prefix. Since the slot belongs to the calling thread, it needs no
 * lock, and a thread must set its own name. The start functions turn a failure to create the
 * thread into an error text.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velkora::platform {

namespace {

constexpr std::size_t kOsNameLimit = 15;

struct ThreadNameSlot {
    std::optional<std::string> name;
    std::uint64_t id = 0;
};

ThreadNameSlot& slot() {
    thread_local ThreadNameSlot s = [] {
        ThreadNameSlot fresh;
        // On Linux only the main thread's id equals the process id.
        if (::gettid() == ::getpid()) fresh.name = "main";
        return fresh;
    }();
    return s;
}

std::uint64_t next_thread_number() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string_view os_thread_name_prefix(std::string_view name) {
    if (name.size() <= kOsNameLimit) return name;
    // name[cut] is the first byte dropped: with 14 ASCII bytes and then a two-byte character,
    // name[15] is a continuation byte, so cut becomes 14.
    std::size_t cut = kOsNameLimit;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

void set_current_thread_name(std::string_view name) {
    slot().name = std::string(name);
    std::string os_name(os_thread_name_prefix(name));
    (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::optional<std::string_view> current_thread_name() {
    const auto& s = slot();
    if (!s.name) return std::nullopt;
    // The view is valid until this thread is renamed or ends.
    return std::string_view(*s.name);
}

std::string current_thread_label() {
    auto& s = slot();
    if (s.name) return *s.name;
    // 0 means no number yet; the counter starts at 1, and a thread keeps the number it first gets.
    if (s.id == 0) s.id = next_thread_number();
    return "ThreadId(" + std::to_string(s.id) + ")";
}

std::expected<std::thread, std::string> start_system_thread(std::string name, ThreadBody body) {
    if (!name.empty()) return spawn_named_thread(std::move(name), std::move(body));
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
}

std::expected<std::thread, std::string> start_thread(const ThreadStart& start, std::string name, ThreadBody body) {
    if (start) return start(std::move(name), std::move(body));
    return start_system_thread(std::move(name), std::move(body));
}

}  // namespace velkora::platform
