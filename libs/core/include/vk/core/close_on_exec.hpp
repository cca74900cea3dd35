#pragma once

// Every descriptor the program opens or accepts is close-on-exec, so no child inherits a socket,
// a port file or a key: not the web view's processes, not a program started by a library we do
// not control. Asio never asks for it (its open() and accept() pass no SOCK_CLOEXEC), so every
// listener and stream socket of the program is opened and accepted through these helpers.

#include <vk/core/async_common.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include <cstdint>
#include <string_view>
#include <tuple>

namespace vk::core {

// Marks an already open descriptor close-on-exec. Only for descriptors made by code that cannot
// ask for it at creation; anything we create ourselves passes O_CLOEXEC / SOCK_CLOEXEC instead.
[[nodiscard]] Result<void> set_close_on_exec(int fd);

// A socket descriptor that is close-on-exec and non-blocking from its creation.
[[nodiscard]] Result<int> open_socket_descriptor(int family, int type, int protocol);

// Opens `socket` (an Asio socket or acceptor that is not open yet) for `protocol` with a
// descriptor that is close-on-exec from its creation. Use it in place of Asio's open(), and before
// a connect, which would otherwise open the socket itself.
template<typename Socket>
[[nodiscard]] Result<void> open_close_on_exec(Socket& socket, typename Socket::protocol_type const& protocol);

enum class ReuseAddress : std::uint8_t { No, Yes };

// A listener bound to 127.0.0.1:`port` (0: the system chooses), close-on-exec. Errors read
// "<what>: <system message>"; a port another listener holds is an InUse error, so a caller can say
// so in words.
[[nodiscard]] Result<asio::ip::tcp::acceptor> listen_on_loopback(
    asio::any_io_executor executor, std::uint16_t port, ReuseAddress reuse, std::string_view what);

// Accept failures a listener survives: the process or the system ran out of descriptors or
// memory (the caller backs off so its loop does not spin), or the peer went away or was refused
// before we took its connection (accept4 reports the connection's own network errors).
[[nodiscard]] bool is_passing_accept_error(boost::system::error_code ec);

namespace detail {
// One accept4(SOCK_CLOEXEC | SOCK_NONBLOCK): the new descriptor, or -1 with `ec` set
// (would_block when nobody is waiting).
[[nodiscard]] int accept_close_on_exec_once(int listener, boost::system::error_code& ec);
[[nodiscard]] boost::system::error_code close_descriptor(int fd);
} // namespace detail

// Waits for the next connection of `acceptor` and takes it with accept4(SOCK_CLOEXEC): the new
// descriptor is never open without close-on-exec, not even for the instant in which another
// thread could start a child. The socket runs on `socket_executor` (the strand of its connection,
// say). Errors are values, as with use_tuple; closing the acceptor ends the wait with
// operation_aborted.
template<typename Protocol, typename Executor>
asio::awaitable<std::tuple<boost::system::error_code, asio::basic_stream_socket<Protocol, Executor>>>
accept_close_on_exec(asio::basic_socket_acceptor<Protocol, Executor>& acceptor, Executor socket_executor);

// The same, the socket on the acceptor's executor.
template<typename Protocol, typename Executor>
asio::awaitable<std::tuple<boost::system::error_code, asio::basic_stream_socket<Protocol, Executor>>>
accept_close_on_exec(asio::basic_socket_acceptor<Protocol, Executor>& acceptor)
{
    return accept_close_on_exec(acceptor, acceptor.get_executor());
}

template<typename Socket>
Result<void> open_close_on_exec(Socket& socket, typename Socket::protocol_type const& protocol)
{
    auto fd = open_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol());
    if (!fd)
        return std::unexpected(fd.error());
    boost::system::error_code ec;
    socket.assign(protocol, *fd, ec);
    if (ec) {
        (void)detail::close_descriptor(*fd);
        return std::unexpected(from_error_code("cannot use a new socket", ec));
    }
    return {};
}

template<typename Protocol, typename Executor>
asio::awaitable<std::tuple<boost::system::error_code, asio::basic_stream_socket<Protocol, Executor>>>
accept_close_on_exec(asio::basic_socket_acceptor<Protocol, Executor>& acceptor, Executor socket_executor)
{
    using Socket = asio::basic_stream_socket<Protocol, Executor>;
    using Outcome = std::tuple<boost::system::error_code, Socket>;
    boost::system::error_code ec;
    // A blocking listener would make accept4 wait on this thread.
    if (!acceptor.native_non_blocking()) {
        acceptor.native_non_blocking(true, ec);
        if (ec)
            co_return Outcome(ec, Socket(socket_executor));
    }
    for (;;) {
        int const fd = detail::accept_close_on_exec_once(acceptor.native_handle(), ec);
        if (fd >= 0) {
            Socket socket(acceptor.get_executor());
            auto const protocol = acceptor.local_endpoint(ec).protocol();
            if (!ec)
                socket.assign(protocol, fd, ec);
            if (ec) {
                (void)detail::close_descriptor(fd);
                co_return Outcome(ec, Socket(socket_executor));
            }
            co_return Outcome(boost::system::error_code {}, std::move(socket));
        }
        if (ec != asio::error::would_block)
            co_return Outcome(ec, Socket(socket_executor));
        auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
        if (wait_error)
            co_return Outcome(wait_error, Socket(socket_executor));
    }
}

} // namespace vk::core
