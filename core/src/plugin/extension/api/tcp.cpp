/*
 * Gives extension scripts blocking TCP client calls and keeps the open streams in a table of
 * integer handles. A call enters through one of the Lua functions near the end, which reads its
 * arguments, takes the shared table from the closure's upvalue and runs a table method through
 * `call_host`. `connect` resolves the host, tries the addresses in turn and stores the stream. The
 * read and write methods look the handle up first, then wait on the stream with a time-out taken
 * from the call or the connection. Lookup, connect and transfers all get the same stop signal, so
 * one signal ends any of these waits.
 */
#include "plugin/extension/api/tcp.hpp"

#include <chrono>

#include "plugin/extension/api/lua_support.hpp"
#include "platform/name_lookup.hpp"
#include "platform/stop_signal.hpp"
#include "platform/tcp_stream.hpp"
#include "util/text.hpp"

namespace velkora::plugin::extension::api {

namespace {

// Applies in `connect` when the options carry no time-out at all; an explicit 0 is kept and means
// no limit.
constexpr std::uint64_t kDefaultConnectTimeoutMs = 5000;

// A per-call time-out given (0: none), else the stored default (0 or none: none).
platform::OptionalTimeout effective_timeout(std::optional<std::uint64_t> call, std::optional<std::uint64_t> stored) {
    // Presence decides, not the value: a call's 0 with a stored 3000 picks 0 and waits without
    // limit, while an absent call value picks the 3000.
    const std::optional<std::uint64_t> chosen = call ? call : stored;
    if (!chosen || *chosen == 0) return std::nullopt;
    // Beyond this a wait is without limit in practice; it keeps the clock arithmetic in range.
    constexpr std::uint64_t kFarAway = 1ull << 40;
    // The cap of 2^40 ms is almost 35 years, and it also keeps the cast to a signed count from
    // turning a huge value negative.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*chosen, kFarAway)));
}

std::string tcp_handle_error(std::int64_t handle) { return "Invalid connection handle " + std::to_string(handle); }

}  // namespace

// One open stream with its default time-outs, which are fixed at connect. The map and the calls in
// progress share ownership, so a connection outlives its map entry while a read or write still
// uses it. `connect` fills the fields by position, so their order matters.
struct TcpConnectionTable::Connection {
    std::optional<std::uint64_t> read_timeout;
    std::optional<std::uint64_t> write_timeout;
    platform::TcpStream stream;
};

// An absent value stays absent instead of becoming 0, because the two differ later: absent lets a
// default apply, 0 switches the limit off.
std::expected<std::optional<std::uint64_t>, std::string> non_negative_ms(std::optional<std::int64_t> value,
                                                                         std::string_view name) {
    if (!value) return std::optional<std::uint64_t>();
    if (*value < 0) return std::unexpected(std::string(name) + " must be >= 0");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

// Stops at the first option that does not fit and returns its error. Each option comes back in two
// layers, hence the paired tests: the outer one holds a read error, the inner one is empty when
// the option was not given.
std::expected<TcpOptions, std::string> parse_tcp_options(lua_State* L, int arg) {
    const OptionReader options(L, arg);
    TcpOptions out;
    auto host = options.string("host");
    if (!host) return std::unexpected(host.error());
    if (!*host) return std::unexpected(options.conversion_error("host", "string", LUA_TNIL));
    // Trimmed before the empty test, so a host of blanks alone is reported as missing.
    out.host = std::string(util::trim_unicode_whitespace(**host));
    if (out.host.empty()) return std::unexpected(std::string("host is required"));

    auto port = options.integer("port");
    if (!port) return std::unexpected(port.error());
    if (!*port) return std::unexpected(options.conversion_error("port", "integer", LUA_TNIL));
    // The range must be tested before the cast to 16 bits, which would turn 65537 into port 1.
    if (**port < 0 || **port > 65535) return std::unexpected(std::string("port must be between 0 and 65535"));
    if (**port == 0) return std::unexpected(std::string("port must be greater than 0"));
    out.port = static_cast<std::uint16_t>(**port);

    auto connect_timeout = options.integer("connect_timeout_ms");
    if (!connect_timeout) return std::unexpected(connect_timeout.error());
    auto timeout = options.integer("timeout_ms");
    if (!timeout) return std::unexpected(timeout.error());
    // `connect_timeout_ms` wins over `timeout_ms`, even when it is 0. A negative value from either
    // one is reported under the name `connect_timeout_ms`. With neither given, the result is empty
    // and replaces the 5000 preset in `TcpOptions`; `connect` then puts its own default in.
    auto connect = non_negative_ms(*connect_timeout ? *connect_timeout : *timeout, "connect_timeout_ms");
    if (!connect) return std::unexpected(connect.error());
    out.connect_timeout = *connect;

    auto read = options.integer("read_timeout_ms");
    if (!read) return std::unexpected(read.error());
    auto read_ms = non_negative_ms(*read, "read_timeout_ms");
    if (!read_ms) return std::unexpected(read_ms.error());
    out.read_timeout = *read_ms;

    auto write = options.integer("write_timeout_ms");
    if (!write) return std::unexpected(write.error());
    auto write_ms = non_negative_ms(*write, "write_timeout_ms");
    if (!write_ms) return std::unexpected(write_ms.error());
    out.write_timeout = *write_ms;

    auto no_delay = options.boolean("no_delay");
    if (!no_delay) return std::unexpected(no_delay.error());
    out.no_delay = no_delay->value_or(true);
    return out;
}

TcpConnectionTable::TcpConnectionTable(std::shared_ptr<platform::StopSignal> stop,
                                       std::shared_ptr<platform::LookupBudget> lookups)
    : stop_(std::move(stop)), lookups_(std::move(lookups)) {}
TcpConnectionTable::~TcpConnectionTable() = default;

// Takes the lock only once the stream is ready, so other calls on the table go on during a slow
// lookup or connect. A failure at any step returns before a handle is taken.
std::expected<std::int64_t, std::string> TcpConnectionTable::connect(const TcpOptions& options) {
    const std::string& host = options.host;
    // The resolver gets an IPv6 literal without its brackets, while messages keep them: "[::1]"
    // with port 80 looks up "::1" and is reported as "[::1]:80". The minimum of 3 leaves a bare
    // "[]" as it is.
    const bool bracketed = host.size() >= 3 && host.front() == '[' && host.back() == ']';
    const std::string lookup = bracketed ? host.substr(1, host.size() - 2) : host;
    const std::string target = host + ":" + std::to_string(options.port);

    // The outer layer is empty when the wait was interrupted; the inner one holds the addresses or
    // the lookup's own error.
    auto answer = platform::NameLookup(lookup, options.port, lookups_).wait(stop_.get());
    if (!answer) return std::unexpected("Failed to resolve '" + target + "': " + std::string(platform::kInterruptedText));
    auto& addresses = *answer;
    if (!addresses) return std::unexpected("Failed to resolve '" + target + "': " + addresses.error());
    if (addresses->empty()) return std::unexpected("Failed to resolve '" + target + "': no addresses found");

    const std::uint64_t timeout_ms = options.connect_timeout.value_or(kDefaultConnectTimeoutMs);
    std::optional<platform::TcpStream> stream;
    std::string pending;
    for (const auto& address : *addresses) {
        // Each address gets the full time-out anew, so two unresponsive addresses at 5000 ms can
        // take about 10 seconds together.
        auto attempt = platform::TcpStream::connect(address, effective_timeout(timeout_ms, std::nullopt), stop_.get());
        if (attempt) {
            stream.emplace(std::move(*attempt));
            break;
        }
        // Overwritten at each failed attempt, so the caller sees the error of the last address
        // tried.
        pending = timeout_ms == 0 ? "TCP connect to " + target + " failed: " + attempt.error()
                                  : "TCP connect to " + address.text() + " failed: " + attempt.error();
    }
    if (!stream) return std::unexpected(pending);
    if (auto r = stream->set_no_delay(options.no_delay); !r) return std::unexpected("set_nodelay failed: " + r.error());

    std::lock_guard lock(mutex_);
    // Counted up under the lock, so two connects finishing together cannot get the same handle.
    const auto handle = static_cast<std::int64_t>(next_handle_++);
    connections_.emplace(handle, std::make_shared<Connection>(Connection{options.read_timeout, options.write_timeout,
                                                                         std::move(*stream)}));
    return handle;
}

// Hands out a shared pointer copied under the lock. The caller can then block on the stream
// without the mutex, and a `close` from elsewhere in the meantime does not destroy the connection
// under it.
std::expected<std::shared_ptr<TcpConnectionTable::Connection>, std::string> TcpConnectionTable::find(
    std::int64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return std::unexpected(tcp_handle_error(handle));
    return it->second;
}

// May send only part of `bytes`; the result is the number sent, and sending the rest is up to the
// caller.
std::expected<std::int64_t, std::string> TcpConnectionTable::write(std::int64_t handle, std::string_view bytes,
                                                                   std::optional<std::uint64_t> timeout) {
    auto connection = find(handle);
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    auto sent = c.stream.send_some(bytes, effective_timeout(timeout, c.write_timeout), stop_.get());
    if (!sent) return std::unexpected("TCP write failed: " + sent.error());
    return static_cast<std::int64_t>(*sent);
}

// Succeeds only when everything went out, so the result is the full size; after a failure, the
// error does not say how much was sent.
std::expected<std::int64_t, std::string> TcpConnectionTable::write_all(std::int64_t handle, std::string_view bytes,
                                                                       std::optional<std::uint64_t> timeout) {
    auto connection = find(handle);
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    if (auto sent = c.stream.send_all(bytes, effective_timeout(timeout, c.write_timeout), stop_.get()); !sent)
        return std::unexpected("TCP write_all failed: " + sent.error());
    return static_cast<std::int64_t>(bytes.size());
}

std::expected<std::string, std::string> TcpConnectionTable::read(std::int64_t handle, std::uint64_t max_bytes,
                                                                 std::optional<std::uint64_t> timeout) {
    auto connection = find(handle);
    if (!connection) return std::unexpected(connection.error());
    // Checked before the buffer is allocated, since the size comes straight from the script and
    // would otherwise decide how much memory is taken.
    if (auto ok = check_request_size(max_bytes, kMaxTcpReadBytes, "TCP read failed"); !ok)
        return std::unexpected(ok.error());
    auto& c = **connection;
    std::string buffer(max_bytes, '\0');
    auto got = c.stream.receive_some(buffer.data(), buffer.size(), effective_timeout(timeout, c.read_timeout),
                                     stop_.get());
    if (!got) return std::unexpected("TCP read failed: " + got.error());
    // Cuts the zero-filled remainder: asking for 4096 bytes and getting 10 returns a string of 10.
    buffer.resize(*got);
    return buffer;
}

// Gives exactly `count` bytes or an error; bytes that arrived before a failure are not handed
// back.
std::expected<std::string, std::string> TcpConnectionTable::read_exact(std::int64_t handle, std::uint64_t count,
                                                                       std::optional<std::uint64_t> timeout) {
    auto connection = find(handle);
    if (!connection) return std::unexpected(connection.error());
    if (auto ok = check_request_size(count, kMaxTcpReadBytes, "TCP read_exact failed"); !ok)
        return std::unexpected(ok.error());
    auto& c = **connection;
    std::string buffer(count, '\0');
    if (auto got = c.stream.receive_exact(buffer.data(), buffer.size(), effective_timeout(timeout, c.read_timeout),
                                          stop_.get());
        !got)
        return std::unexpected("TCP read_exact failed: " + got.error());
    return buffer;
}

std::expected<void, std::string> TcpConnectionTable::close(std::int64_t handle) {
    // Declared outside the locked block so that the last reference, and the stream with it, goes
    // after the mutex is released. A second `close` of the same handle finds no entry and gets the
    // invalid-handle error.
    std::shared_ptr<Connection> closing;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(handle);
        if (it == connections_.end()) return std::unexpected(tcp_handle_error(handle));
        closing = std::move(it->second);
        connections_.erase(it);
    }
    return {};
}

// Drops the map's references only; a call still in progress holds its own until it returns.
void TcpConnectionTable::close_all() {
    std::lock_guard lock(mutex_);
    connections_.clear();
}

std::size_t TcpConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void close_sockets(TcpConnectionTable& table) { table.close_all(); }

namespace {

TcpConnectionTable& tcp_table(lua_State* L) { return shared_upvalue<TcpConnectionTable>(L); }

int l_connect(lua_State* L) {
    arg_table(L, 1);
    auto& table = tcp_table(L);
    return call_host(
        L,
        [&]() -> std::expected<std::int64_t, std::string> {
            auto options = parse_tcp_options(L, 1);
            if (!options) return std::unexpected(options.error());
            return table.connect(*options);
        },
        push_integer);
}

// The positional form of connect: host, port and an optional time-out. It sets no read or write
// default, so transfers on such a connection have no limit unless the call gives one.
int l_tcp_connect(lua_State* L) {
    const std::string_view host = arg_bytes(L, 1);
    const auto port = static_cast<std::uint16_t>(arg_integer_in(L, 2, 0, 65535));
    const auto timeout = opt_unsigned(L, 3);
    auto& table = tcp_table(L);
    return call_host(
        L,
        [&] {
            TcpOptions options;
            options.host = std::string(host);
            options.port = port;
            // Assigned even when absent, which clears the 5000 preset and leaves the default to
            // `connect`.
            options.connect_timeout = timeout;
            return table.connect(options);
        },
        push_integer);
}

// The method is a template argument because Lua takes a plain function pointer: each table method
// gets a function of its own, with no state to carry.
template <auto Method>
int l_write(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    const std::string_view data = arg_bytes(L, 2);
    const auto timeout = opt_unsigned(L, 3);
    auto& table = tcp_table(L);
    return call_host(L, [&] { return (table.*Method)(handle, data, timeout); }, push_integer);
}

template <auto Method>
int l_tcp_read(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    const std::uint64_t size = arg_unsigned(L, 2);
    const auto timeout = opt_unsigned(L, 3);
    auto& table = tcp_table(L);
    return call_host(L, [&] { return (table.*Method)(handle, size, timeout); }, push_bytes);
}

int l_tcp_close(lua_State* L) {
    const std::int64_t handle = arg_integer(L, 1);
    auto& table = tcp_table(L);
    return call_host(L, [&] { return table.close(handle); }, push_nothing);
}

// `net` is at index 1.
void build_tcp(lua_State* L, void* data) {
    constexpr int net = 1;
    // The one shared table becomes the upvalue of every closure below, so a handle from
    // `tcp_connect` also works with `tcp.read`.
    push_shared(L, static_cast<const std::shared_ptr<TcpConnectionTable>*>(data));
    const int shared = lua_gettop(L);
    lua_createtable(L, 0, 6);
    const int tcp = lua_gettop(L);
    set_closure(L, tcp, "connect", &l_connect, shared);
    set_closure(L, tcp, "write", &l_write<&TcpConnectionTable::write>, shared);
    set_closure(L, tcp, "write_all", &l_write<&TcpConnectionTable::write_all>, shared);
    set_closure(L, tcp, "read", &l_tcp_read<&TcpConnectionTable::read>, shared);
    set_closure(L, tcp, "read_exact", &l_tcp_read<&TcpConnectionTable::read_exact>, shared);
    set_closure(L, tcp, "close", &l_tcp_close, shared);
    // `lua_setfield` pops the value it stores, so a copy is pushed and `tcp` stays on the stack
    // for the alias loop.
    lua_pushvalue(L, tcp);
    lua_setfield(L, net, "tcp");
    set_closure(L, net, "tcp_connect", &l_tcp_connect, shared);
    // The flat names reuse the closures already stored in `tcp`, which must therefore be filled
    // first. `tcp_connect` is not among them because its arguments differ from those of
    // `tcp.connect`.
    const std::pair<const char*, const char*> aliases[] = {{"tcp_send", "write"},       {"tcp_recv", "read"},
                                                           {"tcp_recv_exact", "read_exact"}, {"tcp_close", "close"},
                                                           {"tcp_write_all", "write_all"}};
    for (const auto& [alias, name] : aliases) {
        lua_getfield(L, tcp, name);
        lua_setfield(L, net, alias);
    }
}

}  // namespace

std::expected<std::shared_ptr<TcpConnectionTable>, std::string> register_tcp_api(lua_State* L, int net_index,
                                                                                 const ExtensionHostContext& context) {
    auto table = std::make_shared<TcpConnectionTable>(context.stop, context.lookups);
    // `build_tcp` gets the address of the local shared pointer, which lives until the build has
    // returned. The caller receives the same table that the closures use, so closing it there
    // affects the script's handles.
    if (auto built = protected_build(L, net_index, &build_tcp, &table); !built) return std::unexpected(built.error());
    return table;
}

}  // namespace velkora::plugin::extension::api
