#pragma once
// TCP client connections of an extension script: `ext.net.tcp` (connect, write, write_all,
// read, read_exact, close) and the flat names in `ext.net` (tcp_connect, tcp_send, tcp_recv,
// tcp_recv_exact, tcp_close, tcp_write_all). Connections live in the extension's
// `TcpConnectionTable` under handles counted from 1 and never reused.
//
// The table's mutex guards the map only: a connect, read or write waits without it, and every
// wait ends when the extension's stop signal is set, the name lookup of a connect included (the
// lookup is left to finish on its own).

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/extension/host_context.hpp"

namespace velkora::platform {
class TcpStream;
}

namespace velkora::plugin::extension::api {

// The most bytes one read or read_exact may ask for.
inline constexpr std::uint64_t kMaxTcpReadBytes = 16u * 1024 * 1024;

struct TcpOptions {
    std::optional<std::uint64_t> connect_timeout = 5000;  // ms; 0: none
    std::optional<std::uint64_t> read_timeout;            // ms; none or 0: none
    std::optional<std::uint64_t> write_timeout;
    std::string host;
    std::uint16_t port = 0;
    bool no_delay = true;
};

// An optional non-negative integer option: "{name} must be >= 0" for a negative one.
std::expected<std::optional<std::uint64_t>, std::string> non_negative_ms(std::optional<std::int64_t> value,
                                                                         std::string_view name);

// Reads the options table of `connect` at argument `arg`.
std::expected<TcpOptions, std::string> parse_tcp_options(lua_State* L, int arg);

class TcpConnectionTable {
public:
    explicit TcpConnectionTable(std::shared_ptr<platform::StopSignal> stop,
                                std::shared_ptr<platform::LookupBudget> lookups = nullptr);
    ~TcpConnectionTable();

    std::expected<std::int64_t, std::string> connect(const TcpOptions& options);
    // `timeout` is the call's own time-out: 0 means none, absent the connection's default.
    std::expected<std::int64_t, std::string> write(std::int64_t handle, std::string_view bytes,
                                                   std::optional<std::uint64_t> timeout);
    std::expected<std::int64_t, std::string> write_all(std::int64_t handle, std::string_view bytes,
                                                       std::optional<std::uint64_t> timeout);
    std::expected<std::string, std::string> read(std::int64_t handle, std::uint64_t max_bytes,
                                                 std::optional<std::uint64_t> timeout);
    std::expected<std::string, std::string> read_exact(std::int64_t handle, std::uint64_t count,
                                                       std::optional<std::uint64_t> timeout);
    std::expected<void, std::string> close(std::int64_t handle);
    // Closes every connection; handles stay used up.
    void close_all();

    std::size_t size() const;

private:
    struct Connection;
    std::expected<std::shared_ptr<Connection>, std::string> find(std::int64_t handle) const;

    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_handle_ = 1;
    std::shared_ptr<platform::StopSignal> stop_;
    std::shared_ptr<platform::LookupBudget> lookups_;
};

// Adds the TCP functions to the `net` table at `net_index`; the table is the thread's to close.
std::expected<std::shared_ptr<TcpConnectionTable>, std::string> register_tcp_api(lua_State* L, int net_index,
                                                                                 const ExtensionHostContext& context);

// Closes every socket of the table (at the extension's stop).
void close_sockets(TcpConnectionTable& table);

}  // namespace velkora::plugin::extension::api
