#pragma once

// Loopback peers for the proxy gateway's tests: a scripted upstream (each accepted connection runs
// a coroutine of the test's), and a plain client standing in for the browser.

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/async_common.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vk::engine::test {

using tcp = asio::ip::tcp;
using core::use_tuple;

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Reads up to and including the first blank line; what came behind it stays in `rest`.
inline asio::awaitable<std::string> read_head(tcp::socket& socket, std::string& rest)
{
    std::string buffer = std::exchange(rest, {});
    for (;;) {
        if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            rest = buffer.substr(end + 4);
            buffer.resize(end + 4);
            co_return buffer;
        }
        char chunk[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec)
            co_return buffer;
        buffer.append(chunk, n);
    }
}

inline asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t count)
{
    std::string buffer(count, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer), use_tuple);
    buffer.resize(n);
    co_return buffer;
}

inline asio::awaitable<std::string> read_to_end(tcp::socket& socket)
{
    std::string buffer;
    for (;;) {
        char chunk[8192];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        buffer.append(chunk, n);
        if (ec)
            co_return buffer;
    }
}

inline asio::awaitable<void> write(tcp::socket& socket, std::string_view data)
{
    co_await asio::async_write(socket, asio::buffer(data), use_tuple);
}

inline void shutdown_send(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// A listener on 127.0.0.1 whose every connection runs `script` on a strand of its own. The
// listener's state is shared with its accept loop, and dropping the peer closes the listener on
// the loop's strand: an accept that completes while the test tears down finds everything alive.
class ScriptedPeer {
public:
    using Script = std::function<asio::awaitable<void>(tcp::socket)>;

    ScriptedPeer(asio::any_io_executor executor, Script script)
        : m_state(std::make_shared<State>(executor, std::move(script)))
        , m_port(m_state->acceptor.local_endpoint().port())
    {
        asio::co_spawn(m_state->acceptor.get_executor(), accept_loop(m_state), asio::detached);
    }
    ~ScriptedPeer()
    {
        asio::post(m_state->acceptor.get_executor(), [state = m_state] {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
        });
    }
    ScriptedPeer(ScriptedPeer const&) = delete;
    ScriptedPeer& operator=(ScriptedPeer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] int accepted() const { return m_state->accepted.load(); }

private:
    struct State {
        State(asio::any_io_executor base, Script serve)
            : executor(base)
            , acceptor(asio::make_strand(base), tcp::endpoint(asio::ip::address_v4::loopback(), 0))
            , script(std::move(serve))
        {
        }
        asio::any_io_executor executor;
        tcp::acceptor acceptor;
        Script const script;
        std::atomic<int> accepted { 0 };
    };

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state)
    {
        for (;;) {
            auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
            if (ec || !state->acceptor.is_open())
                co_return;
            ++state->accepted;
            asio::co_spawn(asio::make_strand(state->executor), run(state, std::move(socket)), asio::detached);
        }
    }

    // The script's closure (its captures) must outlive a conversation that is still running when
    // the peer goes: the coroutine parameter keeps it.
    static asio::awaitable<void> run(std::shared_ptr<State> state, tcp::socket socket)
    {
        co_await state->script(std::move(socket));
    }

    std::shared_ptr<State> m_state;
    std::uint16_t m_port;
};

// The gateway's port, from its url "http://127.0.0.1:PORT".
inline std::uint16_t gateway_port(LocalProxyGateway const& gateway)
{
    auto const& url = gateway.url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

inline asio::awaitable<tcp::socket> connect_to(std::uint16_t port)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({ asio::ip::address_v4::loopback(), port }, use_tuple);
    co_return socket;
}

inline ProxyConnection proxy_connection(std::string type, std::uint16_t port, std::optional<std::string> user = {},
    std::optional<std::string> password = {})
{
    ProxyConnection connection;
    connection.profile_id = "profile";
    connection.proxy_type = std::move(type);
    connection.host = "127.0.0.1";
    connection.port = port;
    connection.username = std::move(user);
    if (password)
        connection.password = core::Secret(std::move(*password));
    return connection;
}

} // namespace vk::engine::test
