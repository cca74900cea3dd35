#include "proxy/upstream.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/close_on_exec.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/url.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine::proxy {

namespace {

core::Error io_error(std::string text)
{
    return core::Error { core::ErrorKind::Io, std::move(text) };
}

using Endpoints = std::vector<tcp::endpoint>;

// An IP literal needs no resolver, and so no trip to the blocking pool.
std::optional<asio::ip::address> ip_literal(std::string_view host)
{
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return address;
}

core::Result<Endpoints> resolve_blocking(std::string const& host, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int const rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        std::string const reason = rc == EAI_SYSTEM ? core::io_error_text(errno) : std::string(::gai_strerror(rc));
        return std::unexpected(io_error(reason));
    }
    Endpoints endpoints;
    for (auto const* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
    }
    ::freeaddrinfo(list);
    if (endpoints.empty())
        return std::unexpected(io_error("no address"));
    return endpoints;
}

// getaddrinfo blocks for as long as the resolver takes; it runs on the blocking pool, and a caller
// that gives up (the check's time limit, a dropped gateway) stops waiting at once.
asio::awaitable<core::Result<Endpoints>> resolve(asio::any_io_executor blocking, std::string host, std::uint16_t port)
{
    if (auto address = ip_literal(host))
        co_return Endpoints { tcp::endpoint(*address, port) };
    // Named, not temporaries of the co_await operand: g++ 12 may destroy those twice.
    auto lookup = [host = std::move(host), port] { return resolve_blocking(host, port); };
    auto pending = core::run_blocking_cancellable(std::move(blocking), std::move(lookup));
    auto answer = co_await std::move(pending);
    if (!answer)
        co_return std::unexpected(io_error("failed to look up address information: " + answer.error().message));
    co_return std::move(*answer);
}

} // namespace

core::Result<std::shared_ptr<ssl::context>> make_tls_context(std::optional<std::string> const& extra_ca_pem)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (!ec && extra_ca_pem)
        context->add_certificate_authority(asio::buffer(*extra_ca_pem), ec);
    if (!ec)
        context->set_verify_mode(ssl::verify_peer, ec);
    if (ec)
        return std::unexpected(io_failure(ec));
    return context;
}

tcp::socket& ProxyStream::socket()
{
    if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&m_stream))
        return tls->next_layer();
    return std::get<tcp::socket>(m_stream);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ProxyStream::read_some(asio::mutable_buffer buffer)
{
    if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&m_stream)) {
        auto [ec, n] = co_await tls->async_read_some(buffer, core::use_tuple);
        // A proxy that closes its TCP connection without close_notify has still ended its side.
        if (ec == ssl::error::stream_truncated)
            ec = asio::error::eof;
        co_return std::tuple { ec, n };
    }
    co_return co_await std::get<tcp::socket>(m_stream).async_read_some(buffer, core::use_tuple);
}

asio::awaitable<boost::system::error_code> ProxyStream::write_all(asio::const_buffer bytes)
{
    if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&m_stream)) {
        auto [ec, n] = co_await asio::async_write(*tls, bytes, core::use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await asio::async_write(std::get<tcp::socket>(m_stream), bytes, core::use_tuple);
    co_return ec;
}

void ProxyStream::shutdown_send()
{
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void ProxyStream::close()
{
    boost::system::error_code ignored;
    socket().close(ignored);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    tcp::socket& socket, asio::mutable_buffer buffer)
{
    if (!socket.non_blocking())
        co_return co_await socket.async_read_some(buffer, core::use_tuple);
    // A socket in non-blocking mode is read at once and waited for only while it has nothing: the
    // bytes are taken on the thread that saw them arrive, without a trip through the scheduler.
    for (;;) {
        boost::system::error_code ec;
        auto const n = socket.read_some(buffer, ec);
        if (ec != asio::error::would_block)
            co_return std::tuple { ec, n };
        auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, core::use_tuple);
        if (wait_error)
            co_return std::tuple { wait_error, std::size_t { 0 } };
    }
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    ProxyStream& stream, asio::mutable_buffer buffer)
{
    co_return co_await stream.read_some(buffer);
}

std::optional<std::size_t> find_header_end(std::string_view buffer)
{
    auto const at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos)
        return std::nullopt;
    return at + 4;
}

std::optional<std::size_t> find_bare_line_end(std::string_view bytes, std::size_t from)
{
    for (auto at = from; at < bytes.size(); ++at) {
        bool const bare_cr = bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] != '\n';
        bool const bare_lf = bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r');
        if (bare_cr || bare_lf)
            return at;
    }
    return std::nullopt;
}

void add_proxy_authorization(std::string& request, UpstreamProxy const& upstream)
{
    if (!upstream.username || !upstream.password)
        return;
    auto const at = request.find("\r\n\r\n");
    if (at == std::string::npos)
        return;
    auto const credentials = core::base64_encode(*upstream.username + ":" + upstream.password->expose());
    request.insert(at + 2, "Proxy-Authorization: Basic " + credentials + "\r\n");
}

bool connect_succeeded(std::string_view head)
{
    auto line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto digit = [&](std::size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
    // "HTTP/1.x", a space, three digits, then a space before the reason phrase or nothing at all.
    return line.starts_with("HTTP/1.") && digit(7) && line.size() >= 12 && line[8] == ' ' && line[9] == '2' && digit(10)
        && digit(11) && (line.size() == 12 || line[12] == ' ');
}

std::string_view strip_brackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

core::Error io_failure(boost::system::error_code ec)
{
    return core::Error { ec == asio::error::operation_aborted ? core::ErrorKind::Cancelled : core::ErrorKind::Io,
        error_text(ec) };
}

std::string error_text(boost::system::error_code ec)
{
    if (ec.category() == boost::system::system_category())
        return core::io_error_text(ec.value());
    if (ec == asio::error::eof)
        return std::string(texts::connection_closed);
    return ec.message();
}

asio::awaitable<core::Result<tcp::socket>> connect_tcp(
    asio::any_io_executor blocking, std::string host, std::uint16_t port)
{
    auto endpoints = co_await resolve(std::move(blocking), std::move(host), port);
    if (!endpoints)
        co_return std::unexpected(endpoints.error());
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code last;
    for (auto const& endpoint : *endpoints) {
        asio::ip::tcp::socket socket(executor);
        if (auto opened = core::open_close_on_exec(socket, endpoint.protocol()); !opened)
            co_return std::unexpected(opened.error());
        auto [ec] = co_await socket.async_connect(endpoint, core::use_tuple);
        if (!ec)
            co_return std::move(socket);
        last = ec;
        if (ec == asio::error::operation_aborted)
            break;
    }
    co_return std::unexpected(io_failure(last));
}

asio::awaitable<core::Result<ProxyStream>> open_proxy_stream(UpstreamContext const& context)
{
    auto const& upstream = *context.upstream;
    auto socket = co_await connect_tcp(context.blocking, upstream.host, upstream.port);
    if (!socket)
        co_return std::unexpected(socket.error());
    if (upstream.kind != ProxyKind::Https)
        co_return ProxyStream(std::move(*socket));

    ssl::stream<tcp::socket> tls(std::move(*socket), *context.tls);
    // Server name indication carries host names only; an IP literal is checked against the
    // certificate's IP addresses instead.
    if (!ip_literal(upstream.host) && !::SSL_set_tlsext_host_name(tls.native_handle(), upstream.host.c_str()))
        co_return std::unexpected(io_error("cannot set the TLS server name"));
    tls.set_verify_callback(ssl::host_name_verification(upstream.host));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, core::use_tuple);
    if (ec)
        co_return std::unexpected(io_failure(ec));
    co_return ProxyStream(std::move(tls));
}

core::Result<HostPort> parse_connect_target(std::string_view target)
{
    auto refused = [] { return core::fail(core::ErrorKind::InvalidInput, "CONNECT target is invalid"); };
    // A host and a port and nothing else (RFC 9110 9.3.6): no user info, path, query or fragment,
    // which readers of the target would each place differently. The host is an IPv6 literal in
    // brackets or a name of RFC 3986's host characters; the URL parser then reads it as a browser
    // reads an http URL's host.
    auto const host = target.substr(0, target.starts_with('[') ? target.find(']') + 1 : target.find(':'));
    if (host.empty())
        return refused();
    auto const is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    };
    auto const is_ipv6_char = [](char c) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
    };
    bool const bracketed = host.starts_with('[');
    if (bracketed ? !std::ranges::all_of(host.substr(1, host.size() - 2), is_ipv6_char)
                  : !std::ranges::all_of(host, is_name_char))
        return refused();
    // A written port is 1 to 65535 in decimal; a target that names none goes to 443.
    std::uint16_t port = 443;
    if (host.size() < target.size()) {
        auto const written = target.substr(host.size());
        unsigned value = 0;
        auto const digits = written.substr(1);
        auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!written.starts_with(':') || digits.empty() || ec != std::errc {} || end != digits.data() + digits.size()
            || value == 0 || value > 65535)
            return refused();
        port = static_cast<std::uint16_t>(value);
    }
    auto url = core::parse_url("http://" + std::string(host) + "/");
    if (!url || !url->host() || url->host()->empty())
        return refused();
    // Percent-escapes are decoded there: a host whose decoded name leaves those characters
    // ("a%60b" is "a`b") names no host a target could spell plainly.
    auto const& name = *url->host();
    if (!name.starts_with('[') && !std::ranges::all_of(name, is_name_char))
        return refused();
    return HostPort { name, port };
}

} // namespace vk::engine::proxy
