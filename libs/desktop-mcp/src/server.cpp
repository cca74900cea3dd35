#include <vk/mcp/server.hpp>

#include <vk/core/close_on_exec.hpp>
#include <vk/core/linger_close.hpp>
#include <vk/core/loopback_admission.hpp>
#include <vk/core/socket_peer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

namespace vk::mcp {

namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

struct Server {
    Server(std::shared_ptr<GatewayState> state_, std::shared_ptr<RouteHandlers> handlers_, ServerLimits limits_)
        : state(std::move(state_))
        , handlers(std::move(handlers_))
        , limits(limits_)
        , connections(limits.max_connections)
    {
    }

    std::shared_ptr<GatewayState> state;
    std::shared_ptr<RouteHandlers> handlers;
    ServerLimits limits;
    // At the cap the connection idle longest (between requests, or before its first) is closed to
    // make room, so idle keep-alive connections cannot keep the owner's agents out.
    core::ConnectionCap connections;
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

// A head with two Host fields names no one host (RFC 9112 3.2), and Authorization holds a single
// credential: a check that read the first of two would decide on what another reader of the
// request might not. Such a request is refused and the connection closed.
bool repeats_a_single_field(HttpRequest const& head)
{
    return head.count(http::field::host) > 1 || head.count(http::field::authorization) > 1;
}

// The head's fields, to tell them from trailer fields later: the parser files those in the same
// list, each beside a head field of its name when there is one, so only the fields themselves, not
// their places, show which came with the head.
std::vector<HttpRequest::value_type const*> head_field_set(HttpRequest const& head)
{
    std::vector<HttpRequest::value_type const*> fields;
    for (auto const& field : head)
        fields.push_back(&field);
    std::ranges::sort(fields);
    return fields;
}

// Trailer fields (RFC 9110 6.5.1) are dropped. Access and routing were decided on the head alone:
// a handler never finds a field that those checks did not see, and one that came in a trailer
// never stands in for a missing head field.
void drop_trailer_fields(HttpRequest& request, std::vector<HttpRequest::value_type const*> const& head_fields)
{
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) == head_fields.size())
        return;
    for (auto at = request.begin(); at != request.end();) {
        // As the same pointer type: a field's own type derives from the one the list is of.
        HttpRequest::value_type const* const field = &*at;
        if (std::ranges::binary_search(head_fields, field))
            ++at;
        else
            at = request.erase(at);
    }
}

// Whether the client lets the connection stay open after this request, read from every Connection
// field: a list may be split over several (RFC 9110 5.3), and "close" in any of them ends the
// connection, as a client that sent it expects. The parser has refused a field that is no list.
bool wants_keep_alive(HttpRequest const& head)
{
    bool close = false;
    bool keep_alive = false;
    for (auto const& field : head) {
        if (field.name() != http::field::connection)
            continue;
        for (auto const& option : http::token_list { field.value() }) {
            close = close || beast::iequals(option, "close");
            keep_alive = keep_alive || beast::iequals(option, "keep-alive");
        }
    }
    return !close && (head.version() >= 11 || keep_alive);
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

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse& response, ServerLimits const& limits)
{
    response.prepare_payload();
    stream.expires_after(limits.write);
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    co_return !ec;
}

std::optional<HttpResponse> head_refusal(Server const& server, Match const& match, HttpRequest const& head)
{
    if (match.route == Route::Mcp)
        return server.handlers->refuse_mcp_head(*server.state, head);
    return server.handlers->refuse_api_head(*server.state, head, match.api_path);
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

enum class ReadEnd : std::uint8_t { Complete, Quiet, BadRequest, HeaderTooLarge, BodyTooLarge };

// What a failed read of a request means for the peer: a malformed request and a header over the
// limit (a Content-Length with a Transfer-Encoding included) are answered before the connection
// closes, as an HTTP server should; a peer that went away or stalled gets nothing.
ReadEnd classify_read_error(beast::error_code ec)
{
    if (!ec)
        return ReadEnd::Complete;
    if (ec == http::error::body_limit)
        return ReadEnd::BodyTooLarge;
    // The read buffer was full before a chunk line or the trailer section ended (see
    // serve_connection): to the peer, a header over the limit.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return ReadEnd::HeaderTooLarge;
    if (ec.category() != beast::error_code(http::error::bad_method).category() || ec == http::error::end_of_stream
        || ec == http::error::partial_message)
        return ReadEnd::Quiet;
    return ReadEnd::BadRequest;
}

// Only a body framed by chunked alone, or by Content-Length, is read. With any other transfer
// coding (a second one after chunked, an unknown one, chunked named twice), or with any transfer
// coding in an HTTP/1.0 request, which cannot have one, where the body ends is guesswork, and a
// guess that differs from the peer's would read body bytes as a next request; such a request is
// refused and the connection closed (RFC 9112 6.1). Coding names ignore letter case.
bool has_readable_framing(http::request_parser<http::string_body> const& parser)
{
    auto const [first, last] = parser.get().equal_range(http::field::transfer_encoding);
    if (first == last)
        return true;
    return parser.get().version() >= 11 && std::next(first) == last && beast::iequals(first->value(), "chunked");
}

// Beast's parser checks a chunk extension's shape (RFC 9112 7.1.1): tokens, blanks, ";" and "=",
// and a value that is a token or starts with a quote. Inside the quotes it takes any byte and lets
// a backslash escape any byte, control bytes included, which a stricter reader of the same bytes
// refuses. Here the quoted values are held to the grammar: qdtext, or a quoted-pair of HTAB, SP,
// VCHAR or obs-text (RFC 9110 5.6.4).
bool quoted_extension_values_are_valid(std::string_view extensions)
{
    auto const is_qdtext = [](unsigned char c) {
        return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x7E && c != '\\') || c >= 0x80;
    };
    auto const is_quoted_pair_char = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); };
    bool quoted = false;
    for (std::size_t at = 0; at < extensions.size(); ++at) {
        auto const c = static_cast<unsigned char>(extensions[at]);
        if (!quoted) {
            quoted = c == '"';
        } else if (c == '"') {
            quoted = false;
        } else if (c == '\\') {
            if (++at == extensions.size() || !is_quoted_pair_char(static_cast<unsigned char>(extensions[at])))
                return false;
        } else if (!is_qdtext(c)) {
            return false;
        }
    }
    return !quoted;
}

// Body bytes pass through the read buffer into the body, so it only ever has to hold a head, a
// chunk line or the trailer section. Bounded, a chunk line or trailer section longer than a head
// may be ends the read instead of growing the buffer until the body deadline. The margin keeps the
// head limit the first to be reached while a head is read.
constexpr std::size_t read_buffer_margin = 1024;

HttpResponse read_refusal(ReadEnd end, Route route, unsigned version)
{
    switch (end) {
    case ReadEnd::BodyTooLarge:
        if (route == Route::Other)
            return status_response(http::status::not_found, version);
        return status_response(http::status::payload_too_large, version, "request body too large");
    case ReadEnd::HeaderTooLarge:
        return status_response(http::status::request_header_fields_too_large, version, "request header too large");
    default:
        return status_response(http::status::bad_request, version, "bad request");
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<beast::tcp_stream> shared_stream,
    std::shared_ptr<core::ConnectionCap::Ticket> ticket)
{
    auto const& limits = server->limits;
    auto& stream = *shared_stream;
    beast::flat_buffer buffer { limits.header_bytes + read_buffer_margin };
    bool first = true;
    // Declared before the parser, which holds it by reference, so it outlives every parser.
    auto check_chunk_extensions = [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        if (!quoted_extension_values_are_valid(extensions))
            ec = http::error::bad_chunk_extension;
    };
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
        parser.body_limit(limits.body_bytes);
        parser.on_chunk_header(check_chunk_extensions);

        stream.expires_after(first ? limits.header_read : limits.keep_alive_idle);
        if (!first)
            ticket->idle();
        first = false;
        auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        auto match = match_route(parser.get().target());
        auto end = classify_read_error(header_ec);
        if (end == ReadEnd::Complete && (!has_readable_framing(parser) || repeats_a_single_field(parser.get())))
            end = ReadEnd::BadRequest;
        // A request line that did not parse has no version to answer in.
        auto const version = header_ec && end != ReadEnd::BodyTooLarge ? 11U : parser.get().version();

        // Access, route, method and content type are decided on the head, before "100 Continue"
        // and before any body byte: a refused request is answered at once and its connection,
        // never counted busy, closed, so heads without a token cannot hold every place for the
        // body's deadline. A request to no route that has a body is answered so too: no check
        // vouches for it.
        std::optional<HttpResponse> refusal;
        if (end == ReadEnd::Complete && match.route != Route::Other)
            refusal = head_refusal(*server, match, parser.get());
        else if (end == ReadEnd::Complete && !parser.is_done())
            refusal = status_response(http::status::not_found, version);
        if (refusal) {
            refusal->version(version);
            refusal->keep_alive(false);
            if (co_await write_response(stream, *refusal, limits))
                co_await core::linger_close(stream.socket());
            co_return;
        }

        // Closed meanwhile to make room for a newer connection: what was read is not served.
        if (end == ReadEnd::Complete && !ticket->busy())
            co_return;
        if (end == ReadEnd::Complete) {
            // Only a chunked body ends in a trailer section.
            auto const head_fields
                = parser.chunked() ? head_field_set(parser.get()) : std::vector<HttpRequest::value_type const*> {};
            // Expectation names are case-insensitive: "100-Continue" asks for the same answer.
            if (match.route != Route::Other && beast::iequals(parser.get()[http::field::expect], "100-continue")
                && !parser.is_done()) {
                http::response<http::empty_body> go_on { http::status::continue_, version };
                stream.expires_after(limits.write);
                auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
                if (ec)
                    co_return;
            }
            stream.expires_after(limits.body_read);
            auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            end = classify_read_error(body_ec);
            if (parser.chunked())
                drop_trailer_fields(parser.get(), head_fields);
        }

        if (end == ReadEnd::Quiet)
            co_return;
        if (end != ReadEnd::Complete) {
            auto response = read_refusal(end, match.route, version);
            response.keep_alive(false);
            if (co_await write_response(stream, response, limits))
                co_await core::linger_close(stream.socket());
            co_return;
        }

        auto request = parser.release();
        bool const keep_alive = wants_keep_alive(request);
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

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Server> const& server)
{
    asio::steady_timer pause { acceptor.get_executor() };
    for (;;) {
        auto [ec, socket] = co_await core::accept_close_on_exec(acceptor);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            if (!core::is_passing_accept_error(ec))
                throw boost::system::system_error(ec);
            // Out of descriptors or a connection that died in the backlog: back off, keep serving.
            pause.expires_after(100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Another user's connection goes before it counts against the cap or is read.
        if (!core::tcp_peer_is_own_user(socket.native_handle())) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto strand = asio::make_strand(acceptor.get_executor());
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        auto ticket = server->connections.admit([strand, weak = std::weak_ptr<beast::tcp_stream>(stream)] {
            asio::post(strand, [weak] {
                if (auto alive = weak.lock())
                    alive->close();
            });
        });
        if (!ticket) {
            // Every connection is in the middle of a request.
            stream->close();
            continue;
        }
        asio::co_spawn(
            strand, serve_connection(server, std::move(stream), std::move(ticket)), [](std::exception_ptr failure) {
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

std::optional<HttpResponse> RouteHandlers::refuse_mcp_head(GatewayState const&, HttpRequest const&) const
{
    return std::nullopt;
}

std::optional<HttpResponse> RouteHandlers::refuse_api_head(
    GatewayState const&, HttpRequest const&, std::string_view) const
{
    return std::nullopt;
}

std::shared_ptr<RouteHandlers> unavailable_route_handlers()
{
    return std::make_shared<UnavailableRoutes>();
}

core::Result<std::shared_ptr<GatewayState>> start_gateway_server(
    asio::any_io_executor executor, std::filesystem::path config_path, GatewayOptions options)
{
    auto read = read_connection_file(config_path);
    if (!read)
        return std::unexpected(read.error());
    Config config = std::move(*read);

    std::string const where = "cannot listen on 127.0.0.1:" + std::to_string(config.port);
    auto acceptor = core::listen_on_loopback(executor, config.port, core::ReuseAddress::Yes, where);
    if (!acceptor)
        return std::unexpected(acceptor.error());
    boost::system::error_code ec;
    auto const bound = acceptor->local_endpoint(ec);
    if (ec)
        return std::unexpected(core::from_error_code(where, ec));
    config.port = bound.port();

    // On failure the acceptor closes as it goes out of scope.
    if (auto written = write_connection_file(config, config_path); !written)
        return std::unexpected(written.error());

    auto state = std::make_shared<GatewayState>(executor, std::move(config_path), std::move(config), options.timings,
        std::move(options.monotonic_now), std::move(options.wall_now));
    auto server = std::make_shared<Server>(
        state, options.handlers ? std::move(options.handlers) : unavailable_route_handlers(), options.limits);
    asio::co_spawn(executor, serve_gateway(std::move(*acceptor), std::move(server)), asio::detached);
    return state;
}

} // namespace vk::mcp
