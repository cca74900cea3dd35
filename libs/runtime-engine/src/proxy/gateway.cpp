#include <vk/engine/proxy/gateway.hpp>

#include "proxy/request_head.hpp"
#include "proxy/upstream.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/close_on_exec.hpp>
#include <vk/core/heap_trim.hpp>
#include <vk/core/linger_close.hpp>
#include <vk/core/loopback_admission.hpp>
#include <vk/core/socket_peer.hpp>
#include <vk/core/utf8.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>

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
constexpr std::string_view header_fields_too_large
    = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view connection_established = "HTTP/1.1 200 Connection Established\r\n\r\n";

class Gateway;

// A strand over the io_context's own executor (core::strand_of): it fits in any_io_executor's inline
// storage, so the completion of every read, write and wait of a connection carries it without a
// copy on the heap, as a strand of a type-erased executor would need. That executor marks what it
// is given as a continuation of the work that gives it: when a handler of the connection becomes
// ready while another runs (one direction's data while the other is copied), the strand hands it on
// to the thread that is about to be free instead of waking an idle thread of the pool for it.
using Strand = asio::any_io_executor;

// After this many chunks in a row a busy direction lets the other connections of its thread run.
constexpr int chunks_before_yield = 16;

// One browser connection. Its set-up is one coroutine; once the tunnel is open the coroutine ends
// and the relay runs on readiness callbacks, so an idle tunnel holds this object, one pending wait
// per direction and nothing else: no coroutine frame, no timer, no buffer. Everything runs on the
// connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, tcp::socket browser, std::shared_ptr<Gateway> gateway);
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    void admitted(std::shared_ptr<core::ConnectionCap::Ticket> ticket) { m_ticket = std::move(ticket); }

    asio::awaitable<void> run();

    // From any thread: ends the connection's streams on its strand.
    void close_soon()
    {
        asio::post(m_strand, [self = shared_from_this()] { self->close(); });
    }

    [[nodiscard]] asio::cancellation_slot cancel_slot() { return m_cancel.slot(); }

    // From any thread: whether the tunnel is still being set up (not yet open, not closed).
    [[nodiscard]] bool setting_up() const { return m_setting_up.load(std::memory_order_relaxed); }

    // From any thread: the set-up's time is up; a tunnel not yet open closes.
    void setup_deadline_passed()
    {
        asio::post(m_strand, [self = shared_from_this()] {
            if (!self->m_set_up)
                self->close();
        });
    }

private:
    enum Way : std::uint8_t { to_upstream = 0, to_browser = 1 };

    // One direction of the relay. The buffer exists only while data flows: it is made when the
    // source has bytes and given back as soon as the source has nothing more for now.
    struct Direction {
        std::unique_ptr<char[]> buffer;
        std::size_t begin = 0; // bytes read but not yet written: [begin, end)
        std::size_t end = 0;
        int chunks = 0;
        bool ended = false;
    };

    void close();
    asio::awaitable<core::Result<void>> serve();
    // Writes `answer` whatever was sent to the browser before, then closes once what the browser
    // still sends is read: a close with unread bytes resets the connection, and the reset may
    // reach the browser before the answer is read.
    asio::awaitable<void> refuse(std::string_view answer);
    asio::awaitable<core::Result<void>> serve_http(std::string buffer);
    asio::awaitable<core::Result<void>> serve_socks5(std::string buffer);
    void setup_over();
    void start_relay();
    void pump(Way way);
    void pump_plain(Way way, tcp::socket& from, tcp::socket& to);
    void pump_tls(Way way);
    enum class ReadStep : std::uint8_t { Read, Waiting, Ended, Failed };
    ReadStep read_socket(Way way, tcp::socket& from);
    void wait_then_pump(Way way, tcp::socket& socket, tcp::socket::wait_type what);
    void end_direction(Way way);
    // Counts the directions that hold data; the connection is idle for the cap when none does.
    // False when the cap has already closed the connection to make room.
    [[nodiscard]] bool flowing(Way way, bool on);

    Strand m_strand;
    tcp::socket m_browser;
    std::optional<ProxyStream> m_upstream;
    std::shared_ptr<Gateway> m_gateway;
    std::shared_ptr<core::ConnectionCap::Ticket> m_ticket;
    // Read by the gateway's set-up deadline on the acceptor's strand.
    std::atomic<bool> m_setting_up { true };
    // Ends whatever the set-up waits for, also a connect or TLS handshake on a stream that close()
    // cannot reach yet.
    asio::cancellation_signal m_cancel;
    std::array<Direction, 2> m_ways;
    std::uint8_t m_flowing = 0;
    bool m_set_up = false;
    bool m_closed = false;
};

// The state of one running gateway, shared by its accept loop and its connections.
class Gateway : public std::enable_shared_from_this<Gateway> {
public:
    Gateway(UpstreamContext context, ProxyConfig const& config, tcp::acceptor acceptor, asio::any_io_executor executor)
        : m_context(std::move(context))
        , m_setup_timeout(config.setup_timeout)
        , m_cap(std::max<std::size_t>(config.max_connections, 1))
        , m_heap(config.blocking, executor, sockets_per_connection)
        , m_executor(asio::prefer(std::move(executor), asio::execution::relationship.continuation))
        , m_acceptor(std::move(acceptor))
    {
    }

    [[nodiscard]] UpstreamContext const& context() const { return m_context; }
    [[nodiscard]] Clock::duration setup_timeout() const { return m_setup_timeout; }
    [[nodiscard]] asio::any_io_executor acceptor_executor() { return m_acceptor.get_executor(); }
    [[nodiscard]] core::HeapTrimAfterBursts& heap() { return m_heap; }

    // `self` keeps the gateway alive while the loop runs: the acceptor is still touched after the
    // wait that stop() ends, and stop()'s close may drop the last other reference.
    asio::awaitable<void> accept_loop(std::shared_ptr<Gateway> self);

    // On the acceptor's strand: `connection` closes unless its tunnel is open within the set-up
    // time.
    void watch_setup(std::shared_ptr<Connection> const& connection);

    // From any thread, once: no new connection is served and every open one is closed.
    void stop()
    {
        m_stopped.store(true);
        asio::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
            self->m_setup_deadline.cancel();
            self->m_setups.clear();
        });
        m_cap.close_all();
    }

private:
    UpstreamContext m_context;
    Clock::duration m_setup_timeout;
    // At the cap the longest-idle connection makes room, so a busy browser is never locked out by
    // connections it has forgotten.
    core::ConnectionCap m_cap;
    // Ten thousand closed tunnels must not stay resident.
    static constexpr std::size_t sockets_per_connection = 2; // the browser's and the upstream's
    core::HeapTrimAfterBursts m_heap;
    asio::any_io_executor m_executor;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stopped { false };

    void arm_setup_deadline();
    void setup_deadline_passed();

    // The connections still being set up, oldest first, and one timer for the oldest: all have the
    // same time, so they reach it in this order. A timer per connection would cost every
    // connection a cancelled wait when its tunnel opens, a handler that wakes a thread of the pool
    // for nothing. Touched on the acceptor's strand only.
    struct SettingUp {
        Clock::time_point deadline;
        std::weak_ptr<Connection> connection;
    };
    std::deque<SettingUp> m_setups;
    // Entries behind a set-up that still waits are dropped once they double in number.
    std::size_t m_sweep_at = 64;
    asio::steady_timer m_setup_deadline { m_acceptor.get_executor() };
    bool m_deadline_armed = false;
};

Connection::Connection(Strand strand, tcp::socket browser, std::shared_ptr<Gateway> gateway)
    : m_strand(std::move(strand))
    , m_browser(std::move(browser))
    , m_gateway(std::move(gateway))
{
    m_gateway->heap().opened();
}

Connection::~Connection()
{
    m_gateway->heap().closed();
}

asio::awaitable<void> Gateway::accept_loop([[maybe_unused]] std::shared_ptr<Gateway> self)
{
    asio::steady_timer pause { m_acceptor.get_executor() };
    for (;;) {
        auto strand = core::strand_of(m_executor);
        auto [ec, socket] = co_await core::accept_close_on_exec(m_acceptor, strand);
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
        auto ticket = m_cap.admit([weak = std::weak_ptr(connection)] {
            if (auto live = weak.lock())
                live->close_soon();
        });
        // Admitted before the stop flag is read: a stop after this point closes it with the rest.
        if (m_stopped.load())
            co_return;
        if (!ticket)
            continue; // every counted connection is busy: the newcomer closes
        connection->admitted(std::move(ticket));
        watch_setup(connection);
        // A browser connection's end is never reported: the browser sees its connection close. A
        // cancelled set-up ends with an exception, which is its end like any other. The set-up
        // starts right here on this thread, without a trip through the scheduler.
        auto slot = connection->cancel_slot();
        asio::co_spawn(strand, connection->run(), asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
    }
}

asio::awaitable<void> Connection::run()
{
    // The frame keeps its connection until the relay's callbacks hold it.
    auto const self = shared_from_this();
    auto served = co_await serve();
    setup_over();
    if (!served)
        close();
}

void Connection::setup_over()
{
    m_set_up = true;
    m_setting_up.store(false, std::memory_order_relaxed);
}

void Gateway::watch_setup(std::shared_ptr<Connection> const& connection)
{
    auto const over = [](SettingUp const& entry) {
        auto const live = entry.connection.lock();
        return !live || !live->setting_up();
    };
    while (!m_setups.empty() && over(m_setups.front()))
        m_setups.pop_front();
    if (m_setups.size() >= m_sweep_at) {
        std::erase_if(m_setups, over);
        m_sweep_at = std::max<std::size_t>(64, 2 * m_setups.size());
    }
    m_setups.push_back({ Clock::now() + m_setup_timeout, connection });
    if (!m_deadline_armed)
        arm_setup_deadline();
}

void Gateway::arm_setup_deadline()
{
    m_deadline_armed = true;
    m_setup_deadline.expires_at(m_setups.front().deadline);
    m_setup_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->m_deadline_armed = false;
        if (!ec && !self->m_stopped.load())
            self->setup_deadline_passed();
    });
}

void Gateway::setup_deadline_passed()
{
    auto const now = Clock::now();
    while (!m_setups.empty() && m_setups.front().deadline <= now) {
        if (auto const live = m_setups.front().connection.lock(); live && live->setting_up())
            live->setup_deadline_passed();
        m_setups.pop_front();
    }
    if (!m_setups.empty())
        arm_setup_deadline();
}

void Connection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Only a set-up that waits is cancelled: a coroutine that has finished (or is running right
    // now, on this strand) would take the cancellation as its own failure at its next step.
    if (!m_set_up)
        m_cancel.emit(asio::cancellation_type::terminal);
    m_setting_up.store(false, std::memory_order_relaxed);
    boost::system::error_code ignored;
    m_browser.close(ignored);
    if (m_upstream)
        m_upstream->close();
    for (auto& way : m_ways)
        way.buffer.reset();
}

// Plain sockets are written without blocking straight from the coroutine, waiting only when the
// socket would block: no trip through the scheduler while bytes go out at once. TLS streams go
// through their own asynchronous operations.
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

void make_non_blocking(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<core::Result<void>> Connection::serve()
{
    // Reads and writes are tried at once and wait only when the socket would block; small writes
    // go out at once.
    make_non_blocking(m_browser);
    auto head = co_await read_http_head(m_browser, LineEnds::CrLfOnly);
    if (!head) {
        // A head that can never be served is answered at once: one that outgrows the limit (a
        // browser with very large cookies then shows an error, not a reset connection), and one
        // with a bare line end, which would otherwise wait for a blank line it never sends. A
        // browser that went away or stopped sending before its head was complete is not answered.
        if (head.error().kind == core::ErrorKind::TooLarge)
            co_await refuse(header_fields_too_large);
        else if (head.error().kind == core::ErrorKind::InvalidInput)
            co_await refuse(bad_gateway);
        co_return std::unexpected(head.error());
    }
    auto const& upstream = *m_gateway->context().upstream;
    // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
    core::Result<void> served;
    if (upstream.kind == ProxyKind::Socks5)
        served = co_await serve_socks5(std::move(*head));
    else
        served = co_await serve_http(std::move(*head));
    if (!served)
        co_await refuse(bad_gateway);
    co_return served;
}

asio::awaitable<void> Connection::refuse(std::string_view answer)
{
    if (m_closed)
        co_return;
    if (m_upstream)
        m_upstream->close();
    auto const ec = co_await write_chunk(m_browser, asio::buffer(answer));
    if (!ec && !m_closed)
        co_await core::linger_close(m_browser);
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
    make_non_blocking(m_upstream->socket());
    add_proxy_authorization(*forwarded, *m_gateway->context().upstream);
    if (auto ec = co_await write_chunk(*m_upstream, asio::buffer(*forwarded)); ec)
        co_return std::unexpected(io_failure(ec));
    start_relay();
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
    make_non_blocking(m_upstream->socket());
    if (request->is_connect) {
        if (auto ec = co_await write_chunk(m_browser, asio::buffer(connection_established)); ec)
            co_return std::unexpected(io_failure(ec));
    }
    if (!request->forward.empty()) {
        if (auto ec = co_await write_chunk(*m_upstream, asio::buffer(request->forward)); ec)
            co_return std::unexpected(io_failure(ec));
    }
    start_relay();
    co_return core::Result<void> {};
}

// The relay has no time limit: a tunnel may stay quiet for hours (a WebSocket, a long poll).
// Both directions run to their own end; the first error in either closes both streams.
void Connection::start_relay()
{
    setup_over();
    if (m_closed)
        return;
    pump(to_upstream);
    pump(to_browser);
}

bool Connection::flowing(Way way, bool on)
{
    auto const bit = static_cast<std::uint8_t>(1U << way);
    bool const was = m_flowing != 0;
    m_flowing = on ? (m_flowing | bit) : (m_flowing & ~bit);
    bool const is = m_flowing != 0;
    if (was == is || !m_ticket)
        return true;
    if (!is) {
        m_ticket->idle();
        return true;
    }
    return m_ticket->busy();
}

void Connection::end_direction(Way way)
{
    auto& direction = m_ways[way];
    direction.ended = true;
    direction.buffer.reset();
    (void)flowing(way, false);
    if (m_ways[to_upstream].ended && m_ways[to_browser].ended)
        close();
}

void Connection::wait_then_pump(Way way, tcp::socket& socket, tcp::socket::wait_type what)
{
    socket.async_wait(
        what, asio::bind_executor(m_strand, [self = shared_from_this(), way](boost::system::error_code ec) {
            if (ec) {
                self->close();
                return;
            }
            self->pump(way);
        }));
}

void Connection::pump(Way way)
{
    if (m_closed || m_ways[way].ended)
        return;
    bool const tls = m_upstream->is_tls();
    if (tls)
        pump_tls(way);
    else if (way == to_upstream)
        pump_plain(way, m_browser, m_upstream->socket());
    else
        pump_plain(way, m_upstream->socket(), m_browser);
}

// Plain sockets are copied with non-blocking reads and writes made straight on them while data
// flows, waiting only when a socket would block: a chunk costs two system calls, not two trips
// through the scheduler.
void Connection::pump_plain(Way way, tcp::socket& from, tcp::socket& to)
{
    auto& direction = m_ways[way];
    for (;;) {
        if (direction.begin < direction.end) {
            boost::system::error_code ec;
            auto const n = to.write_some(
                asio::buffer(direction.buffer.get() + direction.begin, direction.end - direction.begin), ec);
            if (ec == asio::error::would_block)
                return wait_then_pump(way, to, tcp::socket::wait_write);
            if (ec)
                return close();
            direction.begin += n;
            continue;
        }
        if (++direction.chunks >= chunks_before_yield) {
            direction.chunks = 0;
            asio::post(m_strand, [self = shared_from_this(), way] { self->pump(way); });
            return;
        }
        switch (read_socket(way, from)) {
        case ReadStep::Read:
            continue;
        case ReadStep::Waiting:
            return;
        case ReadStep::Ended: {
            // Everything read has been written: the other side learns of the end.
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return end_direction(way);
        }
        case ReadStep::Failed:
            return close();
        }
    }
}

// Reads what `from` holds into the direction's buffer, which is held only while data flows: when
// `from` would block the buffer goes and a wait for `from` is set up.
Connection::ReadStep Connection::read_socket(Way way, tcp::socket& from)
{
    auto& direction = m_ways[way];
    if (!direction.buffer) {
        direction.buffer = std::make_unique_for_overwrite<char[]>(limits::relay_buffer_bytes);
        if (!flowing(way, true))
            return ReadStep::Failed;
    }
    boost::system::error_code ec;
    auto const n = from.read_some(asio::buffer(direction.buffer.get(), limits::relay_buffer_bytes), ec);
    if (ec == asio::error::would_block) {
        direction.buffer.reset();
        direction.chunks = 0;
        (void)flowing(way, false);
        wait_then_pump(way, from, tcp::socket::wait_read);
        return ReadStep::Waiting;
    }
    if (ec == asio::error::eof)
        return ReadStep::Ended;
    if (ec)
        return ReadStep::Failed;
    direction.begin = 0;
    direction.end = n;
    return ReadStep::Read;
}

// A TLS upstream goes through the stream's own asynchronous operations: its socket's readiness
// says nothing about decrypted bytes it already holds. Reading from it keeps a record-sized buffer
// while it waits.
void Connection::pump_tls(Way way)
{
    auto& direction = m_ways[way];
    auto self = shared_from_this();
    if (way == to_upstream) {
        auto& from = m_browser;
        for (;;) {
            if (direction.begin < direction.end) {
                auto bytes = asio::buffer(direction.buffer.get() + direction.begin, direction.end - direction.begin);
                asio::async_write(m_upstream->tls(), bytes,
                    asio::bind_executor(m_strand, [self, way](boost::system::error_code ec, std::size_t) {
                        if (ec)
                            return self->close();
                        auto& written = self->m_ways[way];
                        written.begin = written.end;
                        self->pump(way);
                    }));
                return;
            }
            switch (read_socket(way, from)) {
            case ReadStep::Read:
                continue;
            case ReadStep::Waiting:
                return;
            case ReadStep::Ended:
                m_upstream->shutdown_send();
                return end_direction(way);
            case ReadStep::Failed:
                return close();
            }
        }
    }
    // From the TLS upstream to the browser.
    if (direction.begin < direction.end) {
        boost::system::error_code ec;
        auto const n = m_browser.write_some(
            asio::buffer(direction.buffer.get() + direction.begin, direction.end - direction.begin), ec);
        if (ec == asio::error::would_block)
            return wait_then_pump(way, m_browser, tcp::socket::wait_write);
        if (ec)
            return close();
        direction.begin += n;
        if (direction.begin < direction.end)
            return pump_tls(way);
        (void)flowing(way, false);
    }
    if (!direction.buffer)
        direction.buffer = std::make_unique_for_overwrite<char[]>(limits::tls_read_bytes);
    m_upstream->tls().async_read_some(asio::buffer(direction.buffer.get(), limits::tls_read_bytes),
        asio::bind_executor(m_strand, [self, way](boost::system::error_code ec, std::size_t n) {
            if (self->m_closed)
                return;
            auto& read = self->m_ways[way];
            // A proxy that closes its TCP connection without close_notify has still ended its side.
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                boost::system::error_code ignored;
                self->m_browser.shutdown(tcp::socket::shutdown_send, ignored);
                return self->end_direction(way);
            }
            if (ec)
                return self->close();
            if (!self->flowing(way, true))
                return self->close();
            read.begin = 0;
            read.end = n;
            self->pump(way);
        }));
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
    auto acceptor = core::listen_on_loopback(core::strand_of(io), 0, core::ReuseAddress::No, "local proxy gateway");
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
