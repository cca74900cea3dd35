/*
 * Starts the real gateway server on a loopback port and talks to it with blocking clients, to pin
 * down which requests are served, which are refused and when a connection is closed.
 * RunningGateway plugs in EchoRoutes, whose answers name the route, the path and the body size, so
 * a test can see what reached a handler. Well-formed requests go through exchange; raw_exchange
 * sends exact bytes, for framing an HTTP library would not write. The server state is released
 * before the backend it runs on. The remaining tests cover the port kept in the configuration
 * file, the connection cap, clients of other users and descriptors inherited by child processes.
 */
#include <vk/mcp/server.hpp>

#include "mcp_fixture.hpp"

#include <vk/core/close_on_exec.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/outsiders.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/socket.h>
#include <thread>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

using vk::test::read_text;

// Answers 200 with the route, the path below "/api/v1/" and the body's size; refuses the head of a
// request to "/api/v1/refused".
class EchoRoutes final : public RouteHandlers {
public:
    // Decides on the head alone, before a body has been read; nullopt lets the request go on to
    // handle_api.
    std::optional<HttpResponse> refuse_api_head(
        GatewayState const&, HttpRequest const& head, std::string_view path) const override
    {
        if (path != "refused")
            return std::nullopt;
        return HttpResponse { http::status::forbidden, head.version() };
    }
    asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState>, HttpRequest request) override
    {
        // The size counts the decoded body: the chunked bytes "3\r\nabc\r\n0\r\n\r\n" give "mcp
        // 3", so chunk framing that leaked into the body would show.
        co_return answer(request, "mcp " + std::to_string(request.body().size()));
    }
    asio::awaitable<HttpResponse> handle_api(
        std::shared_ptr<GatewayState>, HttpRequest request, std::string path) override
    {
        // The path comes without the query: "/api/v1/accounts/list?x=1" is answered with "api
        // accounts/list" and the size.
        co_return answer(request, "api " + path + " " + std::to_string(request.body().size()));
    }

private:
    static HttpResponse answer(HttpRequest const& request, std::string body)
    {
        HttpResponse response { http::status::ok, request.version() };
        response.body() = std::move(body);
        return response;
    }
};

// A blocking HTTP/1.1 client with a receive time-out, so a server that never answers fails; `ec`
// says why when it does.
HttpResponse try_exchange(std::uint16_t port, HttpRequest request, boost::system::error_code& ec)
{
    // Only blocking calls are made on the socket, so the context is never run.
    asio::io_context context;
    tcp::socket socket { context };
    HttpResponse response;
    socket.connect({ asio::ip::address_v4::loopback(), port }, ec);
    // A failed step leaves the response as it was constructed, so a caller has to look at `ec`
    // before it reads the response.
    if (ec)
        return response;
    timeval limit { 30, 0 };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.prepare_payload();
    http::write(socket, request, ec);
    boost::beast::flat_buffer buffer;
    if (!ec)
        http::read(socket, buffer, response, ec);
    return response;
}

// The same; a failed exchange fails the test.
HttpResponse exchange(std::uint16_t port, HttpRequest request)
{
    boost::system::error_code ec;
    auto response = try_exchange(port, std::move(request), ec);
    // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void. The
    // test goes on with whatever response there is.
    EXPECT_FALSE(ec) << ec.message();
    return response;
}

// Sends raw bytes and returns everything the server sends back until it closes the connection.
std::string raw_exchange(std::uint16_t port, std::string const& bytes)
{
    asio::io_context context;
    tcp::socket socket { context };
    socket.connect({ asio::ip::address_v4::loopback(), port });
    timeval limit { 30, 0 };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    // A write error is not looked at: the server may answer and close before it has taken all the
    // bytes, and the reads below still collect that answer.
    asio::write(socket, asio::buffer(bytes), ec);
    std::string received;
    char chunk[4096];
    // Ends only when a read fails, normally at the server's close. The request must therefore be
    // one after which the server closes, by a refusal or by "Connection: close"; a kept-alive
    // connection would hold the loop.
    for (;;) {
        auto const n = socket.read_some(asio::buffer(chunk), ec);
        if (ec)
            return received;
        received.append(chunk, n);
    }
}

// A connection that has sent one whole request and read its answer, and stays open.
struct KeptAlive {
    asio::io_context context;
    // Bound to the context above, so it is declared after it and destroyed first.
    tcp::socket socket { context };

    explicit KeptAlive(std::uint16_t port)
    {
        // Our own end must not show up in the child either.
        EXPECT_TRUE(core::open_close_on_exec(socket, tcp::v4()));
        // connect() opens a socket only if none is open yet, so the close-on-exec descriptor made
        // above stays in use.
        socket.connect({ asio::ip::address_v4::loopback(), port });
        timeval limit { 30, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // No route matches, so the answer needs no particular handler. The request has no body,
        // unlike the POST requests to the same target whose refusal ends the connection.
        HttpRequest request { http::verb::get, "/nowhere", 11 };
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        HttpResponse response;
        // The answer is read to its end, so the next thing to arrive on this connection can only
        // be its close.
        http::read(socket, buffer, response);
    }

    bool closed_by_server()
    {
        char byte;
        boost::system::error_code ec;
        // Blocks until the server sends something or closes. A byte received means that the
        // connection is still in use and gives false; a close counts whether it is orderly (eof)
        // or abrupt (reset).
        socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

struct RunningGateway {
    // Members are destroyed in reverse order: the folder with the configuration file outlasts the
    // backend and the server state.
    test::TempFolder folder;
    test::Backend backend;
    std::shared_ptr<GatewayState> state;

    explicit RunningGateway(GatewayOptions options = {})
    {
        // Handlers given by the test win; otherwise the echo routes are plugged in, since without
        // handlers "/mcp" is answered with 503.
        options.handlers = options.handlers ? options.handlers : std::make_shared<EchoRoutes>();
        auto started = start_gateway_server(backend.executor(), folder.path() / "mcp-connections.json", options);
        // A constructor cannot use a fatal assertion, so a failed start is thrown, and the test
        // that builds the gateway fails with its message.
        if (!started)
            throw std::runtime_error(started.error().message);
        state = *started;
    }
    ~RunningGateway() { state.reset(); }
    std::uint16_t port() const { return state->port(); }
};

HttpRequest post(std::string target, std::size_t body_size, bool chunked)
{
    HttpRequest request { http::verb::post, target, 11 };
    request.body() = std::string(body_size, 'x');
    request.chunked(chunked);
    return request;
}

} // namespace

TEST(GatewayServer, FirstStartWritesTheBoundPortAndARestartTakesItAgain)
{
    test::TempFolder folder;
    // The "app" folder does not exist yet, so the start has to create it before it can write the
    // file.
    auto const path = folder.path() / "app" / "mcp-connections.json";
    std::uint16_t port = 0;
    {
        // The inner block ends the first server and its backend before the restart, so the port is
        // free to be bound again.
        test::Backend backend;
        auto started = start_gateway_server(backend.executor(), path);
        ASSERT_TRUE(started) << started.error().message;
        port = (*started)->port();
        EXPECT_NE(port, 0);
        // Pins the whole text of a new file: indented by two spaces, the port first, then an empty
        // set of links.
        EXPECT_EQ(read_text(path), "{\n  \"port\": " + std::to_string(port) + ",\n  \"links\": {}\n}");
        auto response = exchange(port, HttpRequest { http::verb::get, "/mcp", 11 });
        EXPECT_EQ(response.result(), http::status::service_unavailable) << "no endpoint is plugged in";
        started->reset();
    }
    test::Backend backend;
    auto restarted = start_gateway_server(backend.executor(), path);
    ASSERT_TRUE(restarted) << restarted.error().message;
    // The port now comes from the file written by the first start; a newly chosen one would cut
    // off agents configured with the old address.
    EXPECT_EQ((*restarted)->port(), port);
    restarted->reset();
}

TEST(GatewayServer, TakenPortFailsTheStartAndLeavesTheFileAlone)
{
    test::TempFolder folder;
    auto const path = folder.path() / "mcp-connections.json";
    asio::io_context other;
    // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends.
    tcp::acceptor holder { other, { asio::ip::address_v4::loopback(), 0 } };
    // Written on one line, unlike the indented form the server writes itself, so even a rewrite
    // with the same values would change the text.
    std::string const text = "{\"port\": " + std::to_string(holder.local_endpoint().port()) + ", \"links\": {}}";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the server reads it.
    std::ofstream(path) << text;

    test::Backend backend;
    auto started = start_gateway_server(backend.executor(), path);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, core::ErrorKind::InUse);
    EXPECT_THAT(started.error().message, testing::HasSubstr("Address already in use"));
    EXPECT_EQ(read_text(path), text);
    // The holder in words, then the cause.
    EXPECT_EQ(std::get<std::string>(make_service_slot(started)),
        std::string(texts::start_failed_port_held) + "（原因：" + started.error().message + "）");

    // A repeated key fails the start, although many JSON readers would quietly keep one of the two
    // values.
    std::ofstream(path) << "{\"port\": 0, \"port\": 1, \"links\": {}}";
    EXPECT_FALSE(start_gateway_server(backend.executor(), path));
}

TEST(GatewayServer, RoutesAndTheBodyLimit)
{
    test::TempFolder folder;
    test::Backend backend;
    GatewayOptions options;
    options.handlers = std::make_shared<EchoRoutes>();
    auto started = start_gateway_server(backend.executor(), folder.path() / "mcp-connections.json", options);
    ASSERT_TRUE(started) << started.error().message;
    auto const port = (*started)->port();
    // 512 * 1024 bytes, the largest body accepted; one byte more, 524289, gets 413.
    std::size_t const limit = 524'288;

    struct Case {
        char const* target;
        std::size_t size;
        bool chunked;
        http::status status;
        // Null where the text of the answer is not pinned; "" demands an empty body.
        char const* body;
    };
    // The route is matched exactly: "/mcp/" is not "/mcp", and "/api/v1/" with nothing after it is
    // no route. The limit holds on both routes.
    Case const cases[] = {
        { "/mcp", limit, false, http::status::ok, "mcp 524288" },
        { "/mcp", limit + 1, false, http::status::payload_too_large, nullptr },
        { "/mcp", limit, true, http::status::ok, "mcp 524288" },
        { "/mcp", limit + 1, true, http::status::payload_too_large, nullptr },
        { "/api/v1/accounts/list?x=1", limit, false, http::status::ok, "api accounts/list 524288" },
        { "/api/v1/accounts", limit + 1, false, http::status::payload_too_large, nullptr },
        { "/api/v1/accounts", limit + 1, true, http::status::payload_too_large, nullptr },
        { "/", 0, false, http::status::not_found, "" },
        { "/mcp/", 3, false, http::status::not_found, "" },
        { "/api/v1/", 3, false, http::status::not_found, "" },
        { "/api/v2/x", 3, false, http::status::not_found, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        // The client sends the whole body before it reads, so the 413 has to reach it although the
        // server refuses while bytes may still be on their way.
        auto response = exchange(port, post(c.target, c.size, c.chunked));
        EXPECT_EQ(response.result(), c.status);
        if (c.body) {
            EXPECT_EQ(response.body(), c.body);
        }
    }
    started->reset();
}

TEST(GatewayServer, AnswersMalformedRequestsBeforeClosing)
{
    // One server takes all the cases in turn, so a malformed request must not stop it from
    // answering the next.
    RunningGateway gateway;
    struct Case {
        char const* name;
        std::string request;
        char const* status_line;
    };
    // Several cases carry a second request or leftover chunk bytes behind the faulty head. A
    // server that guessed the body's end would go on to parse these and answer twice. The case
    // with \0 bytes needs its `s` suffix: built from a plain literal, the string would end at the
    // first \0.
    Case const cases[] = {
        { "request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request" },
        { "bad Content-Length", "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "Content-Length with Transfer-Encoding",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "bad chunk", "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            "HTTP/1.1 400 Bad Request" },
        // Any transfer coding but chunked alone leaves the body's end to guesswork (RFC 9112 6.1):
        // served, the chunk bytes would be read as a next request.
        { "chunked, then another coding",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "unknown coding with Content-Length",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\n"
            "abcGET /mcp HTTP/1.1\r\nHost: x\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "identity", "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc",
            "HTTP/1.1 400 Bad Request" },
        { "chunked twice",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
            "chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        // Which of two is meant is guesswork again, for a check as for a reader behind it.
        { "two Host fields", "POST /mcp HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "two Authorization fields",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n"
            "Content-Length: 0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "oversized header", "GET /mcp HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large" },
        // HTTP/1.0 knows no transfer codings (RFC 9112 6.1): the body's end is guesswork again, and
        // the second request must not be served from what may be body bytes.
        { "HTTP/1.0 with Transfer-Encoding",
            "POST /mcp HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n0\r\n\r\nPOST /mcp HTTP/1.0\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.0 400 Bad Request" },
        // A quoted chunk extension value holds no control bytes, not even escaped (RFC 9112 7.1.1,
        // RFC 9110 5.6.4); the parser alone would let them through.
        { "control bytes in a quoted chunk extension",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3;a=\"q\x01\0\0\x07\\\"\" ;b\r\nabc\r\n0\r\n\r\n"s,
            "HTTP/1.1 400 Bad Request" },
        { "DEL in a quoted chunk extension",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\"\x7f\"\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
        { "escaped control byte in the last chunk's extension",
            "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0;a=\"\\\x01\"\r\n\r\n",
            "HTTP/1.1 400 Bad Request" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const answer = raw_exchange(gateway.port(), c.request);
        // The line is compared with its CRLF, so a longer reason phrase does not pass.
        EXPECT_TRUE(answer.starts_with(std::string(c.status_line) + "\r\n")) << answer.substr(0, 200);
        // An HTTP/1.0 answer closes without saying so.
        if (answer.starts_with("HTTP/1.1 ")) {
            EXPECT_THAT(answer, testing::HasSubstr("Connection: close"));
        }
        // The search starts at 1 to skip the answer's own status line at 0; a further "HTTP/1."
        // can only belong to a second answer.
        EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "more than one answer: " << answer;
    }
    // Chunked alone, in any letter case, is read as usual.
    auto const answer = raw_exchange(gateway.port(),
        "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: "
        "close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("mcp 3")) << answer;
    // So are extensions within the grammar: quoted text, an escaped quote and bytes above 0x7F.
    auto const extended = raw_exchange(gateway.port(),
        "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3;a=\"q \\\"\xe9\" ;b;c=d\r\nabc\r\n0;e=\"\\\t\"\r\n\r\n");
    // The tab in the last extension is a control character the quoted-text grammar does allow,
    // unlike \x01 and DEL above. Extensions are not part of the body, so the size is still 3.
    EXPECT_TRUE(extended.starts_with("HTTP/1.1 200 OK\r\n")) << extended;
    EXPECT_TRUE(extended.ends_with("mcp 3")) << extended;
}

TEST(GatewayServer, ARefusedHeadIsAnsweredBeforeItsBodyAndWithoutContinue)
{
    RunningGateway gateway;
    struct Case {
        char const* name;
        std::string request; // the body is never sent: the answer must come first
        char const* status_line;
    };
    Case const cases[] = {
        { "refused by the route's head check",
            "POST /api/v1/refused HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
            "HTTP/1.1 403 Forbidden" },
        // No check vouches for a request to no route: its body is not waited for either.
        { "no route", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "no route, chunked", "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 404 Not Found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const answer = raw_exchange(gateway.port(), c.request);
        // An interim "100 Continue" would come first and fail this comparison, so the case with
        // Expect shows that the client is never invited to send its body.
        EXPECT_TRUE(answer.starts_with(std::string(c.status_line) + "\r\n")) << answer;
        // The announced body was not read. If the connection stayed open, bytes of it sent later
        // would be taken for the next request.
        EXPECT_THAT(answer, testing::HasSubstr("Connection: close"));
        EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "more than one answer: " << answer;
    }
}

TEST(GatewayServer, ContinueAnswersTheExpectationInAnyLetterCase)
{
    RunningGateway gateway;
    for (auto const* expectation : { "100-continue", "100-Continue", "100-CONTINUE" }) {
        SCOPED_TRACE(expectation);
        // Every spelling gets a new connection, since the request asks the server to close after
        // its answer.
        asio::io_context context;
        tcp::socket socket { context };
        socket.connect({ asio::ip::address_v4::loopback(), gateway.port() });
        // Without "100 Continue" the server waits for the body until its body deadline and then
        // closes: the client, which waits for it before sending its body, reads only the end.
        asio::write(socket,
            asio::buffer("POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: "s + expectation
                + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"));
        std::string interim;
        boost::system::error_code ec;
        // read_until may read past the blank line. It returns the length up to and including it,
        // here 25 bytes; `interim` may hold more.
        auto const interim_end = asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n", ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(interim.substr(0, interim_end), "HTTP/1.1 100 Continue\r\n\r\n");
        asio::write(socket, asio::buffer("abc"s));
        boost::beast::flat_buffer buffer;
        // Bytes already read beyond the interim answer belong to the final one, so they are put
        // into the buffer http::read starts from. With none left over, 0 bytes are copied.
        buffer.commit(
            asio::buffer_copy(buffer.prepare(interim.size() - interim_end), asio::buffer(interim) + interim_end));
        HttpResponse response;
        http::read(socket, buffer, response, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response.body(), "mcp 3");
    }
}

TEST(GatewayServer, CloseInAnyConnectionFieldEndsTheConnectionAfterTheAnswer)
{
    RunningGateway gateway;
    // Sent in the same write as the first request. If the connection were kept, it would be
    // answered too, with "mcp 0".
    std::string const second = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        char const* name;
        std::string fields;
    };
    // A server that looked at the first Connection field alone would keep both connections. The
    // second case also needs the list split at its comma and "Close" matched in any letter case.
    Case const cases[] = {
        { "close after keep-alive", "Connection: keep-alive\r\nConnection: close\r\n" },
        { "close in a list in a second field", "Connection: x-other\r\nConnection: te, Close\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const answer = raw_exchange(
            gateway.port(), "POST /mcp HTTP/1.1\r\nHost: x\r\n" + c.fields + "Content-Length: 1\r\n\r\nx" + second);
        // The one byte of body was read and the request served: close takes effect after the
        // answer, not instead of it.
        EXPECT_TRUE(answer.ends_with("mcp 1")) << answer;
        EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << "more than one answer: " << answer;
    }
}

TEST(GatewayServer, RefusesChunkLinesAndTrailersOverTheHeadLimitBeforeTheyEnd)
{
    // Neither the head limit nor the body limit covers a chunk line or the trailer section; before
    // any access check they would otherwise pile up in memory until the body deadline.
    RunningGateway gateway;
    // Starts with the space after the target and ends with the blank line after the head, so a
    // case adds the method and target before it and the chunk bytes behind it.
    std::string const chunked = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string const mebibyte(1024 * 1024, 'a');
    struct Case {
        char const* name;
        std::string request; // never ends: the answer must come before the line or section does
    };
    // The zeros never add up to more than a size of 0, so a check of the chunk's value would not
    // stop them; only the length of the line can.
    Case const cases[] = {
        { "chunk extension", "POST /mcp" + chunked + "1;x=" + mebibyte },
        { "trailer", "POST /api/v1/accounts" + chunked + "0\r\nX-Fill: " + mebibyte },
        { "chunk size of leading zeros", "POST /mcp" + chunked + std::string(mebibyte.size(), '0') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        tcp::socket socket { context };
        socket.connect({ asio::ip::address_v4::loopback(), gateway.port() });
        // An unbounded read ends only at the server's body deadline, closing without an answer.
        boost::system::error_code ec;
        // All of the mebibyte is sent before the answer is read, so the write must succeed and the
        // answer must survive although the server refuses long before the end.
        asio::write(socket, asio::buffer(c.request), ec);
        ASSERT_FALSE(ec) << ec.message();
        boost::beast::flat_buffer buffer;
        HttpResponse response;
        http::read(socket, buffer, response, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(response.result(), http::status::request_header_fields_too_large);
        EXPECT_FALSE(response.keep_alive());
        // Tells the server that no more input will come, which lets one that still drains the
        // connection finish. The read below then has to find the close.
        socket.shutdown(tcp::socket::shutdown_send);
        char byte;
        socket.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
}

TEST(GatewayServer, ClosesTheIdleKeepAliveConnectionOfLongestStandingToMakeRoom)
{
    GatewayOptions options;
    // Small enough for the two connections below to fill it.
    options.limits.max_connections = 2;
    RunningGateway gateway { options };
    // The order of construction sets the age: this connection has been idle for longer than the
    // next one.
    KeptAlive oldest { gateway.port() };
    KeptAlive idle { gateway.port() };
    // The cap is reached with idle connections only; a new request is still served. The server
    // counts a connection idle once it waits for the next request, a moment after the client has
    // read the answer; a newcomer in that moment finds none idle and is refused, so it tries again.
    HttpResponse response;
    // Starts as an error so that the loop is entered; a served exchange clears it and ends the
    // loop.
    boost::system::error_code refused = asio::error::not_connected;
    // At most 50 attempts with a pause before each but the first, 4.9 s of waiting in all.
    for (int attempt = 0; attempt < 50 && refused; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Not exchange(): a refused attempt is expected here and must not fail the test.
        response = try_exchange(gateway.port(), post("/mcp", 3, false), refused);
    }
    ASSERT_FALSE(refused) << "every attempt was refused: " << refused.message();
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_TRUE(oldest.closed_by_server());
}

TEST(GatewayServer, ClosesConnectionsOfOtherUsersUnanswered)
{
    if (!vk::test::can_act_as_other_user())
        GTEST_SKIP() << "needs root to run a client as another user";
    RunningGateway gateway;
    auto const answer = vk::test::exchange_as_other_user(
        gateway.port(), "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port()) + "\r\n\r\n");
    // An empty optional means that the client never ran; an empty string means that it ran and got
    // nothing. Only the second proves a silent close.
    ASSERT_TRUE(answer) << "the other user's client did not run";
    EXPECT_EQ(*answer, "");
    // The server's own user is still served afterwards, so the silence was meant for the other
    // user and the server had not stopped.
    EXPECT_EQ(exchange(gateway.port(), post("/mcp", 1, false)).result(), http::status::ok);
}

TEST(GatewayServer, NoChildInheritsTheListenerOrAConnection)
{
    RunningGateway gateway;
    // Stays open until the end of the test, so at the check the process holds the listener and
    // both ends of a live connection.
    KeptAlive open { gateway.port() };
    // ElementsAre() without arguments matches only an empty list, so a failure prints the sockets
    // that were inherited.
    EXPECT_THAT(vk::test::sockets_a_plain_child_inherits(), testing::ElementsAre());
}
