/*
 * Turns the start result of the gateway into a service slot and runs the coroutine commands that
 * work on that slot. Commands first unwrap the slot through gateway(), so a failed start comes
 * back as the command's error text. A call travels from the queue through mcp_next_request to the
 * caller, and its answer returns through deliver(), which takes the entry out of the pending map
 * and sends on its reply. The heartbeat decides which identity those pending calls belong to, and
 * a change of identity empties the map.
 */
#include <vk/mcp/commands.hpp>
#include <vk/mcp/relay.hpp>


namespace vk::mcp {

namespace {

// The running gateway, or the slot's failure text.
std::expected<GatewayState*, std::string> gateway(McpServiceSlot const& slot)
{
    // The result is a raw pointer into the slot's shared_ptr, so the slot must stay alive and
    // unchanged for as long as a coroutine uses it, including across suspensions.
    if (auto const* failure = std::get_if<std::string>(&slot))
        return std::unexpected(*failure);
    auto const& state = std::get<std::shared_ptr<GatewayState>>(slot);
    if (!state)
        return std::unexpected(std::string(texts::start_failed));
    return state.get();
}

// Ends an active request with `outcome`; results for unknown, expired, revoked or foreign requests
// are dropped, and their entries (if any) left in place.
void deliver(GatewayState& state, std::string const& requestId, core::ordered_json outcome)
{
    // The request can still vanish between this check and the lock below, which is why the extract
    // result is tested as well.
    if (!is_request_active(state, requestId))
        return;
    std::optional<PendingRequest> completed;
    {
        std::lock_guard lock(state.pendingLock);
        // Extracting under the lock hands the entry to one caller only. A second completion of the
        // same id finds no node and sends nothing, and the send itself happens after the lock is
        // released.
        if (auto node = state.pending.extract(requestId))
            completed.emplace(std::move(node.mapped()));
    }
    if (completed)
        completed->reply.send(std::move(outcome));
}

} // namespace

McpServiceSlot make_service_slot(core::Result<std::shared_ptr<GatewayState>> started)
{
    if (!started) {
        auto const text
            = started.error().kind == core::ErrorKind::InUse ? texts::start_failed_port_held : texts::start_failed;
        return std::string(text) + std::string(texts::start_failed_cause) + started.error().message
            + std::string(texts::start_failed_cause_end);
    }
    // A successful result that holds a null pointer is turned into failure text too, so the slot
    // made here does not carry a null gateway.
    if (!*started)
        return std::string(texts::start_failed);
    return std::move(*started);
}

asio::awaitable<CommandReply> mcp_heartbeat(McpServiceSlot const& slot, std::optional<Identity> identity)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    auto& gateway_state = **state;

    // Declared before the lock so the dropped replies close after it is released.
    std::unordered_map<std::string, PendingRequest> dropped;
    std::unique_lock heartbeat_lock(gateway_state.heartbeatLock);
    auto& stored = gateway_state.heartbeat.identity;
    // Freshness plays no part: a stale identity that comes back unchanged keeps its calls.
    bool const changed = stored.has_value() != identity.has_value() || (stored && *stored != *identity);
    // The old calls are taken out before the new identity is stored, both under heartbeatLock, so
    // a reader of the heartbeat cannot see the new identity while the old calls are still pending.
    // Lock order here is heartbeatLock, then pendingLock.
    if (changed) {
        std::lock_guard pending_lock(gateway_state.pendingLock);
        dropped.swap(gateway_state.pending);
    }
    if (identity)
        gateway_state.heartbeat = HeartbeatState { std::move(identity), gateway_state.monotonic_now() };
    else
        gateway_state.heartbeat = HeartbeatState {};
    co_return core::ordered_json(nullptr);
}

asio::awaitable<CommandReply> mcp_status(McpServiceSlot const& slot)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    auto& gateway_state = **state;
    // A copy taken before configLock is acquired, so the two locks are not held together. Without
    // a fresh identity, ready is false and each client is listed as inactive.
    auto const identity = current_identity(gateway_state);

    core::json clients = core::json::array();
    {
        std::shared_lock lock(gateway_state.configLock);
        for (auto const& [name, link] : gateway_state.config.links)
            clients.push_back(core::json { { "name", name }, { "active", identity && link.identity == *identity } });
    }
    co_return core::ordered_json(core::json { { "ready", identity.has_value() }, { "clients", std::move(clients) } });
}

asio::awaitable<CommandReply> mcp_next_request(McpServiceSlot const& slot)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    auto& gateway_state = **state;

    // Held until the coroutine returns, so concurrent pulls take turns on the queue.
    auto receiver = co_await gateway_state.queueReceiver.lock();
    for (;;) {
        // The wait starts afresh on each round, so skipping inactive requests can make one pull
        // last longer than pull_wait. Null tells the client that nothing arrived in time.
        auto received = co_await gateway_state.queue.pop(gateway_state.timings.pull_wait);
        if (!received)
            co_return core::ordered_json(nullptr);
        auto const& request = *received;
        if (is_request_active(gateway_state, request.requestId))
            co_return to_json(request);
        // A call that is no longer wanted: end it now rather than at its deadline.
        std::optional<PendingRequest> removed;
        std::lock_guard lock(gateway_state.pendingLock);
        if (auto node = gateway_state.pending.extract(request.requestId))
            removed.emplace(std::move(node.mapped()));
    }
}

asio::awaitable<CommandReply> mcp_complete(McpServiceSlot const& slot, std::string requestId, core::ordered_json result)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    // The command answers null whether or not deliver() found the request, so a late result is not
    // an error for its sender.
    deliver(**state, requestId, std::move(result));
    co_return core::ordered_json(nullptr);
}

asio::awaitable<CommandReply> mcp_refuse_result(McpServiceSlot const& slot, std::string requestId, std::string reason)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    // The reason goes two ways: to the waiting caller as a tool error, and back to the client as
    // this command's own error. It is moved only after the first use.
    deliver(**state, requestId, core::ordered_json(tool_error_result(codes::unknown_result, reason)));
    co_return std::unexpected(std::move(reason));
}

asio::awaitable<CommandReply> mcp_request_active(McpServiceSlot const& slot, std::string requestId)
{
    auto state = gateway(slot);
    if (!state)
        co_return std::unexpected(state.error());
    co_return core::ordered_json(is_request_active(**state, requestId));
}

} // namespace vk::mcp
