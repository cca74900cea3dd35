/*
 * Carries a tool call to the web UI and brings its outcome back. dispatch_tool_call starts
 * run_dispatch as a coroutine of its own, and that runs relay: it takes the operation slot, checks
 * link token and identity, files an entry in state.pending, pushes the request onto state.queue
 * and waits for the one-shot reply stored in the entry. The request id ties queue and map
 * together, and pendingLock guards the map. Failures come back as ordinary JSON results, which
 * read_tool_outcome can tell from finished ones.
 */
#include <vk/mcp/relay.hpp>

#include <vk/core/uuid.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <iostream>

namespace vk::mcp {

namespace {

core::ordered_json failure(std::string_view code, std::string_view message)
{
    return core::ordered_json(tool_error_result(code, message));
}

// A clock set before 1970 gives 0; cast to unsigned, -1 ms would otherwise become a time in the
// far future.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point now)
{
    auto const since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Gives nullopt when the arguments are no object, or filePath is missing or not a string, so get
// never throws on a wrong type.
std::optional<std::string> file_path_argument(core::ordered_json const& arguments)
{
    auto const found = arguments.is_object() ? arguments.find("filePath") : arguments.end();
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Removes the entry if it is still there. The entry is destroyed outside the lock; destroying an
// unsent reply ends its waiting call.
void remove_pending(GatewayState& state, std::string const& request_id)
{
    // Must stay declared before the guard: locals are destroyed in reverse order, so the lock is
    // released before the entry goes.
    std::optional<PendingRequest> removed;
    std::lock_guard lock(state.pendingLock);
    if (auto node = state.pending.extract(request_id))
        removed.emplace(std::move(node.mapped()));
}

asio::awaitable<core::ordered_json> relay(GatewayState& state, core::Secret token, std::string tool,
                                          core::ordered_json arguments)
{
    // The permit is a local of this coroutine, so it is held through the wait for the reply, not
    // just while queueing.
    auto permit = co_await state.operationSlot.acquire_for(state.timings.slot_wait);
    if (!permit)
        co_return failure(codes::desktop_busy, texts::slot_busy);
    // Token and identity are checked after the slot wait, since either may have changed during it.
    if (!check_link_token(state, token.expose()))
        co_return failure(codes::desktop_unavailable, texts::link_revoked);
    auto identity = current_identity(state);
    if (!identity)
        co_return failure(codes::desktop_unavailable, identity.error());

    auto request_uuid = core::new_uuid_v4();
    // Without a random source no request id can be made: the call is refused before it is queued.
    if (!request_uuid)
        co_return failure(codes::desktop_busy, texts::queue_full);
    McpRequest request;
    request.requestId = request_uuid->to_string();
    request.tool = std::move(tool);
    request.arguments = std::move(arguments);
    request.identity = *identity;
    // Wall-clock milliseconds for the receiver of the request: at 1,000,000 with a deadline of
    // 60,000 this is 1,060,000. The pending entry keeps its own deadline on the monotonic clock,
    // which a change of the system time does not move.
    request.deadlineAt = epoch_millis(state.wall_now())
        + static_cast<std::uint64_t>(state.timings.deadline.count());
    // A copy, because the request is moved into the queue while the id is still needed for
    // removal.
    auto const request_id = request.requestId;

    auto [reply, receiver] = core::make_one_shot<core::ordered_json>();
    {
        std::lock_guard lock(state.pendingLock);
        // Filed before the push: a consumer that took the request at once would otherwise find no
        // entry, and is_request_active would call it inactive.
        state.pending.insert_or_assign(request_id, PendingRequest { std::move(token), *identity,
                                                                    state.monotonic_now() + state.timings.deadline,
                                                                    std::move(reply), request.tool,
                                                                    file_path_argument(request.arguments) });
    }
    if (!state.queue.try_push(std::move(request))) {
        remove_pending(state, request_id);
        co_return failure(codes::desktop_busy, texts::queue_full);
    }

    // Ends with the value, or closed when the entry was dropped (identity change, revoke, discard
    // as inactive), or at the deadline.
    auto received = co_await receiver.receive(state.timings.deadline);
    // After a time-out the entry is still filed and must go; if it was already taken out, this
    // does nothing.
    remove_pending(state, request_id);
    if (!received)
        co_return failure(codes::unknown_result, texts::result_unknown);
    co_return std::move(*received);
}

// Takes everything by value because it runs detached; its shared_ptr keeps alive the state that
// relay uses by reference. An exception becomes unknown_result, since the request may already have
// been queued by then.
asio::awaitable<void> run_dispatch(std::shared_ptr<GatewayState> state, core::Secret token, std::string tool,
                                   core::ordered_json arguments, core::OneShotSender<core::ordered_json> result)
{
    core::ordered_json outcome;
    try {
        outcome = co_await relay(*state, std::move(token), std::move(tool), std::move(arguments));
    } catch (std::exception const& error) {
        std::cerr << "VellumKite MCP relay: " << error.what() << '\n';
        outcome = failure(codes::unknown_result, texts::result_unknown);
    }
    result.send(std::move(outcome));
}

} // namespace

core::json tool_error_result(std::string_view code, std::string_view message)
{
    return core::json { { "state", "failed" }, { "errorCode", code }, { "message", message } };
}

core::ordered_json to_json(McpRequest const& request)
{
    return core::ordered_json {
        { "requestId", request.requestId },
        { "tool", request.tool },
        { "arguments", request.arguments },
        { "identity", { { "userId", request.identity.userId }, { "organizationId", request.identity.organizationId } } },
        { "deadlineAt", request.deadlineAt },
    };
}

// Only the exact string "finished" in state counts as success; output is copied either way. For
// {"state":"failed","errorCode":7} the code is no string, so errorCode becomes unknown_result and
// message falls back to operation_failed.
ToolOutcomeView read_tool_outcome(core::ordered_json const& outcome)
{
    ToolOutcomeView view;
    auto const member = [&](char const* key) -> core::ordered_json const* {
        if (!outcome.is_object())
            return nullptr;
        auto const found = outcome.find(key);
        return found == outcome.end() ? nullptr : &*found;
    };
    if (auto const* output = member("output"))
        view.output = *output;
    auto const* state = member("state");
    if (state && state->is_string() && state->get_ref<std::string const&>() == "finished") {
        view.succeeded = true;
        return view;
    }
    auto const* code = member("errorCode");
    auto const* message = member("message");
    view.errorCode = code && code->is_string() ? code->get<std::string>() : std::string(codes::unknown_result);
    view.message = message && message->is_string() ? message->get<std::string>() : std::string(texts::operation_failed);
    return view;
}

asio::awaitable<core::ordered_json> dispatch_tool_call(std::shared_ptr<GatewayState> state, std::string token,
                                                       std::string tool, core::ordered_json arguments)
{
    auto [result, outcome] = core::make_one_shot<core::ordered_json>();
    // Copied out first, as state is moved from within the same co_spawn call.
    auto executor = state->executor;
    asio::co_spawn(executor,
                   run_dispatch(std::move(state), core::Secret(std::move(token)), std::move(tool),
                                std::move(arguments), std::move(result)),
                   asio::detached);
    // Waits without a limit of its own; relay bounds the slot wait and the reply wait. If this
    // coroutine is dropped, the detached one still runs on to its cleanup.
    auto received = co_await outcome.receive();
    if (!received)
        co_return failure(codes::unknown_result, texts::result_unknown);
    co_return std::move(*received);
}

// Copies the entry's data under the lock and runs the checks after releasing it. The identity must
// still equal the one the request was filed with.
bool is_request_active(GatewayState& state, std::string const& request_id)
{
    core::Secret token;
    Identity identity;
    SteadyTime deadline;
    {
        std::lock_guard lock(state.pendingLock);
        auto const found = state.pending.find(request_id);
        if (found == state.pending.end())
            return false;
        token = found->second.token;
        identity = found->second.identity;
        deadline = found->second.deadline;
    }
    // The deadline itself is already too late: with a deadline of 500, 499 passes and 500 does
    // not.
    if (!(state.monotonic_now() < deadline))
        return false;
    if (!check_link_token(state, token.expose()))
        return false;
    auto const current = current_identity(state);
    return current && *current == identity;
}

} // namespace vk::mcp
