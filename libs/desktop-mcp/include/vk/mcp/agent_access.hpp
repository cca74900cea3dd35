#pragma once

// The checks both agent endpoints make before they read a request: the Host names our loopback
// listener exactly, no Origin is present (browsers send one on cross-site requests, so no web page
// can reach the gateway), and the bearer token belongs to a link of the current signed-in
// identity. Refusals say nothing about which check failed beyond forbidden / unauthorized.

#include <vk/mcp/gateway_state.hpp>
#include <vk/mcp/server.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vk::mcp {

// The value of the first header of that name (names compare case-insensitively) as text: only when
// every byte is a visible ASCII character (0x20..0x7E) or a tab. Nothing when the header is missing
// or holds any other byte.
[[nodiscard]] std::optional<std::string_view> header_text(HttpRequest const& request, std::string_view name);

// The token of an "authorization" header "Bearer <token>" (the scheme word case-sensitive, one
// space, the rest untrimmed); the empty text, which no link matches, in every other case.
[[nodiscard]] std::string bearer_token(HttpRequest const& request);

enum class AccessRefusal : std::uint8_t {
    Forbidden, // the Host is not "127.0.0.1:<bound port>", or an Origin is present
    Unauthorized, // the token belongs to no link of the current, fresh identity
};

// Runs the three checks in order (Host, Origin, token) and answers the accepted token, which the
// relay checks again once the operation slot is granted. Reads the port under the configuration
// lock only for the read.
[[nodiscard]] std::expected<std::string, AccessRefusal> check_agent_access(
    GatewayState const& state, HttpRequest const& request);

} // namespace vk::mcp
