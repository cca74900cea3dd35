/*
 * Holds the gateway's shared state and answers who is signed in and whether a link token is valid
 * for that identity. The configuration, the heartbeat and the pending calls have separate locks. A
 * token check first needs a fresh heartbeat and then a link that matches both the token and the
 * identity.
 */
#include <vk/core/secret.hpp>
#include <vk/mcp/gateway_state.hpp>


namespace vk::mcp {

// An empty clock function is replaced by the real clock, so callers can pass their own time source
// or none.
GatewayState::GatewayState(asio::any_io_executor executor_, std::filesystem::path config_path, Config config_,
                           RelayTimings timings_, MonotonicClock monotonic, WallClock wall)
    : executor(executor_)
    , configPath(std::move(config_path))
    , config(std::move(config_))
    , queue(request_queue_capacity)
    , timings(timings_)
    , monotonic_now(monotonic ? std::move(monotonic) : MonotonicClock([] { return std::chrono::steady_clock::now(); }))
    , wall_now(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); }))
{
}

std::uint16_t GatewayState::port() const
{
    std::shared_lock lock(configLock);
    return config.port;
}

void GatewayState::drop_all_pending()
{
    std::unordered_map<std::string, PendingRequest> dropped;
    {
        std::lock_guard lock(pendingLock);
        dropped.swap(pending);
    }
    // The reply channels close here, outside the lock.
}

std::expected<Identity, std::string> current_identity(GatewayState const& state)
{
    std::shared_lock lock(state.heartbeatLock);
    auto const& heartbeat = state.heartbeat;
    if (!heartbeat.identity)
        return std::unexpected(std::string(texts::sign_in_required));
    // The cast drops fractions of a second, and an age equal to heartbeat_freshness still counts
    // as fresh.
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.monotonic_now() - heartbeat.receivedAt);
    if (elapsed > heartbeat_freshness)
        return std::unexpected(std::string(texts::sign_in_required));
    return *heartbeat.identity;
}

bool check_link_token(GatewayState const& state, std::string_view token)
{
    if (token.empty())
        return false;
    // Returns a copy with heartbeatLock already released, so it is not held together with
    // configLock.
    auto const identity = current_identity(state);
    if (!identity)
        return false;
    std::shared_lock lock(state.configLock);
    bool found = false;
    // Every link is compared, in constant time each, so timing does not tell how close a guess was.
    for (auto const& [name, link] : state.config.links) {
        // A link with an empty stored token does not match.
        bool const same_token = !link.token.empty() && core::constant_time_equal(link.token.expose(), token);
        // Gathered with |= instead of returning at the first match, so the loop runs through all
        // links.
        found |= same_token && link.identity == *identity;
    }
    return found;
}

} // namespace vk::mcp
