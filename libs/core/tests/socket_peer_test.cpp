// The peer-owner check every loopback service runs at accept: our own connections are ours; other
// users' are not (tests/peer covers a real other user).

#include <vk/core/socket_peer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct LoopbackPair {
    int listener = -1;
    int client = -1;
    int accepted = -1;

    explicit LoopbackPair(int family)
    {
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
            return;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair()
    {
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
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_FALSE(vk::core::tcp_peer_uid(fds[0]));
    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(-1));
}

} // namespace
