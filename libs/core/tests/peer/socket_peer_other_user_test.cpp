// A connection made by another local user (nobody, through setpriv) is not ours.

#include <vk/core/process.hpp>
#include <vk/core/socket_peer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TEST(TcpPeerUid, SeesAnotherUsersConnection)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    vk::core::ProcessOptions options;
    options.program = "/usr/bin/setpriv";
    options.arguments = { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
        "import socket,time,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1]))); "
        "time.sleep(10)",
        std::to_string(ntohs(address.sin_port)) };
    auto child = vk::core::spawn(options);
    ASSERT_TRUE(child) << child.error().message;

    pollfd ready { listener, POLLIN, 0 };
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    auto uid = vk::core::tcp_peer_uid(accepted);
    ASSERT_TRUE(uid) << uid.error().message;
    EXPECT_EQ(*uid, 65534U);
    EXPECT_FALSE(vk::core::tcp_peer_is_own_user(accepted));
    ::close(accepted);
    ::close(listener);
}
