#pragma once

// The "/mcp" endpoint: the Model Context Protocol over plain HTTP POST. Every request carries one
// JSON-RPC 2.0 message and gets one JSON reply, or an empty 202 for a notification; there are no
// event streams and no protocol sessions, so every request is checked and handled from the top.
//
// Order of checks, each ending the request with an empty body: Host and Origin (403), bearer
// token (401), method POST (405 with "allow: POST"), "mcp-protocol-version" when present (400),
// content type "application/json" (415). Then JSON-RPC: parse error, invalid request (a batch
// included), notification (202), invalid id, and the methods "ping", "initialize", "tools/list"
// and "tools/call"; every JSON-RPC reply has HTTP status 200.

#include <vk/core/json.hpp>
#include <vk/mcp/gateway_state.hpp>
#include <vk/mcp/server.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace vk::mcp {

inline constexpr std::string_view mcp_protocol_version = "2025-06-18";
inline constexpr std::string_view mcp_previous_protocol_version = "2025-03-26";

namespace jsonrpc_codes {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
} // namespace jsonrpc_codes

// The HTTP-level checks above, which the head alone decides, run before the body is read: the
// refusal the handler would send, or nothing.
[[nodiscard]] std::optional<HttpResponse> refuse_mcp_head(GatewayState const& state, HttpRequest const& head);

[[nodiscard]] asio::awaitable<HttpResponse> handle_mcp_request(
    std::shared_ptr<GatewayState> state, HttpRequest request);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
[[nodiscard]] core::json jsonrpc_error(core::json id, int code, std::string_view message);

// The MCP tool result for a relayed call's outcome: content items, and "isError" on failure. A
// finished screenshot becomes an image item plus its metadata as text, or the invalid-screenshot
// failure when its data URL is not a base64 JPEG or PNG of fewer than 8,000,000 characters.
[[nodiscard]] core::json render_tool_result(std::string_view tool, core::ordered_json outcome);

// {"content": [text {"errorCode": "invalid_screenshot", "message": "截图格式无效"}], "isError": true}.
[[nodiscard]] core::json invalid_screenshot_result();

} // namespace vk::mcp
