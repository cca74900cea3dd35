// Agent gateway commands. Each one that receives the gateway slot answers with the slot's
// start-up failure text when the gateway did not start (the gateway's own bodies do so themselves).

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

template<typename T>
using Outcome = std::expected<T, std::string>;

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

asio::awaitable<mcp::CommandReply> mcp_status(McpServiceSlot& slot) { co_return co_await mcp::mcp_status(slot); }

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

asio::awaitable<Outcome<core::json>> mcp_connect(std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_connect"));
}

asio::awaitable<Outcome<void>> mcp_revoke(std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_revoke"));
}

asio::awaitable<Outcome<core::json>> mcp_upload_media(std::string, std::string, std::string, std::string,
                                                      McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_upload_media"));
}

// Saves a file of its own, so it does not need the gateway running.
asio::awaitable<Outcome<std::optional<std::string>>> mcp_download_http_api_doc(WindowHandle)
{
    co_return std::unexpected(not_available("mcp_download_http_api_doc"));
}

} // namespace

void register_mcp_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(task_command("mcp_heartbeat", &mcp_heartbeat, sig::mcp_heartbeat()));
    table.add(task_command("mcp_status", &mcp_status, sig::mcp_status()));
    table.add(task_command("mcp_next_request", &mcp_next_request, sig::mcp_next_request()));
    table.add(task_command("mcp_complete", &mcp_complete, sig::mcp_complete()));
    table.add(task_command("mcp_request_active", &mcp_request_active, sig::mcp_request_active()));
    table.add(task_command("mcp_connect", &mcp_connect, sig::mcp_connect()));
    table.add(task_command("mcp_revoke", &mcp_revoke, sig::mcp_revoke()));
    table.add(task_command("mcp_upload_media", &mcp_upload_media, sig::mcp_upload_media()));
    table.add(task_command("mcp_download_http_api_doc", &mcp_download_http_api_doc, sig::mcp_download_http_api_doc()));
}

} // namespace vk::desktop
