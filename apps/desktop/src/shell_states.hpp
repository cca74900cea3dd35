#pragma once

// The desktop shell's own managed states. Their commands fill them in as they arrive; what is
// here is what the dispatcher and its tests need today.

#include "downloads.hpp"
#include "placeholders/desktop_mcp.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace vk::desktop {

// Set once the exit sequence has finished its checks; browser starts refuse from then on.
struct ExitState {
    std::atomic<bool> exiting { false };
};

// Held for a whole update download or installation; the update commands bring the lock.
struct UpdateState { };

// The agent gateway as setup left it: running, or the text shown when it could not start.
struct McpServiceSlot {
    static constexpr std::string_view start_failure_text
        = "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端";

    std::variant<std::shared_ptr<mcp::GatewayState>, std::string> gateway;

    [[nodiscard]] static McpServiceSlot failed() { return McpServiceSlot { std::string(start_failure_text) }; }
    [[nodiscard]] std::string const* failure() const { return std::get_if<std::string>(&gateway); }
};

} // namespace vk::desktop
