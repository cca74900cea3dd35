// Pairing and node execution. Every line an automation command puts on a connection is measured
// before the first one is queued: the native host drops the whole relay on a line longer than it
// may hand the browser, after which every later command of the session would only time out.

#include <vk/bridge/commands.hpp>

#include <vk/core/utf8.hpp>

#include <vector>

namespace vk::bridge {

namespace {

using namespace std::chrono_literals;

std::unexpected<CommandError> command_error(std::string_view code, std::string message)
{
    return std::unexpected(CommandError { std::string(code), std::move(message) });
}

std::unexpected<core::Error> refuse(std::string_view text)
{
    return std::unexpected(core::Error { core::ErrorKind::InvalidInput, std::string(text) });
}

constexpr std::string_view not_paired = "automation extension is not paired";
constexpr std::string_view missing_asset = "upload node is missing asset data";
constexpr std::string_view bad_asset = "upload asset is too large or invalid";
constexpr std::string_view transfer_lost = "automation extension disconnected during asset transfer";
constexpr std::string_view disconnected = "automation extension disconnected";
constexpr std::string_view result_unknown = "automation command result unknown";
constexpr std::string_view node_too_large = "automation node is too large for the automation extension";

// The pieces are kept as offsets, not views: moving the Asset moves a short text's characters (the
// string's inline buffer), and views into the old place would then read a dead stack frame.
struct Asset {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> pieces; // offset, length

    [[nodiscard]] std::string_view piece(std::size_t index) const
    {
        return std::string_view(text).substr(pieces[index].first, pieces[index].second);
    }
};

// Takes an upload node's asset out of its "config"; other nodes have none.
core::Result<std::optional<Asset>> take_asset(json& node)
{
    if (!node.is_object())
        return std::optional<Asset> {};
    auto const type = node.find("type");
    if (type == node.end() || !type->is_string())
        return std::optional<Asset> {};
    if (auto const& name = type->get_ref<std::string const&>(); name != "browser.upload" && name != "browser.uploadRef")
        return std::optional<Asset> {};

    auto config = node.find("config");
    if (config == node.end() || !config->is_object())
        return refuse(missing_asset);
    auto const mcp = config->find("mcp");
    auto const format = config->find("assetsFormat");
    bool const assets_json = (mcp != config->end() && mcp->is_boolean() && mcp->get<bool>())
        || (format != config->end() && format->is_string() && *format == "json");
    char const* const key = assets_json ? "assetsJson" : "dataUrl";
    std::size_t const limit = assets_json ? limits::assets_json_asset : limits::data_url_asset;

    auto value = config->find(key);
    if (value == config->end() || !value->is_string())
        return refuse(missing_asset);
    auto const& text = value->get_ref<std::string const&>();
    if (text.size() > limit || (!assets_json && !text.starts_with("data:")))
        return refuse(bad_asset);

    Asset asset { std::move(value->get_ref<std::string&>()), {} };
    config->erase(key);
    std::string_view rest = asset.text;
    while (!rest.empty()) {
        auto piece = core::cut_utf8(rest, limits::asset_chunk);
        if (piece.empty()) // not UTF-8 at all: a JSON text never is, but never loop for ever
            piece = rest.substr(0, std::min(rest.size(), limits::asset_chunk));
        asset.pieces.emplace_back(static_cast<std::size_t>(piece.data() - asset.text.data()), piece.size());
        rest.remove_prefix(piece.size());
    }
    return std::optional<Asset>(std::move(asset));
}

// The line of each piece but its text: the message as to_text writes it with an empty "data", cut
// where the text goes. Keys are written in order, so "data" follows "commandId", whose escaped text
// cannot hold the unescaped quotation marks of `"data":""`.
struct ChunkEnvelope {
    std::string head;
    std::string tail;
};

ChunkEnvelope chunk_envelope(
    std::string const& session_id, std::string const& command_id, std::size_t index, std::size_t total)
{
    auto text = core::to_text(json { { "kind", "assetChunk" }, { "sessionId", session_id },
        { "commandId", command_id }, { "index", index }, { "total", total }, { "data", "" } });
    constexpr std::string_view empty_data = R"("data":")";
    auto const cut = text.find(R"("data":"")") + empty_data.size();
    return { text.substr(0, cut), text.substr(cut) };
}

// The "execute" line as one text: the bytes of the message object written with its keys sorted,
// without building that object on every command.
std::string execute_line(
    std::string const& session_id, std::string const& command_id, json const& node, std::string const& deadline_at)
{
    std::string line;
    line.reserve(command_id.size() + deadline_at.size() + session_id.size() + 256);
    line += R"({"commandId":")";
    core::append_json_string_body(line, command_id);
    line += R"(","deadlineAt":")";
    core::append_json_string_body(line, deadline_at);
    line += R"(","kind":"execute","node":)";
    core::append_text(line, node);
    line += R"(,"sessionId":")";
    core::append_json_string_body(line, session_id);
    line += R"("})";
    return line;
}

// Every piece's envelope, or nothing when a piece's line would not fit what the native host may hand
// the browser.
std::optional<std::vector<ChunkEnvelope>> chunk_envelopes(
    Asset const& asset, std::string const& session_id, std::string const& command_id)
{
    auto const total = asset.pieces.size();
    std::vector<ChunkEnvelope> envelopes;
    envelopes.reserve(total);
    for (std::size_t index = 0; index < total; ++index) {
        auto envelope = chunk_envelope(session_id, command_id, index, total);
        auto const length = envelope.head.size() + core::json_string_body_length(asset.piece(index))
            + envelope.tail.size();
        if (length > wire::limits::max_bridge_line)
            return std::nullopt;
        envelopes.push_back(std::move(envelope));
    }
    return envelopes;
}

// One piece's line: its text is escaped straight into place, never copied into a json value.
std::string chunk_line(ChunkEnvelope const& envelope, std::string_view piece)
{
    std::string line;
    line.reserve(envelope.head.size() + piece.size() + envelope.tail.size() + 1);
    line += envelope.head;
    core::append_json_string_body(line, piece);
    line += envelope.tail;
    return line;
}

} // namespace

asio::awaitable<CommandResult<std::string>> prepare_automation_session(
    AutomationBridge& bridge, RuntimeView& runtime, std::string session_id)
{
    auto gate = co_await runtime.operation_gate().acquire_shared();
    if (auto written = bridge.write_port_file(); !written)
        co_return command_error(
            codes::pairing_failed, "cannot prepare automation bridge discovery: " + written.error().message);
    auto nonce = bridge.prepare_pairing(std::move(session_id));
    if (!nonce)
        co_return command_error(
            codes::pairing_failed, "cannot prepare automation bridge discovery: " + nonce.error().message);
    co_return nonce->expose();
}

asio::awaitable<CommandResult<>> wait_automation_session(AutomationBridge& bridge, std::string session_id)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto const& options = bridge.options();
    for (unsigned poll = 0; poll < options.pairing_polls; ++poll) {
        if (bridge.is_paired(session_id))
            co_return CommandResult<> {};
        timer.expires_after(options.pairing_poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return command_error(codes::pairing_failed, "automation extension did not pair with this browser session");
}

asio::awaitable<core::Result<json>> execute_bridge_command(std::shared_ptr<AutomationBridge> bridge,
    std::string session_id, std::string command_id, json node, std::string deadline_at)
{
    auto sender = bridge->sender(session_id);
    if (!sender)
        co_return refuse(not_paired);
    auto asset = take_asset(node);
    if (!asset)
        co_return std::unexpected(asset.error());
    std::optional<std::vector<ChunkEnvelope>> envelopes;
    if (*asset) {
        envelopes = chunk_envelopes(**asset, session_id, command_id);
        if (!envelopes)
            co_return refuse(bad_asset);
    }
    auto execute = execute_line(session_id, command_id, node, deadline_at);
    if (execute.size() > wire::limits::max_bridge_line)
        co_return refuse(node_too_large);

    // Registered before the first line leaves, so a fast answer always finds its waiter. Whatever
    // ends this call removes the entry again, but only while it is still this call's.
    auto pending = bridge->expect_result(command_id);
    if (!pending)
        co_return std::unexpected(pending.error());

    if (*asset) {
        auto const& taken = **asset;
        for (std::size_t index = 0; index < taken.pieces.size(); ++index) {
            // Named before the co_await: g++ 12 may destroy temporaries of a co_await operand twice.
            auto sending = sender->send_text(chunk_line((*envelopes)[index], taken.piece(index)));
            auto sent = co_await std::move(sending);
            if (!sent)
                co_return refuse(transfer_lost);
        }
        asset->reset(); // the pieces have left; the asset need not wait for the result in memory
        envelopes.reset();
    }
    auto sending = sender->send_text(std::move(execute));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return refuse(disconnected);
    // The connection's own copy of the sender is enough from here on; holding ours would keep a
    // replaced connection open until the result arrives.
    sender.reset();
    auto result = co_await pending->wait(bridge->options().result_timeout);
    if (!result)
        co_return refuse(result_unknown);
    co_return std::move(*result);
}

asio::awaitable<CommandResult<json>> execute_automation_node(std::shared_ptr<AutomationBridge> bridge,
    RuntimeView& runtime, std::string session_id, std::string command_id, json node, std::string deadline_at)
{
    // Held until the result or the failure: leaving the program waits for running commands.
    auto gate = co_await runtime.operation_gate().acquire_shared();
    if (!co_await runtime.session_running(session_id))
        co_return command_error(codes::session_not_running, "browser session is not running");
    auto executing = execute_bridge_command(
        std::move(bridge), std::move(session_id), std::move(command_id), std::move(node), std::move(deadline_at));
    auto result = co_await std::move(executing);
    if (!result)
        co_return command_error(codes::command_failed, result.error().message);
    co_return std::move(*result);
}

} // namespace vk::bridge
