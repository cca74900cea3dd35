#include <vk/mcp/server.hpp>

#include "mcp_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/socket.h>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Answers 200 with the route, the path below "/api/v1/" and the body's size.
class EchoRoutes final : public RouteHandlers {
public:
    asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState>, HttpRequest request) override
    {
        co_return answer(request, "mcp " + std::to_string(request.body().size()));
    }
    asio::awaitable<HttpResponse> handle_api(std::shared_ptr<GatewayState>, HttpRequest request, std::string path) override
    {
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

// A blocking HTTP/1.1 client with a receive time-out, so a server that never answers fails the test.
HttpResponse exchange(std::uint16_t port, HttpRequest request)
{
    asio::io_context context;
    tcp::socket socket { context };
    socket.connect({ asio::ip::address_v4::loopback(), port });
    timeval limit { 30, 0 };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket, request, ec);
    EXPECT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer buffer;
    HttpResponse response;
    http::read(socket, buffer, response, ec);
    EXPECT_FALSE(ec) << ec.message();
    return response;
}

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
    auto const path = folder.path() / "app" / "mcp-connections.json";
    std::uint16_t port = 0;
    {
        test::Backend backend;
        auto started = start_gateway_server(backend.executor(), path);
        ASSERT_TRUE(started) << started.error().message;
        port = (*started)->port();
        EXPECT_NE(port, 0);
        EXPECT_EQ(read_text(path), "{\n  \"port\": " + std::to_string(port) + ",\n  \"links\": {}\n}");
        auto response = exchange(port, HttpRequest { http::verb::get, "/mcp", 11 });
        EXPECT_EQ(response.result(), http::status::service_unavailable) << "no endpoint is plugged in";
        started->reset();
    }
    test::Backend backend;
    auto restarted = start_gateway_server(backend.executor(), path);
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ((*restarted)->port(), port);
    restarted->reset();
}

TEST(GatewayServer, TakenPortFailsTheStartAndLeavesTheFileAlone)
{
    test::TempFolder folder;
    auto const path = folder.path() / "mcp-connections.json";
    asio::io_context other;
    tcp::acceptor holder { other, { asio::ip::address_v4::loopback(), 0 } };
    std::string const text = "{\"port\": " + std::to_string(holder.local_endpoint().port()) + ", \"links\": {}}";
    std::ofstream(path) << text;

    test::Backend backend;
    auto started = start_gateway_server(backend.executor(), path);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message, testing::HasSubstr("Address already in use"));
    EXPECT_EQ(read_text(path), text);
    EXPECT_EQ(std::get<std::string>(make_service_slot(std::move(started))),
              "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端");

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
    std::size_t const limit = 524'288;

    struct Case {
        char const* target;
        std::size_t size;
        bool chunked;
        http::status status;
        char const* body;
    };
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
        auto response = exchange(port, post(c.target, c.size, c.chunked));
        EXPECT_EQ(response.result(), c.status);
        if (c.body) {
            EXPECT_EQ(response.body(), c.body);
        }
    }
    started->reset();
}
