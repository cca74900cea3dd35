#include <vk/engine/profile_sync/devtools.hpp>

#include <vk/core/async_timeout.hpp>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace vk::engine {

namespace {

using stream_protocol = asio::local::stream_protocol;

constexpr std::string_view closed_text = "browser closed the debugging connection";

// Waits a moment for a browser that closed the connection to end, for its exit status.
asio::awaitable<std::optional<std::string>> exit_text(core::Child& child)
{
    auto executor = co_await asio::this_coro::executor;
    auto exited = co_await core::with_timeout(child.wait(executor), devtools_defaults::exit_report_wait);
    if (!exited)
        co_return std::nullopt;
    co_return "headless browser exited with " + core::exit_code_text(*exited);
}

} // namespace

struct DevToolsConnection::State {
    State(asio::any_io_executor executor, int fd)
        : socket(std::move(executor), stream_protocol(), fd)
    {
    }
    stream_protocol::socket socket;
    std::string buffer; // bytes read past the last message's end
    std::uint64_t counter = 0;
    bool closed = false;
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
DevToolsConnection::DevToolsConnection(DevToolsConnection&&) noexcept = default;
DevToolsConnection& DevToolsConnection::operator=(DevToolsConnection&&) noexcept = default;
DevToolsConnection::~DevToolsConnection() = default;

DevToolsConnection DevToolsConnection::over_socket(asio::any_io_executor executor, core::UniqueFd socket)
{
    return DevToolsConnection(std::make_unique<State>(std::move(executor), socket.release()));
}

bool DevToolsConnection::closed() const
{
    return m_state->closed;
}

asio::awaitable<MessageResult<core::json>> cdp_call(
    DevToolsConnection& connection, std::string method, core::json params)
{
    auto& state = *connection.m_state;
    auto const id = ++state.counter;
    core::json request = core::json::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    std::string text = core::to_text(request);
    text.push_back('\0');
    auto const ended = [&] {
        state.closed = true;
        return std::unexpected(method + ": " + std::string(closed_text));
    };
    if (auto [ec, n] = co_await asio::async_write(state.socket, asio::buffer(text), core::use_tuple); ec) {
        if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
            co_return ended();
        co_return std::unexpected(method + ": " + ec.message());
    }
    for (;;) {
        // The limit counts the NUL that ends a message.
        auto dynamic = asio::dynamic_buffer(state.buffer, devtools_defaults::max_message_bytes + 1);
        auto [ec, length] = co_await asio::async_read_until(state.socket, dynamic, '\0', core::use_tuple);
        if (ec == asio::error::eof || ec == asio::error::connection_reset)
            co_return ended();
        if (ec == asio::error::not_found)
            co_return std::unexpected(
                method + ": a message exceeds " + std::to_string(devtools_defaults::max_message_bytes) + " bytes");
        if (ec)
            co_return std::unexpected(method + ": " + ec.message());
        auto reply = core::parse_json(
            std::string_view(state.buffer).substr(0, length - 1), devtools_defaults::max_message_bytes);
        state.buffer.erase(0, length);
        if (!reply || !reply->is_object())
            continue;
        auto const found = reply->find("id");
        if (found == reply->end() || core::json_to_u64(*found) != id)
            continue;
        if (auto const error = reply->find("error"); error != reply->end())
            co_return std::unexpected(method + ": " + core::to_text(*error));
        auto const result = reply->find("result");
        if (result == reply->end())
            co_return core::json(nullptr);
        co_return std::move(*result);
    }
}

asio::awaitable<MessageResult<core::json>> export_cookies(DevToolsConnection& connection, core::Child& child)
{
    // Methods and parameters are named: g++ 12 mishandles temporaries in co_await operands.
    std::string get_cookies = "Storage.getCookies";
    std::string close = "Browser.close";
    core::json no_params = core::json::object();
    MessageResult<core::json> outcome;
    auto reply = co_await cdp_call(connection, get_cookies, no_params);
    if (!reply) {
        outcome = std::unexpected(reply.error());
        if (connection.closed()) {
            if (auto exited = co_await exit_text(child))
                outcome = std::unexpected(std::move(*exited));
            co_return outcome;
        }
    } else {
        auto const cookies = reply->is_object() ? reply->find("cookies") : reply->end();
        if (reply->is_object() && cookies != reply->end() && cookies->is_array())
            outcome = *cookies;
        else
            outcome = std::unexpected(std::string("Storage.getCookies returned no cookies"));
    }
    (void)co_await cdp_call(connection, close, no_params);
    co_return outcome;
}

asio::awaitable<MessageResult<>> import_cookies(
    DevToolsConnection& connection, core::Child& child, std::vector<core::json> cookies)
{
    std::string set_cookies = "Storage.setCookies";
    std::string close = "Browser.close";
    core::json batch_params = core::json::object();
    batch_params["cookies"] = core::json::array();
    for (auto const& cookie : cookies)
        batch_params["cookies"].push_back(cookie);
    auto batch = co_await cdp_call(connection, set_cookies, batch_params);
    if (!batch && connection.closed()) {
        // Nothing was imported: the browser ended before it answered.
        auto exited = co_await exit_text(child);
        co_return std::unexpected(exited ? std::move(*exited) : batch.error());
    }
    if (!batch) {
        // One invalid cookie refuses the whole batch; the others still deserve to arrive.
        for (auto const& cookie : cookies) {
            core::json one = core::json::object();
            one["cookies"] = core::json::array();
            one["cookies"].push_back(cookie);
            (void)co_await cdp_call(connection, set_cookies, one);
        }
    }
    core::json no_params = core::json::object();
    (void)co_await cdp_call(connection, close, no_params);
    co_return MessageResult<> {};
}

std::optional<core::json> cookie_to_set_param(core::json const& cookie)
{
    if (!cookie.is_object())
        return std::nullopt;
    if (auto const opaque = cookie.find("partitionKeyOpaque"); opaque != cookie.end() && *opaque == true)
        return std::nullopt;
    static constexpr std::array<char const*, 11> copied { "name", "value", "domain", "path", "secure", "httpOnly",
        "sameSite", "priority", "sourceScheme", "sourcePort", "partitionKey" };
    core::json param = core::json::object();
    for (char const* key : copied) {
        if (auto const member = cookie.find(key); member != cookie.end())
            param[key] = *member;
    }
    auto const name = param.find("name");
    auto const domain = param.find("domain");
    if (name == param.end() || !name->is_string() || domain == param.end() || !domain->is_string())
        return std::nullopt;
    auto const session = cookie.find("session");
    bool const is_session = session != cookie.end() && *session == true;
    if (auto const expires = cookie.find("expires"); !is_session && expires != cookie.end())
        param["expires"] = *expires;
    return param;
}

std::string cookie_export_file_text(core::json const& cookies)
{
    return core::to_text(core::json { { "cookies", cookies }, { "version", 1 } });
}

Result<std::vector<core::json>> read_cookie_snapshot(std::string_view bytes)
{
    auto value = core::parse_json(bytes, devtools_defaults::max_message_bytes);
    if (!value)
        return fail(ErrorKind::CookieSyncFailed, value.error().message);
    auto const cookies = value->is_object() ? value->find("cookies") : value->end();
    if (!value->is_object() || cookies == value->end() || !cookies->is_array())
        return fail(ErrorKind::CookieSyncFailed, "cookie snapshot is invalid");
    std::vector<core::json> params;
    for (auto const& cookie : *cookies) {
        if (auto param = cookie_to_set_param(cookie))
            params.push_back(std::move(*param));
    }
    return params;
}

} // namespace vk::engine
