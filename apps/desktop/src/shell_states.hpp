#pragma once

// The desktop shell's own managed states. Their commands fill them in as they arrive; what is
// here is what the dispatcher and its tests need today.

#include "update_state.hpp"

#include <vk/mcp/commands.hpp>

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
using McpServiceSlot = mcp::McpServiceSlot;

} // namespace vk::desktop
