#pragma once

// The handlers the gateway serves agents with: "/mcp" and the HTTP JSON API.

#include <vk/mcp/server.hpp>

#include <memory>

namespace vk::mcp {

[[nodiscard]] std::shared_ptr<RouteHandlers> agent_route_handlers();

} // namespace vk::mcp
