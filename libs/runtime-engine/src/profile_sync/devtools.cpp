/*
 * Carries cookies out of and into a running browser by exchanging NUL-terminated JSON messages
 * over a local stream socket. Both transfers go through cdp_call, which writes one request and
 * then pulls messages from the reader until the reply with its id turns up, so calls on a
 * connection must follow one another and not overlap. The connection's state holds the socket, the
 * unread bytes, the id counter and the flags that tell how it ended; once it is closed, further
 * calls fail without touching the socket. Each transfer finishes by asking the browser to close,
 * so a connection serves one transfer. The JSON helpers at the end need no connection: they write
 * the snapshot text and turn its cookies back into parameters for the import.
 */
#include <vk/engine/profile_sync/devtools.hpp>

#include <vk/core/async_timeout.hpp>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace vk::engine {

namespace {

using stream_protocol = asio::local::stream_protocol;

constexpr std::string_view closed_text = "browser closed the debugging connection";
constexpr std::string_view ended_text = "the debugging connection has ended";
constexpr std::string_view every_cookie_refused_text = "Storage.setCookies: the browser refused every cookie";
// Bytes taken from the socket at a time.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

// Waits a moment for a browser that closed the connection to end, for its exit status.
asio::awaitable<std::optional<core::ExitStatus>> browser_exit(core::Child& child)
{
    auto executor = co_await asio::this_coro::executor;
    auto exited = co_await core::with_timeout(child.wait(executor), devtools_defaults::exit_report_wait);
    if (!exited)
        co_return std::nullopt;
    co_return *exited;
}

std::string exit_text(core::ExitStatus status)
{
    return "headless browser exited with " + core::exit_code_text(status);
}

// The failure of a transfer whose connection ended: the browser's exit status when it was the
// browser that ended it and its status comes in time, else the failed call's text.
asio::awaitable<std::string> end_text(DevToolsConnection const& connection, core::Child& child, std::string error)
{
    // After a failure on this side the browser may still be running, so waiting for its exit would
    // only delay the error.
    if (connection.closed_by_browser()) {
        auto exited = co_await browser_exit(child);
        if (exited)
            co_return exit_text(*exited);
    }
    co_return error;
}

} // namespace

MessageResult<std::optional<std::string>> DevToolsMessageReader::next()
{
    // The search resumes where the last one stopped, so a long message arriving in many chunks is
    // not scanned again from its start. Without a terminator the whole buffer counts as the
    // length, which refuses an endless message as soon as it passes the limit.
    auto const end = m_buffer.find('\0', m_searched);
    auto const length = end == std::string::npos ? m_buffer.size() : end;
    if (length > m_max_message_bytes)
        return std::unexpected("a message exceeds " + std::to_string(m_max_message_bytes) + " bytes");
    if (end == std::string::npos) {
        m_searched = m_buffer.size();
        // An empty optional asks the caller for more bytes. It differs from an empty message,
        // which a lone NUL produces.
        return std::optional<std::string> {};
    }
    // With "ab\0cd" buffered, end is 2: "ab" is returned, three bytes are erased and "cd" stays.
    // The search position must return to 0, since the remainder may already hold a complete
    // message.
    std::optional<std::string> message(std::in_place, m_buffer, 0, end);
    m_buffer.erase(0, end + 1);
    m_searched = 0;
    return message;
}

// Lives on the heap, so the reference cdp_call keeps across its suspensions stays valid if the
// connection object is moved meanwhile.
struct DevToolsConnection::State {
    State(asio::any_io_executor executor, int fd, std::size_t max_message_bytes)
        : socket(std::move(executor), stream_protocol(), fd)
        , messages(max_message_bytes)
    {
    }
    stream_protocol::socket socket;
    DevToolsMessageReader messages;
    // Left uninitialised; only the bytes a read reports as received are used.
    std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(read_chunk_bytes);
    std::uint64_t counter = 0;
    bool closed = false;
    // Set only together with closed. It stays false when this side gave up, and callers then do
    // not wait for an exit status.
    bool closed_by_browser = false;
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
// The special members are defined here, where State is complete, because unique_ptr needs that to
// delete it. A moved-from connection has no state and must not be queried or called.
DevToolsConnection::DevToolsConnection(DevToolsConnection&&) noexcept = default;
DevToolsConnection& DevToolsConnection::operator=(DevToolsConnection&&) noexcept = default;
DevToolsConnection::~DevToolsConnection() = default;

DevToolsConnection DevToolsConnection::over_socket(
    asio::any_io_executor executor, core::UniqueFd socket, std::size_t max_message_bytes)
{
    // The descriptor's ownership passes to the socket in State, which closes it on destruction.
    return DevToolsConnection(std::make_unique<State>(std::move(executor), socket.release(), max_message_bytes));
}

bool DevToolsConnection::closed() const
{
    return m_state->closed;
}

bool DevToolsConnection::closed_by_browser() const
{
    return m_state->closed_by_browser;
}

// A failure has two kinds, told apart by closed(): still open means the browser answered with an
// error and the connection can be used again; closed means no further call can succeed. Method and
// params are taken by value so that the coroutine owns them while suspended.
asio::awaitable<MessageResult<core::json>> cdp_call(
    DevToolsConnection& connection, std::string method, core::json params)
{
    auto& state = *connection.m_state;
    if (state.closed)
        co_return std::unexpected(method + ": " + std::string(ended_text));
    // The first id is 1 and none repeats on a connection, so a leftover reply to an earlier call
    // cannot match.
    auto const id = ++state.counter;
    core::json request = core::json::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    std::string text = core::to_text(request);
    text.push_back('\0');
    // A connection that failed once is ended: after a write or read failed, or a message was too
    // long, nothing tells where the next reply begins.
    auto const ended_by_browser = [&] {
        state.closed = true;
        state.closed_by_browser = true;
        return std::unexpected(method + ": " + std::string(closed_text));
    };
    auto const end = [&](std::string const& error) {
        state.closed = true;
        boost::system::error_code ignored;
        // The overload taking an error code does not throw, so a failing close cannot replace the
        // error being reported.
        state.socket.close(ignored);
        return std::unexpected(method + ": " + error);
    };
    auto const peer_gone = [](boost::system::error_code const& ec) {
        // A vanished peer shows as end of file on a read, and as a broken pipe or a reset when
        // data was still under way.
        return ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
    };
    if (auto [ec, n] = co_await asio::async_write(state.socket, asio::buffer(text), core::use_tuple); ec) {
        if (peer_gone(ec))
            co_return ended_by_browser();
        co_return end(ec.message());
    }
    for (;;) {
        // Buffered messages are used up before the socket is read again: one read can bring
        // several, and waiting for more while the reply already sits in the buffer could block
        // forever.
        auto message = state.messages.next();
        if (!message)
            co_return end(message.error());
        if (!*message) {
            auto [ec, n] = co_await state.socket.async_read_some(
                asio::buffer(state.chunk.get(), read_chunk_bytes), core::use_tuple);
            if (peer_gone(ec))
                co_return ended_by_browser();
            if (ec)
                co_return end(ec.message());
            state.messages.append({ state.chunk.get(), n });
            continue;
        }
        auto reply = core::parse_json(**message, devtools_defaults::max_message_bytes);
        if (!reply || !reply->is_object())
            continue;
        // Events carry no id and are skipped, as is a reply with another number: call 2 passes
        // over a message with id 1.
        auto const found = reply->find("id");
        if (found == reply->end() || core::json_to_u64(*found) != id)
            continue;
        // The connection stays open here, which lets import_cookies retry after a refused batch.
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
        if (connection.closed()) {
            std::string const error = reply.error();
            auto text = co_await end_text(connection, child, error);
            co_return std::unexpected(std::move(text));
        }
        outcome = std::unexpected(reply.error());
    } else {
        // An empty array is a successful export; only a missing or non-array member counts as
        // failure.
        auto const cookies = reply->is_object() ? reply->find("cookies") : reply->end();
        if (reply->is_object() && cookies != reply->end() && cookies->is_array())
            outcome = *cookies;
        else
            outcome = std::unexpected(std::string("Storage.getCookies returned no cookies"));
    }
    (void)co_await cdp_call(connection, close, no_params);
    // The answer to Browser.close is dropped: the outcome was settled before it, so a connection
    // that ends during the close does not spoil the export.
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
    auto outcome = co_await cdp_call(connection, set_cookies, batch_params);
    // Kept apart from outcome, which later calls overwrite. With three cookies of which the second
    // is invalid, the batch is refused, the single calls give success, error, success, and taken
    // ends true: a partial import succeeds.
    bool taken = outcome.has_value();
    if (!outcome && !connection.closed()) {
        // One invalid cookie refuses the whole batch; the others still deserve to arrive.
        for (auto const& cookie : cookies) {
            core::json one = core::json::object();
            one["cookies"] = core::json::array();
            one["cookies"].push_back(cookie);
            outcome = co_await cdp_call(connection, set_cookies, one);
            taken = taken || outcome.has_value();
            if (connection.closed())
                break;
        }
    }
    // Tells a browser that ended after being asked to close, which is expected, from one that
    // ended during a cookie call, which is a failure.
    bool closing = false;
    if (!connection.closed()) {
        core::json no_params = core::json::object();
        closing = true;
        outcome = co_await cdp_call(connection, close, no_params);
    }
    // Chromium may end the pipe on Browser.close before its answer is out. Every cookie call was
    // answered by then, and a browser that goes on to exit cleanly has stored what it took.
    if (closing && connection.closed_by_browser()) {
        auto exited = co_await browser_exit(child);
        // Without a status in time, outcome still holds the failed close call's error, and the
        // import fails even if cookies were taken. A clean exit goes on to the check of taken.
        if (!exited || !exited->success())
            co_return std::unexpected(exited ? exit_text(*exited) : outcome.error());
    } else if (connection.closed()) {
        // Every call fails once the connection has ended, so the last call made holds its failure.
        std::string const error = outcome.error();
        auto text = co_await end_text(connection, child, error);
        co_return std::unexpected(std::move(text));
    }
    // The databases are replaced by what the browser took: nothing at all is no import.
    if (!taken)
        co_return std::unexpected(std::string(every_cookie_refused_text));
    co_return MessageResult<> {};
}

std::optional<core::json> cookie_to_set_param(core::json const& cookie)
{
    if (!cookie.is_object())
        return std::nullopt;
    // Such a cookie is left out whole. A missing flag, or one that is not true, lets it through.
    if (auto const opaque = cookie.find("partitionKeyOpaque"); opaque != cookie.end() && *opaque == true)
        return std::nullopt;
    static constexpr std::array<char const*, 11> copied { "name", "value", "domain", "path", "secure", "httpOnly",
        "sameSite", "priority", "sourceScheme", "sourcePort", "partitionKey" };
    core::json param = core::json::object();
    // Only listed members pass, so other fields of an exported cookie never reach the browser.
    // Their values are copied as they are; just name and domain are checked, for being strings.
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
    // Storage.setCookies makes a session cookie when expires is absent, so it is left out for
    // those: session true with expires -1 yields no expires, while session false with 1900000000
    // keeps it.
    if (auto const expires = cookie.find("expires"); !is_session && expires != cookie.end())
        param["expires"] = *expires;
    return param;
}

// Cookies are written as given; the filtering happens when the snapshot is read.
std::string cookie_export_file_text(core::json const& cookies)
{
    return core::to_text(core::json { { "cookies", cookies }, { "version", 1 } });
}

// Unusable entries are skipped without an error: of three cookies, one lacking a domain, two
// parameters come back. An empty array gives an empty list, and the version member is not looked
// at.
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
