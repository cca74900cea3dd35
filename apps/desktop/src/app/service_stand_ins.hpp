#pragma once

// The least forms of the automation bridge's and the agent gateway's starts, which their libraries
// replace: each binds its loopback listener and writes its file exactly as the real one does, so
// the native host and agent clients find them, but serves nothing yet.

#include "placeholders/automation_bridge.hpp"
#include "placeholders/desktop_mcp.hpp"

#include <vk/core/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace vk::desktop {

// Binds 127.0.0.1:0, writes {"port": N} to "vellumkite-automation-bridge.json" in the per-user
// private folder (atomically, 0600) and accepts connections only to close them.
[[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<bridge::AutomationBridge>>> start_automation_bridge();

// Reads "mcp-connections.json" ({"port", "links"}; missing: port 0 and no links), binds 127.0.0.1 at
// that port, writes the bound port back atomically and answers every request with 503.
[[nodiscard]] boost::asio::awaitable<core::Result<std::shared_ptr<mcp::GatewayState>>>
start_gateway_server(std::filesystem::path connections_file);

} // namespace vk::desktop
