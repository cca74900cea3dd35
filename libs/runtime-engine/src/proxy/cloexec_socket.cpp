/*
 * Makes TCP sockets whose close-on-exec flag is set by the same system call that creates them,
 * then hands the descriptors to Asio. listen_cloexec builds on open_cloexec_socket, and
 * accept_cloexec calls accept4 itself, using Asio only to wait.
 */
#include "proxy/cloexec_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vk::engine::proxy {

using tcp = asio::ip::tcp;

core::Result<tcp::socket> open_cloexec_socket(asio::any_io_executor executor, tcp protocol)
{
    int const fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return std::unexpected(core::Error { core::ErrorKind::Io, core::io_error_text(errno) });
    tcp::socket socket(std::move(executor));
    boost::system::error_code ec;
    if (socket.assign(protocol, fd, ec); ec) {
        ::close(fd);
        return std::unexpected(core::Error { core::ErrorKind::Io, core::io_error_text(ec.value()) });
    }
    return socket;
}

core::Result<tcp::acceptor> listen_cloexec(asio::any_io_executor executor, tcp::endpoint endpoint)
{
    auto socket = open_cloexec_socket(executor, endpoint.protocol());
    if (!socket)
        return std::unexpected(socket.error());
    tcp::acceptor acceptor(std::move(executor));
    boost::system::error_code ec;
    // Moves the descriptor out of the socket object so that the acceptor can own it. Each later
    // step runs only while ec is clear, so the first error is the one reported.
    auto const fd = socket->release(ec);
    if (!ec)
        acceptor.assign(endpoint.protocol(), fd, ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // accept_cloexec calls accept4 on this handle and needs EAGAIN, not a blocked thread, when
    // nobody is connecting.
    if (!ec)
        acceptor.native_non_blocking(true, ec);
    if (ec)
        return std::unexpected(core::Error { core::ErrorKind::Io, core::io_error_text(ec.value()) });
    return acceptor;
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_cloexec(
    tcp::acceptor& acceptor, asio::any_io_executor executor)
{
    for (;;) {
        int const fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            tcp::socket socket(executor);
            boost::system::error_code ec;
            if (socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec); ec)
                ::close(fd);
            co_return std::tuple { ec, std::move(socket) };
        }
        int const error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            co_return std::tuple { boost::system::error_code(error, boost::system::system_category()),
                tcp::socket(executor) };
        // Readiness is only a hint: the connection may be gone by then, so the loop tries accept4
        // again.
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, core::use_tuple);
        if (ec)
            co_return std::tuple { ec, tcp::socket(executor) };
    }
}

} // namespace vk::engine::proxy
