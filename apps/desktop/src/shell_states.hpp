#pragma once

// The desktop shell's own managed states. Their commands fill them in as they arrive; what is
// here is what the dispatcher and its tests need today.

#include "placeholders/desktop_mcp.hpp"
#include "update_state.hpp"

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

// Save-as destinations the page reserved, by token.
class DownloadState {
public:
    // Forgets a reservation; an unknown token is no error.
    void forget_download(std::string_view token)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_reserved.find(token); it != m_reserved.end())
            m_reserved.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::filesystem::path, std::less<>> m_reserved;
};

// The agent gateway as setup left it: running, or the text shown when it could not start.
struct McpServiceSlot {
    static constexpr std::string_view start_failure_text
        = "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端";

    std::variant<std::shared_ptr<mcp::GatewayState>, std::string> gateway;

    [[nodiscard]] static McpServiceSlot failed() { return McpServiceSlot { std::string(start_failure_text) }; }
    [[nodiscard]] std::string const* failure() const { return std::get_if<std::string>(&gateway); }
};

} // namespace vk::desktop
