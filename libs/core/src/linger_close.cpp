/*
 * Ends a TCP connection in steps: it stops sending, drops what the peer still sends within a byte
 * and a time limit, then closes.
 */
#include <vk/core/linger_close.hpp>

#include <vk/core/async_timeout.hpp>

#include <array>

namespace vk::core {

namespace {

asio::awaitable<void> discard_until_end(asio::ip::tcp::socket& socket)
{
    std::array<char, 16 * 1024> sink {};
    std::size_t discarded = 0;
    while (discarded < limits::linger_bytes) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec)
            co_return;
        discarded += n;
    }
}

} // namespace

asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Closing with unread input can reset the connection and lose data already sent.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    (void)co_await with_timeout(discard_until_end(socket), limits::linger_time);
    socket.close(ignored);
}

} // namespace vk::core
