#include <vk/core/socket_peer.hpp>

#include <vk/core/files.hpp>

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

// Time a kept channel may take to answer before it counts as broken. The kernel queues its answer
// before sendto() returns, so only a lost answer ever waits this long.
constexpr timeval answer_wait { 1, 0 };

struct Question {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The socket-diagnostics channel a thread keeps open: opening and closing one for every accepted
// connection cost about as much as the question itself (8 of 18 us). Each thread keeps its own, so
// no lock is held and no thread reads another's answer; a thread's channel closes when it ends.
class DiagnosticsChannel {
public:
    // The owner of the socket `question` names, asked on the kept channel. A channel that fails
    // (closed or replaced under us, an answer lost to a full queue) is dropped and the question asked
    // once more on a fresh one.
    Result<uid_t> ask(Question& question)
    {
        bool const kept = m_fd.valid();
        auto answer = ask_once(question);
        if (!answer && !m_fd.valid() && kept)
            answer = ask_once(question);
        return answer;
    }

private:
    UniqueFd m_fd;
    std::uint32_t m_sequence = 0;

    Result<uid_t> broken(std::string_view context, int code)
    {
        m_fd.reset();
        return std::unexpected(from_errno(context, code));
    }

    Result<uid_t> ask_once(Question& question)
    {
        if (!m_fd.valid()) {
            m_fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
            if (!m_fd.valid())
                return std::unexpected(from_errno("cannot open the socket-diagnostics channel", errno));
            if (::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &answer_wait, sizeof answer_wait) != 0)
                return broken("cannot set up the socket-diagnostics channel", errno);
        }
        // Answers are matched by sequence number: one left unread after a failure must never be
        // taken for the answer about a later connection.
        question.header.nlmsg_seq = ++m_sequence;
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do
            sent = ::sendto(
                m_fd.get(), &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof question))
            return broken("cannot ask the kernel about the peer", sent < 0 ? errno : EPROTO);

        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            ssize_t received;
            do
                received = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            while (received < 0 && errno == EINTR);
            if (received < 0)
                return broken("cannot read the kernel's answer about the peer", errno);
            auto length = static_cast<unsigned>(received);
            for (auto const* message = reinterpret_cast<nlmsghdr const*>(buffer); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != m_sequence)
                    continue;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    auto const* error = static_cast<nlmsgerr const*>(NLMSG_DATA(message));
                    bool const whole = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
                    if (whole && error->error == -ENOENT)
                        return fail(ErrorKind::NotFound, "the peer's socket is not on this machine");
                    return std::unexpected(
                        from_errno("the kernel refused the question about the peer", whole ? -error->error : EPROTO));
                }
                if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY
                    && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    auto const* answer = static_cast<inet_diag_msg const*>(NLMSG_DATA(message));
                    return static_cast<uid_t>(answer->idiag_uid);
                }
                return fail(ErrorKind::NotFound, "the kernel gave no answer about the peer");
            }
        }
    }
};

thread_local DiagnosticsChannel channel;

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

    Question request {};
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

    return channel.ask(request);
}

bool tcp_peer_is_own_user(int fd)
{
    auto uid = tcp_peer_uid(fd);
    return uid && *uid == ::geteuid();
}

} // namespace vk::core
