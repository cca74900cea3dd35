#include <vk/engine/proxy/gateway.hpp>

#include "proxy/request_head.hpp"
#include "proxy/upstream.hpp"

#include <vk/core/async_timeout.hpp>
#include <vk/core/close_on_exec.hpp>
#include <vk/core/socket_peer.hpp>
#include <vk/core/utf8.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>
#include <unordered_map>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

std::vector<std::string> default_lookup_providers()
{
    return { "https://ipwho.is/", "https://ipapi.co/json/", "https://api.ip.sb/geoip",
        "https://get.geojs.io/v1/ip/geo.json" };
}

ProxyConfig default_proxy_config(asio::any_io_executor blocking)
{
    ProxyConfig config;
    config.blocking = std::move(blocking);
    config.lookup_providers = default_lookup_providers();
    return config;
}

namespace proxy {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view connection_established = "HTTP/1.1 200 Connection Established\r\n\r\n";

class Gateway;

// One browser connection. Its coroutine and every close run on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::any_io_executor strand, tcp::socket browser, std::shared_ptr<Gateway> gateway)
        : m_strand(std::move(strand))
        , m_browser(std::move(browser))
        , m_gateway(std::move(gateway))
        , m_setup_deadline(m_strand)
    {
        touch();
    }

    asio::awaitable<void> run();

    // From any thread: ends the connection's streams on its strand.
    void close_soon()
    {
        asio::post(m_strand, [self = shared_from_this()] { self->close(); });
    }

    [[nodiscard]] Clock::rep last_active() const { return m_last_active.load(std::memory_order_relaxed); }
    [[nodiscard]] asio::cancellation_slot cancel_slot() { return m_cancel.slot(); }

private:
    void touch() { m_last_active.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    void close();
    asio::awaitable<core::Result<void>> serve();
    asio::awaitable<core::Result<void>> serve_http(std::string buffer);
    asio::awaitable<core::Result<void>> serve_socks5(std::string buffer);
    asio::awaitable<void> relay();
    asio::awaitable<void> copy_to_upstream();
    asio::awaitable<void> copy_to_browser();
    template <typename From, typename To> asio::awaitable<void> copy(From& from, To& to);
    void fail_relay();

    asio::any_io_executor m_strand;
    tcp::socket m_browser;
    std::optional<ProxyStream> m_upstream;
    std::shared_ptr<Gateway> m_gateway;
    asio::steady_timer m_setup_deadline;
    // Ends whatever the connection waits for, also a connect or TLS handshake on a stream that
    // close() cannot reach yet.
    asio::cancellation_signal m_cancel;
    std::atomic<Clock::rep> m_last_active { 0 };
    bool m_closed = false;
};

// The state of one running gateway, shared by its accept loop and its connections.
class Gateway : public std::enable_shared_from_this<Gateway> {
public:
    Gateway(UpstreamContext context, ProxyConfig const& config, tcp::acceptor acceptor, asio::any_io_executor executor)
        : m_context(std::move(context))
        , m_setup_timeout(config.setup_timeout)
        , m_max_connections(std::max<std::size_t>(config.max_connections, 1))
        , m_executor(std::move(executor))
        , m_acceptor(std::move(acceptor))
    {
    }

    [[nodiscard]] UpstreamContext const& context() const { return m_context; }
    [[nodiscard]] Clock::duration setup_timeout() const { return m_setup_timeout; }
    [[nodiscard]] asio::any_io_executor acceptor_executor() { return m_acceptor.get_executor(); }

    // `self` keeps the gateway alive while the loop runs: the acceptor is still touched after the
    // wait that stop() ends, and stop()'s close may drop the last other reference.
    asio::awaitable<void> accept_loop(std::shared_ptr<Gateway> self);

    // From any thread, once: no new connection is served and every open one is closed.
    void stop()
    {
        std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> open;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            open.swap(m_connections);
        }
        asio::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
        });
        for (auto& [id, weak] : open)
            if (auto connection = weak.lock())
                connection->close_soon();
    }

    void forget(std::uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        m_connections.erase(id);
    }

private:
    // Registers a new connection; at the cap the longest-idle one is closed to make room, so a busy
    // browser is never locked out by connections it has forgotten. Nothing once stopped.
    std::optional<std::uint64_t> admit(std::shared_ptr<Connection> const& connection)
    {
        std::shared_ptr<Connection> evicted;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return std::nullopt;
            while (m_connections.size() >= m_max_connections) {
                auto oldest = m_connections.end();
                Clock::rep oldest_time = 0;
                for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                    auto live = it->second.lock();
                    if (!live) {
                        oldest = it;
                        break;
                    }
                    if (oldest == m_connections.end() || live->last_active() < oldest_time) {
                        oldest = it;
                        oldest_time = live->last_active();
                    }
                }
                evicted = oldest->second.lock();
                m_connections.erase(oldest);
                if (evicted)
                    break;
            }
            id = m_next_id++;
            m_connections.emplace(id, connection);
        }
        if (evicted)
            evicted->close_soon();
        return id;
    }

    UpstreamContext m_context;
    Clock::duration m_setup_timeout;
    std::size_t m_max_connections;
    asio::any_io_executor m_executor;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::uint64_t m_next_id = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> m_connections;
};

asio::awaitable<void> Gateway::accept_loop([[maybe_unused]] std::shared_ptr<Gateway> self)
{
    asio::steady_timer pause { m_acceptor.get_executor() };
    for (;;) {
        auto strand = asio::make_strand(m_executor);
        auto [ec, socket] = co_await core::accept_close_on_exec(m_acceptor, asio::any_io_executor(strand));
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
            co_return;
        if (ec) {
            if (!core::is_passing_accept_error(ec))
                co_return;
            // Out of descriptors or a connection that died in the backlog: back off, keep serving.
            pause.expires_after(100ms);
            co_await pause.async_wait(core::use_tuple);
            continue;
        }
        // Another user's process must not reach the upstream through our credentials; it is
        // refused before it can take a place under the cap.
        if (!core::tcp_peer_is_own_user(socket.native_handle())) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(strand, std::move(socket), shared_from_this());
        auto id = admit(connection);
        if (!id)
            co_return;
        // A browser connection's end is never reported: the browser sees its connection close. A
        // cancelled connection ends with an exception, which is its end like any other.
        asio::co_spawn(strand, connection->run(),
            asio::bind_cancellation_slot(connection->cancel_slot(),
                [gateway = shared_from_this(), id = *id](std::exception_ptr) { gateway->forget(id); }));
    }
}

asio::awaitable<void> Connection::run()
{
    // The frame keeps its connection: the registry holds it only weakly.
    auto const self = shared_from_this();
    m_setup_deadline.expires_after(m_gateway->setup_timeout());
    m_setup_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec)
            self->close();
    });
    (void)co_await serve();
    close();
}

void Connection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_cancel.emit(asio::cancellation_type::terminal);
    m_setup_deadline.cancel();
    boost::system::error_code ignored;
    m_browser.close(ignored);
    if (m_upstream)
        m_upstream->close();
}

asio::awaitable<core::Result<void>> Connection::serve()
{
    auto head = co_await read_http_head(m_browser);
    if (!head)
        co_return std::unexpected(head.error()); // before a complete head the connection just closes
    auto const& upstream = *m_gateway->context().upstream;
    // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
    core::Result<void> served;
    if (upstream.kind == ProxyKind::Socks5)
        served = co_await serve_socks5(std::move(*head));
    else
        served = co_await serve_http(std::move(*head));
    if (!served && !m_closed) {
        (void)co_await asio::async_write(m_browser, asio::buffer(bad_gateway), core::use_tuple);
    }
    co_return served;
}

asio::awaitable<core::Result<void>> Connection::serve_http(std::string buffer)
{
    auto forwarded = prepare_http_forward(std::move(buffer));
    if (!forwarded)
        co_return std::unexpected(forwarded.error());
    auto stream = co_await open_proxy_stream(m_gateway->context());
    if (!stream)
        co_return std::unexpected(stream.error());
    if (m_closed) {
        stream->close();
        co_return core::fail(core::ErrorKind::Closed, "connection closed");
    }
    m_upstream.emplace(std::move(*stream));
    add_proxy_authorization(*forwarded, *m_gateway->context().upstream);
    if (auto ec = co_await m_upstream->write_all(asio::buffer(*forwarded)); ec)
        co_return std::unexpected(io_failure(ec));
    forwarded->clear();
    forwarded->shrink_to_fit();
    co_await relay();
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<void>> Connection::serve_socks5(std::string buffer)
{
    auto request = parse_forward_request(std::move(buffer));
    if (!request)
        co_return std::unexpected(request.error());
    auto socket = co_await connect_tcp(
        m_gateway->context().blocking, m_gateway->context().upstream->host, m_gateway->context().upstream->port);
    if (!socket)
        co_return std::unexpected(socket.error());
    if (m_closed)
        co_return core::fail(core::ErrorKind::Closed, "connection closed");
    m_upstream.emplace(std::move(*socket));
    auto tunnel = co_await socks5_connect(
        m_upstream->socket(), *m_gateway->context().upstream, request->target.host, request->target.port);
    if (!tunnel)
        co_return std::unexpected(tunnel.error());
    if (request->is_connect) {
        auto [ec, n] = co_await asio::async_write(m_browser, asio::buffer(connection_established), core::use_tuple);
        if (ec)
            co_return std::unexpected(io_failure(ec));
    }
    if (!request->forward.empty()) {
        if (auto ec = co_await m_upstream->write_all(asio::buffer(request->forward)); ec)
            co_return std::unexpected(io_failure(ec));
    }
    request->forward.clear();
    request->forward.shrink_to_fit();
    co_await relay();
    co_return core::Result<void> {};
}

// The relay has no time limit: a tunnel may stay quiet for hours (a WebSocket, a long poll).
asio::awaitable<void> Connection::relay()
{
    m_setup_deadline.cancel();
    // The relay's plain-socket path reads and writes without blocking; small writes go out at once.
    boost::system::error_code ignored;
    m_browser.non_blocking(true, ignored);
    m_browser.set_option(tcp::no_delay(true), ignored);
    m_upstream->socket().non_blocking(true, ignored);
    m_upstream->socket().set_option(tcp::no_delay(true), ignored);
    // Both directions run to their own end; an error in one closes the streams, which ends the other.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(m_strand, copy_to_upstream(), asio::deferred),
        asio::co_spawn(m_strand, copy_to_browser(), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// The first read or write error in either direction ends both.
void Connection::fail_relay()
{
    close();
}

// Plain sockets are copied with non-blocking reads and writes made straight on them while data
// flows, waiting only when a socket would block: a chunk costs two system calls, not two trips
// through the scheduler. TLS streams go through their own asynchronous operations.
asio::awaitable<boost::system::error_code> write_chunk(tcp::socket& to, asio::const_buffer bytes)
{
    while (bytes.size() > 0) {
        boost::system::error_code ec;
        auto const n = to.write_some(bytes, ec);
        if (ec == asio::error::would_block) {
            auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write, core::use_tuple);
            if (wait_error)
                co_return wait_error;
            continue;
        }
        if (ec)
            co_return ec;
        bytes += n;
    }
    co_return boost::system::error_code {};
}

asio::awaitable<boost::system::error_code> write_chunk(ProxyStream& to, asio::const_buffer bytes)
{
    if (to.is_tls())
        co_return co_await to.write_all(bytes);
    co_return co_await write_chunk(to.socket(), bytes);
}

// Waits until a plain socket has something to read; a TLS stream may already hold decrypted bytes
// that its socket no longer shows, so it is read at once.
asio::awaitable<boost::system::error_code> wait_readable(tcp::socket& from)
{
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, core::use_tuple);
    co_return ec;
}

asio::awaitable<boost::system::error_code> wait_readable(ProxyStream& from)
{
    if (from.is_tls())
        co_return boost::system::error_code {};
    co_return co_await wait_readable(from.socket());
}

void end_sending(tcp::socket& to)
{
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

void end_sending(ProxyStream& to)
{
    to.shutdown_send();
}

// After this many chunks in a row a busy direction lets the other connections of its thread run.
constexpr int chunks_before_yield = 64;

// What a plain socket holds right now, without waiting (would_block when nothing); a TLS stream is
// read asynchronously, as its socket's readiness says nothing about decrypted bytes it holds.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_available(
    tcp::socket& from, asio::mutable_buffer buffer)
{
    boost::system::error_code ec;
    auto const n = from.read_some(buffer, ec);
    co_return std::tuple { ec, n };
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_available(
    ProxyStream& from, asio::mutable_buffer buffer)
{
    if (from.is_tls())
        co_return co_await from.read_some(buffer);
    co_return co_await read_available(from.socket(), buffer);
}

// One direction of the relay. It holds its buffer only while data flows: the buffer is made when
// the source turns readable and given back when it has nothing more for now, so an idle tunnel
// holds no relay buffer at all.
template <typename From, typename To> asio::awaitable<void> Connection::copy(From& from, To& to)
{
    std::unique_ptr<std::array<char, limits::relay_buffer_bytes>> buffer;
    for (int chunks = 1;; ++chunks) {
        if (!buffer) {
            if (auto ec = co_await wait_readable(from); ec) {
                fail_relay();
                co_return;
            }
            buffer = std::make_unique<std::array<char, limits::relay_buffer_bytes>>();
        }
        auto [ec, n] = co_await read_available(from, asio::buffer(*buffer));
        if (ec == asio::error::would_block) {
            buffer.reset();
            continue;
        }
        if (ec == asio::error::eof) {
            end_sending(to);
            co_return;
        }
        if (ec) {
            fail_relay();
            co_return;
        }
        touch();
        if (auto write_error = co_await write_chunk(to, asio::buffer(buffer->data(), n)); write_error) {
            fail_relay();
            co_return;
        }
        if (chunks % chunks_before_yield == 0)
            co_await asio::post(m_strand, asio::use_awaitable);
    }
}

asio::awaitable<void> Connection::copy_to_upstream()
{
    co_await copy(m_browser, *m_upstream);
}

asio::awaitable<void> Connection::copy_to_browser()
{
    co_await copy(*m_upstream, m_browser);
}

} // namespace

// The upstream check: a tunnel through the upstream to the check host, closed at once.
asio::awaitable<core::Result<void>> check_upstream_proxy(
    UpstreamContext context, std::string check_host, std::uint16_t check_port)
{
    auto const& upstream = *context.upstream;
    if (upstream.kind == ProxyKind::Socks5) {
        auto socket = co_await connect_tcp(context.blocking, upstream.host, upstream.port);
        if (!socket)
            co_return std::unexpected(socket.error());
        co_return co_await socks5_connect(*socket, upstream, check_host, check_port);
    }
    auto stream = co_await open_proxy_stream(context);
    if (!stream)
        co_return std::unexpected(stream.error());
    auto const target = check_host + ":" + std::to_string(check_port);
    std::string request
        = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n\r\n";
    add_proxy_authorization(request, upstream);
    if (auto ec = co_await stream->write_all(asio::buffer(request)); ec)
        co_return std::unexpected(io_failure(ec));
    auto head = co_await read_http_head(*stream);
    stream->close();
    if (!head)
        co_return std::unexpected(head.error());
    if (!connect_succeeded(*head))
        co_return core::fail(core::ErrorKind::Io, "proxy authentication or CONNECT check failed");
    co_return core::Result<void> {};
}

} // namespace proxy

namespace {

Result<proxy::UpstreamProxy> validate_upstream(ProxyConnection const& connection)
{
    proxy::UpstreamProxy upstream;
    if (connection.proxy_type == "http")
        upstream.kind = proxy::ProxyKind::Http;
    else if (connection.proxy_type == "https")
        upstream.kind = proxy::ProxyKind::Https;
    else if (connection.proxy_type == "socks5")
        upstream.kind = proxy::ProxyKind::Socks5;
    else
        return fail(ErrorKind::ProxyUnavailable, "unsupported proxy type");
    if (core::trim_unicode_whitespace(connection.host).empty() || connection.port == 0)
        return fail(ErrorKind::ProxyUnavailable, "proxy host or port is missing");
    if (connection.username.has_value() != connection.password.has_value())
        return fail(ErrorKind::ProxyUnavailable, "proxy username and password must be provided together");
    upstream.host = connection.host;
    upstream.port = connection.port;
    upstream.username = connection.username;
    upstream.password = connection.password;
    return upstream;
}

} // namespace

asio::awaitable<Result<std::optional<LocalProxyGateway>>> start_local_proxy_gateway(
    ProxyConfig config, ConnectionConfig connection)
{
    auto const* proxied = std::get_if<ProxyConnection>(&connection);
    if (!proxied)
        co_return std::optional<LocalProxyGateway> {};
    auto upstream = validate_upstream(*proxied);
    if (!upstream)
        co_return std::unexpected(upstream.error());

    proxy::UpstreamContext context;
    context.upstream = std::make_shared<proxy::UpstreamProxy const>(std::move(*upstream));
    context.blocking = config.blocking;
    if (context.upstream->kind == proxy::ProxyKind::Https) {
        auto tls = proxy::make_tls_context(config.extra_ca_pem);
        if (!tls)
            co_return fail(ErrorKind::ProxyUnavailable, tls.error().message);
        context.tls = std::move(*tls);
    }

    auto checked = co_await core::with_timeout(
        proxy::check_upstream_proxy(context, config.check_host, config.check_port), proxy_defaults::check_timeout);
    if (!checked) {
        // The limit cancels the check; what the cancelled step then reports is the time-out.
        if (checked.error().kind == core::ErrorKind::Timeout || checked.error().kind == core::ErrorKind::Cancelled)
            co_return fail(ErrorKind::ProxyUnavailable, "proxy authentication check timed out");
        co_return fail(ErrorKind::ProxyUnavailable, checked.error().message);
    }

    // The gateway's connections each get a strand of the io_context itself, never of the caller's
    // strand, which would serialise them all.
    asio::any_io_executor io = co_await asio::this_coro::executor;
    for (;;) {
        if (auto const* plain = io.target<asio::strand<asio::io_context::executor_type>>())
            io = plain->get_inner_executor();
        else if (auto const* nested = io.target<asio::strand<asio::any_io_executor>>())
            io = nested->get_inner_executor();
        else
            break;
    }
    auto acceptor = core::listen_on_loopback(asio::make_strand(io), 0, core::ReuseAddress::No, "local proxy gateway");
    if (!acceptor)
        co_return fail(ErrorKind::ProxyUnavailable, acceptor.error().message);
    boost::system::error_code ec;
    auto const bound = acceptor->local_endpoint(ec);
    if (ec)
        co_return fail(ErrorKind::ProxyUnavailable, core::io_error_text(ec.value()));
    auto url = "http://127.0.0.1:" + std::to_string(bound.port());

    auto gateway = std::make_shared<proxy::Gateway>(std::move(context), config, std::move(*acceptor), io);
    asio::co_spawn(gateway->acceptor_executor(), gateway->accept_loop(gateway), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& error) {
            std::cerr << "local proxy gateway: " << error.what() << '\n';
        }
    });
    co_return LocalProxyGateway(std::move(url), [gateway] { gateway->stop(); });
}

} // namespace vk::engine
