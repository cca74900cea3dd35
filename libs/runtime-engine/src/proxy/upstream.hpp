#pragma once

// The pieces of upstream traffic that the gateway and its upstream check share: the stream to the
// proxy (TCP, or TLS over it), reading an HTTP head, adding the proxy credentials and the SOCKS5
// handshake. Failures are core Io errors whose texts become a gateway start's failure detail or
// end a browser connection; none of them quotes a credential.

#include <vk/core/async_common.hpp>
#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vk::engine::proxy {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

namespace limits {
inline constexpr std::size_t head_read_bytes = 4096;
inline constexpr std::size_t max_head_bytes = 65536;
// Relay buffers are a matter of speed, not of what goes on the wire: a 64 KiB chunk costs the two
// system calls an 8 KiB one does. A TLS read returns at most one record's plain text.
inline constexpr std::size_t relay_buffer_bytes = 65536;
inline constexpr std::size_t tls_read_bytes = 8192;
} // namespace limits

enum class ProxyKind : std::uint8_t { Http, Https, Socks5 };

// The validated upstream of one gateway; immutable, shared by its check, its accept loop and every
// connection.
struct UpstreamProxy {
    ProxyKind kind = ProxyKind::Http;
    std::string host; // as configured, untrimmed
    std::uint16_t port = 0; // never 0
    std::optional<std::string> username;
    std::optional<core::Secret> password; // present exactly when username is
};

// What opening a stream to the upstream needs beside the upstream itself.
struct UpstreamContext {
    std::shared_ptr<UpstreamProxy const> upstream;
    // Kind https only: verification on, the system's roots plus any extra CA.
    std::shared_ptr<ssl::context> tls;
    asio::any_io_executor blocking; // name lookups
};

// The TLS client context for upstream HTTPS proxies: peer verification on, the system's default
// roots, plus `extra_ca_pem` when given.
[[nodiscard]] core::Result<std::shared_ptr<ssl::context>> make_tls_context(
    std::optional<std::string> const& extra_ca_pem);

// A stream to an upstream proxy: plain TCP or TLS over TCP. One read and one write may be under way
// at the same time, from one strand.
class ProxyStream {
public:
    explicit ProxyStream(tcp::socket socket)
        : m_stream(std::move(socket))
    {
    }
    explicit ProxyStream(ssl::stream<tcp::socket> stream)
        : m_stream(std::move(stream))
    {
    }

    [[nodiscard]] tcp::socket& socket();
    [[nodiscard]] bool is_tls() const { return std::holds_alternative<ssl::stream<tcp::socket>>(m_stream); }
    // Kind https only.
    [[nodiscard]] ssl::stream<tcp::socket>& tls() { return std::get<ssl::stream<tcp::socket>>(m_stream); }
    // One read; a TLS stream that the peer ended, with or without close_notify, reads as eof.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    asio::awaitable<boost::system::error_code> write_all(asio::const_buffer bytes);
    // Ends our sending side with a TCP FIN. A TLS close_notify would need a full shutdown exchange,
    // which cannot run beside the other direction's read.
    void shutdown_send();
    void close();

private:
    std::variant<tcp::socket, ssl::stream<tcp::socket>> m_stream;
};

// One read from either kind of stream, for code that reads browsers and proxies alike.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    tcp::socket& socket, asio::mutable_buffer buffer);
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    ProxyStream& stream, asio::mutable_buffer buffer);

// The index just past the first CR LF CR LF, or none.
[[nodiscard]] std::optional<std::size_t> find_header_end(std::string_view buffer);

// The index of the first CR or LF at or after `from` that is not half of a CR LF pair, or none. A
// CR at the very end of `bytes` is not judged: its LF may still come.
[[nodiscard]] std::optional<std::size_t> find_bare_line_end(std::string_view bytes, std::size_t from = 0);

// How a head's lines must end. A browser's request head is held to CR LF: a head that ends a line
// at a bare CR or LF can only be refused (see request_head.hpp), and without a CR LF CR LF it would
// never be complete, so it is decided as soon as the bare line end arrives. A proxy's reply is read
// as it comes.
enum class LineEnds : std::uint8_t { AsTheyCome, CrLfOnly };

// Reads until the head's blank line, in reads of at most 4096 bytes; the buffer may hold bytes
// behind the head. "proxy headers are too large" (TooLarge) at 65,536 bytes, "proxy connection
// closed" (Closed) at end of stream; with CrLfOnly, "request head has a bare CR or LF"
// (InvalidInput) as soon as the head shows one.
template <typename Stream>
asio::awaitable<core::Result<std::string>> read_http_head(Stream& stream, LineEnds line_ends = LineEnds::AsTheyCome);

// Inserts "Proxy-Authorization: Basic ..." as the head's last header line, when the upstream has
// credentials and the request holds a complete head.
void add_proxy_authorization(std::string& request, UpstreamProxy const& upstream);

// A text from an I/O error code: the system's text for system errors, the provider's otherwise.
[[nodiscard]] std::string error_text(boost::system::error_code ec);
// That text as an error; a cancelled operation (a time limit reached, a gateway dropped) is
// Cancelled rather than Io.
[[nodiscard]] core::Error io_failure(boost::system::error_code ec);

// A TCP connection to host:port, the name resolved on the blocking executor, the addresses tried in
// order (the last failure is reported). The socket is close-on-exec.
asio::awaitable<core::Result<tcp::socket>> connect_tcp(
    asio::any_io_executor blocking, std::string host, std::uint16_t port);

// TCP to the proxy, and for kind https a verified TLS session with the configured host as the
// server name.
asio::awaitable<core::Result<ProxyStream>> open_proxy_stream(UpstreamContext const& context);

// RFC 1928/1929 over an open stream to a SOCKS5 proxy (a TCP socket, or any Asio stream); afterwards
// the stream is the tunnel.
template <typename Stream>
asio::awaitable<core::Result<void>> socks5_connect(
    Stream& stream, UpstreamProxy const& upstream, std::string target_host, std::uint16_t target_port);

// Whether the head of a reply to CONNECT opens the tunnel: its status line is "HTTP/1.x", a space,
// three digits of a 2xx code, then a space or the line's end.
[[nodiscard]] bool connect_succeeded(std::string_view head);

// The host of a URL without the brackets around an IPv6 literal.
[[nodiscard]] std::string_view strip_brackets(std::string_view host);

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port" of a CONNECT request, the port 1 to 65535; 443 when no port is written.
[[nodiscard]] core::Result<HostPort> parse_connect_target(std::string_view target);

// The texts of this module.
namespace texts {
inline constexpr std::string_view headers_too_large = "proxy headers are too large";
inline constexpr std::string_view connection_closed = "proxy connection closed";
inline constexpr std::string_view bare_line_end = "request head has a bare CR or LF";
} // namespace texts

template <typename Stream> asio::awaitable<core::Result<std::string>> read_http_head(Stream& stream, LineEnds line_ends)
{
    std::string buffer;
    buffer.reserve(limits::head_read_bytes);
    std::size_t checked = 0; // line ends before this index are pairs
    for (;;) {
        auto const end = find_header_end(buffer);
        if (line_ends == LineEnds::CrLfOnly) {
            auto const head = std::string_view(buffer).substr(0, end.value_or(buffer.size()));
            if (find_bare_line_end(head, checked))
                co_return core::fail(core::ErrorKind::InvalidInput, std::string(texts::bare_line_end));
            checked = head.empty() ? 0 : head.size() - 1;
        }
        if (end)
            co_return buffer;
        if (buffer.size() >= limits::max_head_bytes)
            co_return core::fail(core::ErrorKind::TooLarge, std::string(texts::headers_too_large));
        auto const old_size = buffer.size();
        buffer.resize(old_size + limits::head_read_bytes);
        auto [ec, n] = co_await read_some(stream, asio::buffer(buffer.data() + old_size, limits::head_read_bytes));
        buffer.resize(old_size + n);
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return core::fail(core::ErrorKind::Closed, std::string(texts::connection_closed));
        if (ec)
            co_return std::unexpected(io_failure(ec));
    }
}

namespace detail {

template <typename Stream> asio::awaitable<core::Result<void>> write_bytes(Stream& stream, std::string_view bytes)
{
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), core::use_tuple);
    if (ec)
        co_return std::unexpected(io_failure(ec));
    co_return core::Result<void> {};
}

template <typename Stream> asio::awaitable<core::Result<void>> read_exact(Stream& stream, std::span<std::uint8_t> bytes)
{
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes.data(), bytes.size()), core::use_tuple);
    if (ec == asio::error::eof)
        co_return std::unexpected(core::Error { core::ErrorKind::Closed, std::string(texts::connection_closed) });
    if (ec)
        co_return std::unexpected(io_failure(ec));
    co_return core::Result<void> {};
}

} // namespace detail

template <typename Stream>
asio::awaitable<core::Result<void>> socks5_connect(
    Stream& stream, UpstreamProxy const& upstream, std::string target_host, std::uint16_t target_port)
{
    bool const with_credentials = upstream.username.has_value();
    std::uint8_t const method = with_credentials ? 0x02 : 0x00;
    std::array<std::uint8_t, 3> const greeting { 0x05, 0x01, method };
    if (auto sent
        = co_await detail::write_bytes(stream, { reinterpret_cast<char const*>(greeting.data()), greeting.size() });
        !sent)
        co_return sent;
    std::array<std::uint8_t, 2> choice {};
    if (auto read = co_await detail::read_exact(stream, std::span(choice)); !read)
        co_return read;
    if (choice[0] != 0x05 || choice[1] != method)
        co_return core::fail(core::ErrorKind::Io, "SOCKS5 authentication method was rejected");

    if (with_credentials) {
        auto const& username = *upstream.username;
        auto const& password = upstream.password ? upstream.password->expose() : std::string();
        if (username.size() >= 256 || password.size() >= 256)
            co_return core::fail(core::ErrorKind::Io, "SOCKS5 credentials are too long");
        std::string login;
        login.reserve(3 + username.size() + password.size());
        login += '\x01';
        login += static_cast<char>(username.size());
        login += username;
        login += static_cast<char>(password.size());
        login += password;
        if (auto sent = co_await detail::write_bytes(stream, login); !sent)
            co_return sent;
        std::array<std::uint8_t, 2> verdict {};
        if (auto read = co_await detail::read_exact(stream, std::span(verdict)); !read)
            co_return read;
        if (verdict[0] != 0x01 || verdict[1] != 0x00)
            co_return core::fail(core::ErrorKind::Io, "SOCKS5 username or password was rejected");
    }

    std::string request { '\x05', '\x01', '\x00' };
    boost::system::error_code ec;
    auto const address = asio::ip::make_address(strip_brackets(target_host), ec);
    if (!ec && address.is_v4()) {
        request += '\x01';
        auto const bytes = address.to_v4().to_bytes();
        request.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    } else if (!ec && address.is_v6()) {
        request += '\x04';
        auto const bytes = address.to_v6().to_bytes();
        request.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    } else {
        if (target_host.size() >= 256)
            co_return core::fail(core::ErrorKind::Io, "target host is too long");
        request += '\x03';
        request += static_cast<char>(target_host.size());
        request += target_host;
    }
    request += static_cast<char>(target_port >> 8);
    request += static_cast<char>(target_port & 0xFF);
    if (auto sent = co_await detail::write_bytes(stream, request); !sent)
        co_return sent;

    std::array<std::uint8_t, 4> reply {};
    if (auto read = co_await detail::read_exact(stream, std::span(reply)); !read)
        co_return read;
    if (reply[0] != 0x05 || reply[1] != 0x00)
        co_return core::fail(core::ErrorKind::Io, "SOCKS5 connection failed with code " + std::to_string(reply[1]));
    std::size_t bound_length = 0;
    switch (reply[3]) {
    case 0x01:
        bound_length = 6;
        break;
    case 0x04:
        bound_length = 18;
        break;
    case 0x03: {
        std::array<std::uint8_t, 1> length {};
        if (auto read = co_await detail::read_exact(stream, std::span(length)); !read)
            co_return read;
        bound_length = std::size_t { length[0] } + 2;
        break;
    }
    default:
        co_return core::fail(core::ErrorKind::Io, "SOCKS5 returned an invalid address type");
    }
    std::array<std::uint8_t, 257> bound {};
    co_return co_await detail::read_exact(stream, std::span(bound.data(), bound_length));
}

} // namespace vk::engine::proxy
