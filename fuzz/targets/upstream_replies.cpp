// What an upstream proxy answers, read through an in-memory stream that hands the bytes out in
// pieces of a chosen size:
// - the reply head to CONNECT (read_http_head, then connect_succeeded): a head that ends within
//   64 KiB is always read, a stream that ends before any head fails as closed, a head read is a
//   prefix of the stream, and the verdict depends on the status line alone: "HTTP/1.x", a space, a
//   2xx code, then a space or the line's end;
// - the SOCKS5 method, login and connect replies (socks5_connect): the outcome and the bytes sent
//   are those of a plain model of the handshake, and the reader takes exactly the reply's bytes, so
//   whatever the proxy sent behind them stays in the stream for the tunnel.
// Input layout: byte 0: bit 0 picks the reply kind, bits 1-2 the SOCKS5 credentials, bits 3-5 the
// SOCKS5 target; byte 1: the piece size; the rest is what the proxy sends.

#include "../fuzz_target.hpp"

#include "proxy/upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <optional>
#include <string>

using namespace vk;
using namespace vk::engine::proxy;

namespace {

// Reads hand out the input `piece` bytes at most at a time, then end of stream; writes are kept.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    MemoryStream(executor_type executor, std::string_view input, std::size_t piece)
        : m_executor(std::move(executor))
        , m_input(input)
        , m_piece(piece)
    {
    }

    executor_type get_executor() { return m_executor; }
    [[nodiscard]] std::string_view unread() const { return m_input.substr(m_at); }
    [[nodiscard]] std::string const& written() const { return m_written; }

    template <typename Buffers, typename Token> auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, Buffers const& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (asio::buffer_size(into) > 0) {
                    if (m_at == m_input.size())
                        ec = asio::error::eof;
                    else
                        n = asio::buffer_copy(into, asio::buffer(m_input.substr(m_at, m_piece)));
                    m_at += n;
                }
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

    template <typename Buffers, typename Token> auto async_write_some(Buffers const& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, Buffers const& from) {
                auto const before = m_written.size();
                m_written.resize(before + asio::buffer_size(from));
                auto const n = asio::buffer_copy(asio::buffer(m_written.data() + before, m_written.size() - before), from);
                complete(std::move(handler), boost::system::error_code {}, n);
            },
            token, buffers);
    }

private:
    template <typename Handler> void complete(Handler handler, boost::system::error_code ec, std::size_t n)
    {
        auto executor = asio::get_associated_executor(handler, m_executor);
        asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    }

    executor_type m_executor;
    std::string_view m_input;
    std::size_t m_piece;
    std::size_t m_at = 0;
    std::string m_written;
};

// Found by read_http_head through argument-dependent lookup.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    MemoryStream& stream, asio::mutable_buffer buffer)
{
    co_return co_await stream.async_read_some(buffer, core::use_tuple);
}

template <typename T> T run(asio::io_context& io, asio::awaitable<T> task)
{
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
        VK_FUZZ_CHECK(!failure);
        out = std::move(value);
    });
    io.run();
    VK_FUZZ_CHECK(out.has_value());
    return std::move(*out);
}

// The status line, read word by word: "HTTP/1.<digit>", one space, a code of three digits and,
// unless the line ends there, a space.
bool opens_tunnel(std::string_view head)
{
    auto line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto const space = line.find(' ');
    if (space == std::string_view::npos)
        return false;
    auto const version = line.substr(0, space);
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    auto const rest = line.substr(space + 1);
    auto const code = rest.substr(0, 3);
    if (code.size() != 3)
        return false;
    for (char const c : code)
        if (c < '0' || c > '9')
            return false;
    return code[0] == '2' && (rest.size() == 3 || rest[3] == ' ');
}

void connect_reply(std::string_view input, std::size_t piece)
{
    asio::io_context io;
    MemoryStream stream(io.get_executor(), input, piece);
    auto head = run(io, read_http_head(stream));
    auto const end = input.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= limits::max_head_bytes)
        VK_FUZZ_CHECK(head);
    if (end == std::string_view::npos && input.size() < limits::max_head_bytes) {
        VK_FUZZ_CHECK(!head);
        VK_FUZZ_CHECK(head.error().message == texts::connection_closed);
    }
    if (!head)
        return;
    VK_FUZZ_CHECK(input.starts_with(*head));
    VK_FUZZ_CHECK(find_header_end(*head) == end + 4);
    VK_FUZZ_CHECK(head->size() < limits::max_head_bytes + limits::head_read_bytes);
    bool const opened = connect_succeeded(*head);
    VK_FUZZ_CHECK(opened == opens_tunnel(*head));
    auto const first_line = head->substr(0, head->find('\n') + 1);
    VK_FUZZ_CHECK(opened == connect_succeeded(first_line + "\r\n"));
}

// What the handshake sends and how it ends, worked out step by step from the proxy's bytes.
struct Expected {
    std::string sent;
    std::string failure; // empty: the tunnel is open
    std::size_t taken = 0;
};

Expected model_socks5(std::string_view reply, UpstreamProxy const& upstream, std::string const& host, std::uint16_t port)
{
    Expected out;
    auto take = [&](std::size_t n) -> std::optional<std::string_view> {
        if (reply.size() - out.taken < n) {
            out.failure = texts::connection_closed;
            return std::nullopt;
        }
        auto const bytes = reply.substr(out.taken, n);
        out.taken += n;
        return bytes;
    };
    char const method = upstream.username ? '\x02' : '\x00';
    out.sent = std::string { '\x05', '\x01', method };
    auto const choice = take(2);
    if (!choice)
        return out;
    if (*choice != std::string { '\x05', method }) {
        out.failure = "SOCKS5 authentication method was rejected";
        return out;
    }
    if (upstream.username) {
        auto const& user = *upstream.username;
        auto const& password = upstream.password->expose();
        if (user.size() > 255 || password.size() > 255) {
            out.failure = "SOCKS5 credentials are too long";
            return out;
        }
        out.sent += '\x01';
        out.sent += static_cast<char>(user.size());
        out.sent += user;
        out.sent += static_cast<char>(password.size());
        out.sent += password;
        auto const verdict = take(2);
        if (!verdict)
            return out;
        if (*verdict != std::string { '\x01', '\x00' }) {
            out.failure = "SOCKS5 username or password was rejected";
            return out;
        }
    }
    boost::system::error_code ec;
    auto const address = asio::ip::make_address(strip_brackets(host), ec);
    std::string request { '\x05', '\x01', '\x00' };
    if (!ec && address.is_v4()) {
        auto const bytes = address.to_v4().to_bytes();
        request += '\x01';
        request.append(bytes.begin(), bytes.end());
    } else if (!ec) {
        auto const bytes = address.to_v6().to_bytes();
        request += '\x04';
        request.append(bytes.begin(), bytes.end());
    } else if (host.size() > 255) {
        out.failure = "target host is too long";
        return out;
    } else {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    out.sent += request;
    auto const head = take(4);
    if (!head)
        return out;
    if ((*head)[0] != '\x05' || (*head)[1] != '\x00') {
        out.failure = "SOCKS5 connection failed with code " + std::to_string(static_cast<unsigned char>((*head)[1]));
        return out;
    }
    switch ((*head)[3]) {
    case '\x01':
        (void)take(6);
        break;
    case '\x04':
        (void)take(18);
        break;
    case '\x03':
        if (auto const length = take(1))
            (void)take(static_cast<unsigned char>((*length)[0]) + std::size_t { 2 });
        break;
    default:
        out.failure = "SOCKS5 returned an invalid address type";
        break;
    }
    return out;
}

void socks5_reply(std::string_view input, std::size_t piece, unsigned selector)
{
    UpstreamProxy upstream;
    upstream.kind = ProxyKind::Socks5;
    switch (selector & 3) {
    case 1:
        upstream.username = "user";
        upstream.password = core::Secret(std::string("pass"));
        break;
    case 2:
        upstream.username = std::string(255, 'u');
        upstream.password = core::Secret(std::string());
        break;
    case 3:
        upstream.username = "user";
        upstream.password = core::Secret(std::string(256, 'p'));
        break;
    default:
        break;
    }
    std::array<std::string, 6> const hosts { "example.test", "127.0.0.1", "[::1]", "::ffff:1.2.3.4",
        std::string(255, 'h'), std::string(256, 'h') };
    auto const& host = hosts[(selector >> 2) % hosts.size()];
    std::uint16_t const port = 443;

    asio::io_context io;
    MemoryStream stream(io.get_executor(), input, piece);
    auto tunnel = run(io, socks5_connect(stream, upstream, host, port));
    auto const expected = model_socks5(input, upstream, host, port);
    VK_FUZZ_CHECK(stream.written() == expected.sent);
    if (expected.failure.empty()) {
        VK_FUZZ_CHECK(tunnel);
        // Bytes behind the reply belong to the tunnel.
        VK_FUZZ_CHECK(stream.unread() == input.substr(expected.taken));
    } else {
        VK_FUZZ_CHECK(!tunnel);
        VK_FUZZ_CHECK(tunnel.error().message == expected.failure);
    }
}

} // namespace

VK_FUZZ_TARGET(upstream_replies)
{
    if (size < 2)
        return 0;
    auto const input = fuzz::as_text(data + 2, size - 2);
    std::size_t const piece = std::size_t { data[1] } + 1;
    if (data[0] & 1)
        socks5_reply(input, piece, data[0] >> 1);
    else
        connect_reply(input, piece * 37);
    return 0;
}
