// Agent gateway commands. Each one that receives the gateway slot answers with the slot's
// start-up failure text when the gateway did not start (the gateway's own bodies do so themselves).

#include "commands/commands.hpp"
#include "commands/signatures.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_one_shot.hpp>
#include <vk/mcp/clients.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/upload.hpp>

namespace vk::desktop {

namespace {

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

// The page's result is relayed as it came; the binding has read it as plain JSON. A result the
// binding refused ends the waiting call at once with the refusal, instead of at its deadline.
asio::awaitable<mcp::CommandReply> mcp_complete(
    std::string request_id, TextResult<core::json> result, McpServiceSlot& slot)
{
    if (!result)
        co_return co_await mcp::mcp_refuse_result(slot, std::move(request_id), std::move(result).error());
    co_return co_await mcp::mcp_complete(slot, std::move(request_id), core::ordered_json(std::move(*result)));
}

asio::awaitable<mcp::CommandReply> mcp_request_active(std::string request_id, McpServiceSlot& slot)
{
    co_return co_await mcp::mcp_request_active(slot, std::move(request_id));
}

asio::awaitable<mcp::CommandReply> mcp_connect(std::string client, McpServiceSlot& slot, core::Runtime& runtime)
{
    co_return co_await mcp::mcp_connect(slot, runtime, std::move(client));
}

asio::awaitable<mcp::CommandReply> mcp_revoke(std::string client, McpServiceSlot& slot, core::Runtime& runtime)
{
    co_return co_await mcp::mcp_revoke(slot, runtime, std::move(client));
}

asio::awaitable<mcp::CommandReply> mcp_upload_media(std::string request_id, std::string file_path,
    std::string api_base_url, std::string token, McpServiceSlot& slot, core::Runtime& runtime)
{
    co_return co_await mcp::mcp_upload_media(
        slot, runtime, std::move(request_id), std::move(file_path), std::move(api_base_url), std::move(token));
}

// Works without the gateway: it only shows the save dialog and writes the constant document.
asio::awaitable<TextResult<std::optional<std::string>>> mcp_download_http_api_doc(
    WindowHandle window, DownloadState& downloads, core::Runtime& runtime)
{
    auto dialog = downloads.dialog();
    if (!dialog)
        co_return std::unexpected(std::string("保存 HTTP API 文档失败"));
    auto [sender, receiver] = core::make_one_shot<std::optional<std::filesystem::path>>();
    auto shared_sender = std::make_shared<core::OneShotSender<std::optional<std::filesystem::path>>>(std::move(sender));
    dialog->ask(SaveDialogRequest { std::move(window.label), "下载 HTTP API 文档",
                    std::string(mcp::http_api_document_name), SaveFileFilter { "Markdown", "*.md" } },
        [sender = std::move(shared_sender)](
            std::optional<std::filesystem::path> chosen) { sender->send(std::move(chosen)); });
    auto chosen = co_await receiver.receive();
    if (!chosen || !*chosen)
        co_return std::optional<std::string> {};
    std::filesystem::path const path = std::move(**chosen);
    std::expected<std::string, std::string> written = std::unexpected(std::string("保存 HTTP API 文档失败"));
    try {
        written = co_await runtime.run_blocking([&path] { return mcp::write_http_api_doc(path); });
    } catch (std::exception const&) {
        co_return std::unexpected(std::string("保存 HTTP API 文档失败"));
    }
    if (!written)
        co_return std::unexpected(written.error());
    co_return std::optional<std::string>(std::move(*written));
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
    table.add(bind(sig::mcp_download_http_api_doc, &mcp_download_http_api_doc));
}

} // namespace vk::desktop
