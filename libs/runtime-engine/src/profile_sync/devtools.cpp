#include <vk/engine/profile_sync/devtools.hpp>

#include <vk/core/close_on_exec.hpp>
#include <vk/core/files.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>

namespace vk::engine {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view browser_path_prefix = "/devtools/browser/";
constexpr std::string_view url_prefix = "ws://127.0.0.1:";
constexpr std::size_t max_port_file_bytes = 64 * 1024;

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The next line of `text`, without its "\n" and one "\r" before it; none when no line end follows.
std::optional<std::string_view> take_line(std::string_view& text, bool last)
{
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
        if (!last)
            return std::nullopt;
        text = {};
    } else {
        text.remove_prefix(end + 1);
    }
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

bool is_request_target(std::string_view path)
{
    // It goes into the handshake's request line as is.
    for (char const c : path) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

std::string error_text(boost::system::error_code const& ec)
{
    return ec.message();
}

} // namespace

std::optional<std::string> devtools_url_from_port_file(std::string_view text)
{
    auto const port_line = take_line(text, false);
    if (!port_line)
        return std::nullopt;
    auto const path_line = take_line(text, true);
    if (!path_line)
        return std::nullopt;
    auto const port = parse_port(*port_line);
    if (!port || !path_line->starts_with(browser_path_prefix) || !is_request_target(*path_line))
        return std::nullopt;
    return std::string(url_prefix) + std::to_string(*port) + std::string(*path_line);
}

asio::awaitable<MessageResult<std::string>> wait_devtools_websocket(std::filesystem::path port_file, core::Child& child)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (auto text = core::read_file(port_file, max_port_file_bytes)) {
            if (auto url = devtools_url_from_port_file(*text))
                co_return std::move(*url);
        }
        auto exited = child.try_wait();
        if (exited && *exited)
            co_return std::unexpected("headless browser exited with " + core::exit_code_text(**exited));
        timer.expires_after(devtools_defaults::port_file_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

struct DevToolsConnection::State {
    explicit State(asio::any_io_executor executor)
        : socket(std::move(executor))
    {
    }
    websocket::stream<beast::tcp_stream> socket;
    beast::flat_buffer buffer;
    std::uint64_t counter = 0;
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
DevToolsConnection::DevToolsConnection(DevToolsConnection&&) noexcept = default;
DevToolsConnection& DevToolsConnection::operator=(DevToolsConnection&&) noexcept = default;
DevToolsConnection::~DevToolsConnection() = default;

asio::awaitable<MessageResult<DevToolsConnection>> DevToolsConnection::open(std::string url)
{
    auto refuse
        = [](std::string_view detail) { return std::unexpected("debugging connection: " + std::string(detail)); };
    if (!url.starts_with(url_prefix))
        co_return refuse("not a loopback DevTools address");
    std::string_view rest = std::string_view(url).substr(url_prefix.size());
    auto const slash = rest.find('/');
    auto const port = parse_port(rest.substr(0, slash));
    if (slash == std::string_view::npos || !port)
        co_return refuse("not a loopback DevTools address");
    std::string const host = "127.0.0.1:" + std::to_string(*port);
    std::string const target(rest.substr(slash));

    auto state = std::make_unique<State>(co_await asio::this_coro::executor);
    auto& lowest = beast::get_lowest_layer(state->socket);
    lowest.expires_after(devtools_defaults::connect_timeout);
    tcp::endpoint const endpoint(asio::ip::make_address_v4("127.0.0.1"), *port);
    // Asio would open the socket itself, without close-on-exec.
    if (auto opened = core::open_close_on_exec(lowest.socket(), endpoint.protocol()); !opened)
        co_return refuse(opened.error().message);
    if (auto [ec] = co_await lowest.async_connect(endpoint, core::use_tuple); ec)
        co_return refuse(error_text(ec));
    lowest.expires_never();
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = devtools_defaults::connect_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    state->socket.set_option(timeouts);
    state->socket.read_message_max(devtools_defaults::max_message_bytes);
    // Beast sends no Origin header unless told to; the browser would refuse a foreign one.
    if (auto [ec] = co_await state->socket.async_handshake(host, target, core::use_tuple); ec)
        co_return refuse(error_text(ec));
    co_return DevToolsConnection(std::move(state));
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
    std::string const text = core::to_text(request);
    state.socket.text(true);
    if (auto [ec, n] = co_await state.socket.async_write(asio::buffer(text), core::use_tuple); ec)
        co_return std::unexpected(method + ": " + error_text(ec));
    for (;;) {
        state.buffer.clear();
        auto [ec, n] = co_await state.socket.async_read(state.buffer, core::use_tuple);
        if (ec == websocket::error::closed || ec == asio::error::eof)
            co_return std::unexpected(method + ": browser closed the debugging connection");
        if (ec)
            co_return std::unexpected(method + ": " + error_text(ec));
        if (!state.socket.got_text())
            continue;
        auto const data = state.buffer.cdata();
        std::string_view const message(static_cast<char const*>(data.data()), data.size());
        auto reply = core::parse_json(message, devtools_defaults::max_message_bytes);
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

asio::awaitable<MessageResult<core::json>> export_cookies(std::filesystem::path port_file, core::Child& child)
{
    auto url = co_await wait_devtools_websocket(std::move(port_file), child);
    if (!url)
        co_return std::unexpected(url.error());
    auto connection = co_await DevToolsConnection::open(std::move(*url));
    if (!connection)
        co_return std::unexpected(connection.error());
    // Methods and parameters are named: g++ 12 mishandles temporaries in co_await operands.
    std::string get_cookies = "Storage.getCookies";
    std::string close = "Browser.close";
    core::json no_params = core::json::object();
    MessageResult<core::json> outcome;
    auto reply = co_await cdp_call(*connection, get_cookies, no_params);
    if (!reply) {
        outcome = std::unexpected(reply.error());
    } else {
        auto const cookies = reply->is_object() ? reply->find("cookies") : reply->end();
        if (reply->is_object() && cookies != reply->end() && cookies->is_array())
            outcome = *cookies;
        else
            outcome = std::unexpected(std::string("Storage.getCookies returned no cookies"));
    }
    (void)co_await cdp_call(*connection, close, no_params);
    co_return outcome;
}

asio::awaitable<MessageResult<>> import_cookies(
    std::filesystem::path port_file, core::Child& child, std::vector<core::json> cookies)
{
    auto url = co_await wait_devtools_websocket(std::move(port_file), child);
    if (!url)
        co_return std::unexpected(url.error());
    auto connection = co_await DevToolsConnection::open(std::move(*url));
    if (!connection)
        co_return std::unexpected(connection.error());
    std::string set_cookies = "Storage.setCookies";
    std::string close = "Browser.close";
    core::json batch_params = core::json::object();
    batch_params["cookies"] = core::json::array();
    for (auto const& cookie : cookies)
        batch_params["cookies"].push_back(cookie);
    auto batch = co_await cdp_call(*connection, set_cookies, batch_params);
    if (!batch) {
        // One invalid cookie refuses the whole batch; the others still deserve to arrive.
        for (auto const& cookie : cookies) {
            core::json one = core::json::object();
            one["cookies"] = core::json::array();
            one["cookies"].push_back(cookie);
            (void)co_await cdp_call(*connection, set_cookies, one);
        }
    }
    core::json no_params = core::json::object();
    (void)co_await cdp_call(*connection, close, no_params);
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
