#include <vk/bridge/commands.hpp>

#include "recordings/recording_store.hpp"

namespace vk::bridge {

// The UI clears a session's media access when its browser stops or fails to start; the session's
// recording store goes with it, so stores of ended browsers do not pile up for the program's life.
asio::awaitable<void> clear_media_session(AutomationBridge& bridge, std::string session_id)
{
    (void)bridge.remove_media_session(session_id);
    auto& registry = bridge.recordings();
    auto guard = co_await registry.mutex.lock();
    registry.stores.erase(session_id);
}

} // namespace vk::bridge
