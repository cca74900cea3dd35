#include <vk/mcp/server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <iostream>

namespace vk::mcp {

namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

struct Server {
    std::shared_ptr<GatewayState> state;
    std::shared_ptr<RouteHandlers> handlers;
    ServerLimits limits;
    std::atomic<std::size_t> connections { 0 };
};

class ConnectionCount {
public:
    explicit ConnectionCount(Server& server) : m_server(server) { }
    ConnectionCount(ConnectionCount const&) = delete;
    ConnectionCount& operator=(ConnectionCount const&) = delete;
    ~ConnectionCount() { --m_server.connections; }

private:
    Server& m_server;
};

enum class Route : std::uint8_t { Mcp, Api, Other };

struct Match {
    Route route = Route::Other;
    std::string api_path;
};

Match match_route(std::string_view target)
{
    auto const path = target.substr(0, target.find('?'));
    constexpr std::string_view api_prefix = "/api/v1/";
    if (path == "/mcp")
        return { Route::Mcp, {} };
    if (path.starts_with(api_prefix) && path.size() > api_prefix.size())
        return { Route::Api, std::string(path.substr(api_prefix.size())) };
    return {};
}

HttpResponse status_response(http::status status, unsigned version, std::string body = {})
{
    HttpResponse response { status, version };
    if (!body.empty())
        response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
}

class UnavailableRoutes final : public RouteHandlers {
public:
    asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState>, HttpRequest request) override
    {
        co_return status_response(http::status::service_unavailable, request.version());
    }
    asio::awaitable<HttpResponse> handle_api(std::shared_ptr<GatewayState>, HttpRequest request, std::string) override
    {
        co_return status_response(http::status::service_unavailable, request.version());
    }
};

// Closes after an answer sent before the request was read to its end. Closing with unread bytes
// would make the kernel reset the connection and the peer could lose the answer, so the rest of
// the request is read and thrown away for a bounded time first.
asio::awaitable<void> linger_close(beast::tcp_stream& stream)
{
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(2s);
    std::array<char, 16 * 1024> sink {};
    std::size_t discarded = 0;
    while (discarded < 4 * 1024 * 1024) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec)
            break;
        discarded += n;
    }
    stream.socket().close(ignored);
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse& response, ServerLimits const& limits)
{
    response.prepare_payload();
    stream.expires_after(limits.write);
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    co_return !ec;
}

asio::awaitable<HttpResponse> call_handler(Server& server, Match match, HttpRequest request)
{
    auto const version = request.version();
    try {
        if (match.route == Route::Mcp)
            co_return co_await server.handlers->handle_mcp(server.state, std::move(request));
        co_return co_await server.handlers->handle_api(server.state, std::move(request), std::move(match.api_path));
    } catch (std::exception const& error) {
        std::cerr << "VellumKite MCP request: " << error.what() << '\n';
    }
    auto response = status_response(http::status::internal_server_error, version);
    response.keep_alive(false);
    co_return response;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket)
{
    ConnectionCount counted { *server };
    auto const& limits = server->limits;
    beast::tcp_stream stream { std::move(socket) };
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(limits.body_bytes);

        stream.expires_after(first ? limits.header_read : limits.keep_alive_idle);
        first = false;
        auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        bool too_large = header_ec == http::error::body_limit;
        if (header_ec && !too_large)
            co_return; // end of stream, time-out or a malformed request: the connection ends
        auto match = match_route(parser.get().target());

        if (!too_large) {
            if (match.route != Route::Other && parser.get()[http::field::expect] == "100-continue"
                && !parser.is_done()) {
                http::response<http::empty_body> go_on { http::status::continue_, parser.get().version() };
                stream.expires_after(limits.write);
                auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
                if (ec)
                    co_return;
            }
            stream.expires_after(limits.body_read);
            auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            too_large = body_ec == http::error::body_limit;
            if (body_ec && !too_large)
                co_return;
        }

        auto const version = parser.get().version();
        if (too_large) {
            auto response = match.route == Route::Other
                ? status_response(http::status::not_found, version)
                : status_response(http::status::payload_too_large, version, "request body too large");
            response.keep_alive(false);
            if (co_await write_response(stream, response, limits))
                co_await linger_close(stream);
            co_return;
        }

        auto request = parser.release();
        bool const keep_alive = request.keep_alive();
        HttpResponse response;
        if (match.route == Route::Other) {
            response = status_response(http::status::not_found, version);
        } else {
            // A tool call may wait for the web UI for minutes; no time-out runs meanwhile, and a
            // peer that goes away does not cut the call short.
            stream.expires_never();
            response = co_await call_handler(*server, std::move(match), std::move(request));
        }
        bool const keep = keep_alive && response.keep_alive();
        response.version(version);
        response.keep_alive(keep);
        if (!co_await write_response(stream, response, limits))
            co_return;
        if (!keep) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

bool is_transient_accept_error(boost::system::error_code ec)
{
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return ec.category() == boost::system::system_category();
    default:
        return false;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Server> const& server)
{
    asio::steady_timer pause { acceptor.get_executor() };
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            if (!is_transient_accept_error(ec))
                throw boost::system::system_error(ec);
            // Out of descriptors or a connection that died in the backlog: back off, keep serving.
            pause.expires_after(100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (server->connections.load() >= server->limits.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++server->connections;
        auto strand = asio::make_strand(acceptor.get_executor());
        asio::co_spawn(strand, serve_connection(server, std::move(socket)), [](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (std::exception const& error) {
                std::cerr << "VellumKite MCP connection: " << error.what() << '\n';
            }
        });
    }
}

asio::awaitable<void> serve_gateway(tcp::acceptor acceptor, std::shared_ptr<Server> server)
{
    try {
        co_await accept_loop(acceptor, server);
    } catch (boost::system::system_error const& error) {
        std::cerr << "VellumKite MCP listener: " << core::io_error_text(error.code()) << '\n';
    } catch (std::exception const& error) {
        std::cerr << "VellumKite MCP listener: " << error.what() << '\n';
    }
}

} // namespace

std::shared_ptr<RouteHandlers> unavailable_route_handlers() { return std::make_shared<UnavailableRoutes>(); }

core::Result<std::shared_ptr<GatewayState>> start_gateway_server(asio::any_io_executor executor,
                                                                 std::filesystem::path config_path,
                                                                 GatewayOptions options)
{
    auto read = read_connection_file(config_path);
    if (!read)
        return std::unexpected(read.error());
    Config config = std::move(*read);

    tcp::acceptor acceptor { executor };
    tcp::endpoint const endpoint { asio::ip::address_v4::loopback(), config.port };
    std::string const where = "cannot listen on 127.0.0.1:" + std::to_string(config.port);
    boost::system::error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec)
        return std::unexpected(core::from_error_code(where, ec));
    // Lets a restart take its port back while old connections sit in TIME_WAIT; a port another
    // program listens on still refuses the bind.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
        return std::unexpected(core::from_error_code(where, ec));
    if (acceptor.bind(endpoint, ec); ec)
        return std::unexpected(core::from_error_code(where, ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return std::unexpected(core::from_error_code(where, ec));
    auto const bound = acceptor.local_endpoint(ec);
    if (ec)
        return std::unexpected(core::from_error_code(where, ec));
    config.port = bound.port();

    // On failure the acceptor closes as it goes out of scope.
    if (auto written = write_connection_file(config, config_path); !written)
        return std::unexpected(written.error());

    auto state = std::make_shared<GatewayState>(executor, std::move(config_path), std::move(config), options.timings,
                                                std::move(options.monotonic_now), std::move(options.wall_now));
    auto server = std::make_shared<Server>();
    server->state = state;
    server->handlers = options.handlers ? std::move(options.handlers) : unavailable_route_handlers();
    server->limits = options.limits;
    asio::co_spawn(executor, serve_gateway(std::move(acceptor), std::move(server)), asio::detached);
    return state;
}

} // namespace vk::mcp
