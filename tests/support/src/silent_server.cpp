/*
 * Accepts loopback connections and keeps them open without reading or writing, so a client
 * connects but gets no answer. A background thread collects the descriptors under a mutex until
 * the destructor shuts the listener down, which makes the blocked accept fail and ends the thread.
 */
#include <vk/test/silent_server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vk::test {

SilentServer::SilentServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, and getsockname then overwrites it with the port the
    // kernel chose.
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listener, 128) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("cannot listen on loopback");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        for (;;) {
            int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(m_mutex);
            m_accepted.push_back(fd);
        }
    });
}

SilentServer::~SilentServer()
{
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
    // No lock is needed, as the thread that added descriptors has been joined.
    for (int fd : m_accepted)
        ::close(fd);
}

std::size_t SilentServer::accepted()
{
    std::lock_guard lock(m_mutex);
    return m_accepted.size();
}

} // namespace vk::test
