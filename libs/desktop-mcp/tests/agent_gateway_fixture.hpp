#pragma once

// A running agent gateway with the real routes for endpoint tests: alice signed in with one link,
// and a link of bob's that the current identity does not own; plus a raw HTTP exchange.

#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/server.hpp>

#include "mcp_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

namespace vk::mcp::test {

namespace http = boost::beast::http;

inline std::string const valid_token = "tok-alice";
inline std::string const other_identity_token = "tok-bob";

// A running gateway with the real agent routes: alice signed in with one link, and a link of bob's
// that the current identity does not own.
struct Gateway {
    TempFolder folder;
    ManualClock clock;
    Backend backend;
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;
    std::uint16_t port = 0;

    explicit Gateway(RelayTimings timings = {})
    {
        Config config;
        config.links["codex"] = Link { core::Secret(valid_token), alice, std::nullopt };
        config.links["claude"] = Link { core::Secret(other_identity_token), bob, std::nullopt };
        auto const path = folder.path() / "mcp-connections.json";
        EXPECT_TRUE(write_connection_file(config, path));
        GatewayOptions options;
        options.timings = timings;
        options.monotonic_now = clock.function();
        options.handlers = agent_route_handlers();
        auto started = start_gateway_server(backend.executor(), path, options);
        EXPECT_TRUE(started) << started.error().message;
        state = *started;
        slot = state;
        port = state->port();
        expect_value(backend.run(mcp_heartbeat(slot, alice)));
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Sends the bytes as they are (header names, order and repeats under the test's control) and
// reads one response; a server that never answers fails the test through the receive time-out.
inline HttpResponse raw_exchange(std::uint16_t port, std::string const& bytes)
{
    asio::io_context context;
    asio::ip::tcp::socket socket { context };
    socket.connect({ asio::ip::address_v4::loopback(), port });
    timeval limit { 30, 0 };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(bytes));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
}

} // namespace vk::mcp::test
