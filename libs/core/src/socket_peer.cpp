#include <vk/core/socket_peer.hpp>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vk::core {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Fills one side of the diagnostics socket id from an address of the connection.
bool fill_endpoint(sockaddr_storage const& address, std::uint16_t& port, std::uint32_t (&words)[4])
{
    if (address.ss_family == AF_INET) {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        port = v4.sin_port;
        std::memcpy(&words[0], &v4.sin_addr, sizeof v4.sin_addr);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        port = v6.sin6_port;
        std::memcpy(&words[0], &v6.sin6_addr, sizeof v6.sin6_addr);
        return true;
    }
    return false;
}

} // namespace

Result<uid_t> tcp_peer_uid(int fd)
{
    sockaddr_storage local {};
    sockaddr_storage peer {};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
        return std::unexpected(from_errno("cannot read the socket's address", errno));
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return std::unexpected(from_errno("cannot read the peer's address", errno));
    if (local.ss_family != peer.ss_family)
        return fail(ErrorKind::InvalidInput, "the connection's two addresses differ in family");

    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    // The peer's socket is the one whose source is our peer and whose destination is us.
    if (!fill_endpoint(peer, request.body.id.idiag_sport, request.body.id.idiag_src)
        || !fill_endpoint(local, request.body.id.idiag_dport, request.body.id.idiag_dst))
        return fail(ErrorKind::InvalidInput, "the connection is not a TCP/IP connection");
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Descriptor netlink { ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG) };
    if (netlink.get() < 0)
        return std::unexpected(from_errno("cannot open the socket-diagnostics channel", errno));
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent
            = ::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return std::unexpected(from_errno("cannot ask the kernel about the peer", errno));

    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do
        received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return std::unexpected(from_errno("cannot read the kernel's answer about the peer", errno));

    auto length = static_cast<unsigned>(received);
    for (auto const* message = reinterpret_cast<nlmsghdr const*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            auto const* error = static_cast<nlmsgerr const*>(NLMSG_DATA(message));
            if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
                return fail(ErrorKind::NotFound, "the peer's socket is not on this machine");
            int const code = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
            return std::unexpected(from_errno("the kernel refused the question about the peer", code));
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            auto const* answer = static_cast<inet_diag_msg const*>(NLMSG_DATA(message));
            return static_cast<uid_t>(answer->idiag_uid);
        }
    }
    return fail(ErrorKind::NotFound, "the kernel gave no answer about the peer");
}

bool tcp_peer_is_own_user(int fd)
{
    auto uid = tcp_peer_uid(fd);
    return uid && *uid == ::geteuid();
}

} // namespace vk::core
