// The peer-owner check every loopback service runs at accept: our own connections are ours; other
// users' are not (tests/peer covers a real other user).

#include <vk/core/socket_peer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace {

// A TCP connection over loopback with both ends in this process. When a step of the setup fails,
// the constructor returns early and `accepted` stays -1, so a test must check it before using the
// pair.
struct LoopbackPair {
    int listener = -1;
    int client = -1;
    int accepted = -1;

    // `client_owner`: the user the client's socket is made for (a root test's stand-in for another
    // user's program; the kernel files a socket under the file-system uid of the thread making it).
    explicit LoopbackPair(int family, std::optional<uid_t> client_owner = std::nullopt)
    {
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // All zero, so the port is 0 and bind() picks a free one. getsockname() then writes the
        // chosen port back here for connect().
        sockaddr_storage address {};
        socklen_t length;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            length = sizeof v6;
        }
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0)
            return;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // setfsuid returns the previous uid and reports no errors. As -1 is not a valid uid, this
        // call changes nothing and just reads the current one.
        auto const own = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
        if (client_owner)
            ::syscall(SYS_setfsuid, *client_owner);
        // Only this socket is made under the other uid, which applies to the calling thread alone
        // and is put back before connecting.
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_owner)
            ::syscall(SYS_setfsuid, own);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
            return;
        // One thread can do both sides because the kernel completes the connection in the listen
        // queue, before anyone accepts it.
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair()
    {
        // Descriptors that were never opened are still -1 and are skipped.
        for (int fd : { listener, client, accepted })
            if (fd >= 0)
                ::close(fd);
    }
};

TEST(TcpPeerUid, FindsOurOwnUserOnBothEnds)
{
    for (int family : { AF_INET, AF_INET6 }) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackPair pair { family };
        // IPv6 may be switched off on the machine. IPv4 comes first in the loop, so it has been
        // checked by the time this skips the rest.
        if (family == AF_INET6 && pair.accepted < 0)
            GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_GE(pair.accepted, 0);
        auto uid = vk::core::tcp_peer_uid(pair.accepted);
        ASSERT_TRUE(uid) << uid.error().message;
        EXPECT_EQ(*uid, ::geteuid());
        EXPECT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
        EXPECT_TRUE(vk::core::tcp_peer_is_own_user(pair.client));
    }
}

TEST(TcpPeerUid, CountsWhatItCannotAskAboutAsAStranger)
{
    int fds[2];
    // A Unix socket pair is a valid connection but has no TCP peer to look up.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_FALSE(vk::core::tcp_peer_uid(fds[0]));
    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(-1));
}

// The socket-diagnostics sockets this process holds open.
std::vector<int> diagnostics_sockets()
{
    std::vector<int> out;
    // Lists the descriptors of the whole process, so channels opened by other threads show up as
    // well.
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int const fd = std::stoi(entry.path().filename().string());
        int domain = 0;
        int protocol = -1;
        socklen_t length = sizeof domain;
        // getsockopt fails on anything that is not a socket, such as the directory being read, and
        // those entries are passed over.
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK)
            continue;
        // getsockopt writes the length back, so it is set again before the second call.
        length = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_SOCK_DIAG)
            out.push_back(fd);
    }
    return out;
}

TEST(TcpPeerUid, KeepsOneCloseOnExecChannelPerAskingThread)
{
    LoopbackPair pair { AF_INET };
    ASSERT_GE(pair.accepted, 0);
    ASSERT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
    auto const kept = diagnostics_sockets();
    ASSERT_EQ(kept.size(), 1U) << "the check keeps its channel open for the next connection";
    EXPECT_NE(::fcntl(kept.front(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
    // The second check must leave the same single descriptor open instead of adding another.
    EXPECT_EQ(diagnostics_sockets(), kept);

    std::thread([&] {
        EXPECT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
        // Two: the channel of the main thread and the one this thread's check has just opened.
        EXPECT_EQ(diagnostics_sockets().size(), 2U);
    }).join();
    EXPECT_EQ(diagnostics_sockets(), kept) << "a thread's channel closes when the thread ends";
}

// A kept channel can hold an answer nobody read, or be broken under the check; either way the next
// connection still gets its own answer.
TEST(TcpPeerUid, AnswersAfterItsChannelHoldsAStaleAnswerOrBreaks)
{
    struct Case {
        char const* name;
        void (*spoil)(int channel);
    };
    Case const cases[] = {
        { "an unread answer about a connection that does not exist",
            [](int channel) {
                // Header and body lie next to each other, as one netlink message has to be sent.
                struct {
                    nlmsghdr header;
                    inet_diag_req_v2 body;
                } question {};
                question.header.nlmsg_len = sizeof question;
                question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                // Without a dump flag this asks about a single connection, and the kernel answers
                // even when it finds none.
                question.header.nlmsg_flags = NLM_F_REQUEST;
                question.body.sdiag_family = AF_INET;
                question.body.sdiag_protocol = IPPROTO_TCP;
                question.body.idiag_states = ~0U;
                question.body.id.idiag_sport = htons(1);
                question.body.id.idiag_dport = htons(2);
                question.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
                question.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
                // These cookie values tell the kernel to match on addresses and ports alone.
                question.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
                question.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
                sockaddr_nl kernel {};
                kernel.nl_family = AF_NETLINK;
                // The answer is left unread, so it waits in the channel ahead of the answer to the
                // next real question.
                ASSERT_EQ(::sendto(channel, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
                              sizeof kernel),
                    static_cast<ssize_t>(sizeof question));
            } },
        { "its descriptor taken over by a socket of another kind",
            [](int channel) {
                int const other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // dup3 closes the channel and puts the UDP socket under the same number in one
                // step. The kept number is therefore still open but no longer leads to a netlink
                // socket.
                ASSERT_GE(::dup3(other, channel, O_CLOEXEC), 0);
                ::close(other);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a thread of its own, so it starts with a fresh channel.
        std::thread([&] {
            LoopbackPair pair { AF_INET };
            ASSERT_GE(pair.accepted, 0);
            ASSERT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
            auto const before = diagnostics_sockets();
            ASSERT_FALSE(before.empty());
            // The main thread may hold a channel from an earlier test, so there can be two; the
            // last one listed is taken as this thread's.
            c.spoil(before.back());
            auto uid = vk::core::tcp_peer_uid(pair.accepted);
            ASSERT_TRUE(uid) << uid.error().message;
            EXPECT_EQ(*uid, ::geteuid());
            EXPECT_TRUE(vk::core::tcp_peer_is_own_user(pair.accepted));
        }).join();
    }
}

// Threads checking at once each get the owner of their own connection's peer.
TEST(TcpPeerUid, AnswersThreadsCheckingAtOnceAboutTheirOwnPeers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a socket for another user";
    uid_t const other_user = 65534;
    // The two peers have different owners, so an answer that reached the wrong thread would show
    // up as a wrong uid.
    LoopbackPair ours { AF_INET };
    LoopbackPair theirs { AF_INET, other_user };
    ASSERT_GE(ours.accepted, 0);
    ASSERT_GE(theirs.accepted, 0);
    std::atomic<int> wrong = 0;
    // Many rounds on both threads make it likely that their questions overlap. A failed lookup
    // counts as wrong too.
    auto const check = [&](int fd, uid_t owner) {
        for (int i = 0; i < 2000; ++i) {
            auto uid = vk::core::tcp_peer_uid(fd);
            if (!uid || *uid != owner)
                ++wrong;
        }
    };
    std::thread first(check, ours.accepted, ::geteuid());
    std::thread second(check, theirs.accepted, other_user);
    first.join();
    second.join();
    EXPECT_EQ(wrong, 0);
    // The lookup succeeds for this connection, so the refusal comes from the owner being someone
    // else.
    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(theirs.accepted));
}

} // namespace
