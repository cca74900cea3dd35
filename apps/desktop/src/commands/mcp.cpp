// Agent gateway commands. Each one that receives the gateway slot answers with the slot's
// start-up failure text when the gateway did not start (the gateway's own bodies do so themselves).

#include "commands/commands.hpp"
#include "commands/signatures.hpp"
#include "dispatch/text_result.hpp"

namespace vk::desktop {

namespace {

// The gateway's start-up failure comes first: a body not built yet cannot do better than that.
std::string unavailable(McpServiceSlot const& slot, std::string_view command)
{
    if (auto const* failure = std::get_if<std::string>(&slot))
        return *failure;
    return not_available(command);
}

asio::awaitable<mcp::CommandReply> mcp_heartbeat(std::optional<mcp::Identity> identity, McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_heartbeat(slot, std::move(identity));
}

asio::awaitable<mcp::CommandReply> mcp_status(McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_status(slot);
}

asio::awaitable<mcp::CommandReply> mcp_next_request(McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_next_request(slot);
}

// The page's result is relayed as it came; the binding has read it as plain JSON.
asio::awaitable<mcp::CommandReply> mcp_complete(std::string request_id, core::json result, McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_complete(slot, std::move(request_id), core::ordered_json(std::move(result)));
}

asio::awaitable<mcp::CommandReply> mcp_request_active(std::string request_id, McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_request_active(slot, std::move(request_id));
}

asio::awaitable<TextResult<core::json>> mcp_connect(std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, signatures::mcp_connect.name));
}

asio::awaitable<TextResult<void>> mcp_revoke(std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, signatures::mcp_revoke.name));
}

asio::awaitable<TextResult<core::json>> mcp_upload_media(
    std::string, std::string, std::string, std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, signatures::mcp_upload_media.name));
}

} // namespace

void register_mcp_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(bind(sig::mcp_heartbeat, &mcp_heartbeat));
    table.add(bind(sig::mcp_status, &mcp_status));
    table.add(bind(sig::mcp_next_request, &mcp_next_request));
    table.add(bind(sig::mcp_complete, &mcp_complete));
    table.add(bind(sig::mcp_request_active, &mcp_request_active));
    table.add(bind(sig::mcp_connect, &mcp_connect));
    table.add(bind(sig::mcp_revoke, &mcp_revoke));
    table.add(bind(sig::mcp_upload_media, &mcp_upload_media));
    // Saves a file of its own, so it does not need the gateway running.
    table.add(not_built(sig::mcp_download_http_api_doc));
}

} // namespace vk::desktop
