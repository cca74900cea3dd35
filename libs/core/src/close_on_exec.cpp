/*
 * Opens, marks and accepts descriptors that close on exec, so a program started by this process
 * does not inherit them. The listening socket is built in order, from open to bind to listen, and
 * the first failure ends the work with an error naming its purpose. A separate check sorts accept
 * errors into passing ones and the rest.
 */
#include <vk/core/close_on_exec.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vk::core {

Result<void> set_close_on_exec(int fd)
{
    // The current flags are read first so that setting FD_CLOEXEC keeps the others.
    int const flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return std::unexpected(from_errno("cannot mark a descriptor close-on-exec", errno));
    return {};
}

Result<int> open_socket_descriptor(int family, int type, int protocol)
{
    // Passing the flags to socket() leaves no gap in which another thread could fork and exec with
    // the descriptor still inheritable.
    int const fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0)
        return std::unexpected(from_errno("cannot open a socket", errno));
    return fd;
}

Result<asio::ip::tcp::acceptor> listen_on_loopback(
    asio::any_io_executor executor, std::uint16_t port, ReuseAddress reuse, std::string_view what)
{
    using tcp = asio::ip::tcp;
    tcp::acceptor acceptor(executor);
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), port);
    auto opened = open_close_on_exec(acceptor, endpoint.protocol());
    if (!opened)
        return std::unexpected(Error { opened.error().kind, std::string(what) + ": " + opened.error().message });
    // Shared by the steps below: once one sets it, the later ones are skipped and the first error
    // is reported.
    boost::system::error_code ec;
    // Lets a restart take its port back while old connections sit in TIME_WAIT; a port another
    // program listens on still refuses the bind.
    if (reuse == ReuseAddress::Yes)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // A taken port gets its own kind, so callers can tell it from other failures without reading
    // the message.
    if (ec == boost::system::errc::address_in_use)
        return std::unexpected(Error { ErrorKind::InUse, from_error_code(what, ec).message });
    if (ec)
        return std::unexpected(from_error_code(what, ec));
    return acceptor;
}

bool is_passing_accept_error(boost::system::error_code ec)
{
    // The numbers below are errno values; in another category the same number means something
    // else.
    if (ec.category() != boost::system::system_category())
        return false;
    // These concern one connection or a shortage that may pass. Linux also reports network errors
    // pending on the new connection through accept, hence values such as EHOSTUNREACH.
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

namespace detail {

int accept_close_on_exec_once(int listener, boost::system::error_code& ec)
{
    int fd;
    do
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ec.clear();
        return fd;
    }
    // An empty accept queue is reported as would_block, which tells the caller to wait and not to
    // give up.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        ec = asio::error::would_block;
    else
        ec = boost::system::error_code(errno, boost::system::system_category());
    return -1;
}

boost::system::error_code close_descriptor(int fd)
{
    if (::close(fd) != 0)
        return { errno, boost::system::system_category() };
    return {};
}

} // namespace detail

} // namespace vk::core
