// Agent gateway commands. Each one that receives the gateway slot answers with the slot's
// start-up failure text when the gateway did not start.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

template<typename T>
using Outcome = std::expected<T, std::string>;

std::string unavailable(McpServiceSlot const& slot, std::string_view command)
{
    if (auto const* failure = slot.failure())
        return *failure;
    return not_available(command);
}

asio::awaitable<Outcome<void>> mcp_heartbeat(std::optional<mcp::Identity>, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_heartbeat"));
}

asio::awaitable<Outcome<core::ordered_json>> mcp_status(McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_status"));
}

asio::awaitable<Outcome<std::optional<core::ordered_json>>> mcp_next_request(McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_next_request"));
}

asio::awaitable<Outcome<void>> mcp_complete(std::string, core::json, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_complete"));
}

asio::awaitable<Outcome<bool>> mcp_request_active(std::string, McpServiceSlot& slot)
{
    co_return std::unexpected(unavailable(slot, "mcp_request_active"));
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
