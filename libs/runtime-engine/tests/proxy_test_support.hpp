#pragma once

// Loopback peers for the proxy gateway's tests: a scripted upstream (each accepted connection runs
// a coroutine of the test's), and a plain client standing in for the browser.

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/async_common.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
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

// A listener on 127.0.0.1 whose every connection runs `script` on a strand of its own.
class ScriptedPeer {
public:
    using Script = std::function<asio::awaitable<void>(tcp::socket)>;

    ScriptedPeer(asio::any_io_executor executor, Script script)
        : m_acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
        , m_script(std::make_shared<Script const>(std::move(script)))
    {
        asio::co_spawn(m_acceptor.get_executor(), accept_loop(), asio::detached);
    }
    ~ScriptedPeer()
    {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }

    [[nodiscard]] std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    [[nodiscard]] int accepted() const { return m_accepted.load(); }

private:
    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
            if (ec)
                co_return;
            ++m_accepted;
            asio::co_spawn(asio::make_strand(m_acceptor.get_executor()), run(m_script, std::move(socket)), asio::detached);
        }
    }

    // The script's closure (its captures) must outlive a conversation that is still running when
    // the peer goes: the coroutine parameter keeps it.
    static asio::awaitable<void> run(std::shared_ptr<Script const> script, tcp::socket socket)
    {
        co_await (*script)(std::move(socket));
    }

    tcp::acceptor m_acceptor;
    std::shared_ptr<Script const> m_script;
    std::atomic<int> m_accepted { 0 };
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
