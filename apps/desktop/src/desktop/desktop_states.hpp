#pragma once

// The desktop shell's own managed states. Their commands fill them in as they arrive; what is
// here is what the dispatcher and its tests need today.

#include "desktop/downloads.hpp"
#include "updater/update_state.hpp"

#include <vk/mcp/commands.hpp>

#include <atomic>

namespace vk::desktop {

// Set once the exit sequence has finished its checks; browser starts refuse from then on.
struct ExitState {
    std::atomic<bool> exiting { false };
};

// The agent gateway as setup left it: running, or the text shown when it could not start.
using McpServiceSlot = mcp::McpServiceSlot;

} // namespace vk::desktop
