#pragma once

// The agent gateway's loopback HTTP server: start, routes and limits.

#include <vk/core/result.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::mcp {

namespace beast = boost::beast;

using HttpRequest = beast::http::request<beast::http::string_body>;
using HttpResponse = beast::http::response<beast::http::string_body>;

// The two routes' handlers. The server has already applied the body limit, refused a head with
// more than one Host or Authorization field and answered every other path; a handler decides
// everything else (method, headers, access checks).
class RouteHandlers {
public:
    virtual ~RouteHandlers() = default;
    // Run on a request's head alone, as soon as it is read: before "100 Continue" and before any
    // body byte, so a request that will be refused never holds its connection for the body's
    // deadline. A refusal is sent and the connection closed; nothing lets the server read the body
    // and call the route's handler, which may check the whole request again. `path` as for
    // handle_api. Trailer fields never reach these checks nor the handlers.
    [[nodiscard]] virtual std::optional<HttpResponse> refuse_mcp_head(
        GatewayState const& state, HttpRequest const& head) const;
    [[nodiscard]] virtual std::optional<HttpResponse> refuse_api_head(
        GatewayState const& state, HttpRequest const& head, std::string_view path) const;
    // "/mcp", every method.
    [[nodiscard]] virtual asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState> state,
                                                                   HttpRequest request) = 0;
    // "/api/v1/{*path}", every method; `path` is the part below "/api/v1/" as sent (not decoded,
    // without the query).
    [[nodiscard]] virtual asio::awaitable<HttpResponse> handle_api(std::shared_ptr<GatewayState> state,
                                                                   HttpRequest request, std::string path) = 0;
};

// Handlers for a build without the endpoints: both routes answer 503 with an empty body.
[[nodiscard]] std::shared_ptr<RouteHandlers> unavailable_route_handlers();

struct ServerLimits {
    std::size_t body_bytes = 524'288; // both routes; a longer body is answered 413
    // A longer head is answered 431, as is a chunk line or trailer section a little longer still.
    std::size_t header_bytes = 16 * 1024;
    std::chrono::milliseconds header_read { 10'000 }; // first request of a connection
    std::chrono::milliseconds body_read { 30'000 };
    std::chrono::milliseconds keep_alive_idle { 30'000 }; // between requests, header included
    std::chrono::milliseconds write { 30'000 };
    // At the cap the connection idle longest is closed to make room; only when every connection is
    // in the middle of a request is a newcomer closed at once.
    std::size_t max_connections = 64;
};

struct GatewayOptions {
    RelayTimings timings;
    ServerLimits limits;
    MonotonicClock monotonic_now; // empty: std::chrono::steady_clock
    WallClock wall_now;           // empty: std::chrono::system_clock
    std::shared_ptr<RouteHandlers> handlers; // empty: unavailable_route_handlers()
};

// Reads the connection file, binds 127.0.0.1 on its port (0 lets the system choose; no other port
// is tried), writes the file back with the bound port, builds the shared state and starts serving
// on `executor`. Blocking; returns once the listener is bound. A taken port, an unreadable or
// invalid file and a failed write are errors; then nothing is left listening and the file keeps
// its old content.
[[nodiscard]] core::Result<std::shared_ptr<GatewayState>> start_gateway_server(asio::any_io_executor executor,
                                                                               std::filesystem::path config_path,
                                                                               GatewayOptions options = {});

} // namespace vk::mcp
