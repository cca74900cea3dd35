#pragma once

// Real upstream proxies on loopback for one test: tinyproxy with BasicAuth, stunnel (server mode,
// a certificate of the test CA) in front of that tinyproxy, and microsocks with -u/-P. Each runs
// as a child process on a port picked just before it starts, in a private folder. GatewayUpstreams
// adds the gateway settings for starting gateways in front of them.

#include "../proxy_test_support.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vk::engine::test {

inline bool peers_installed()
{
    for (auto const* program : { "/usr/bin/tinyproxy", "/usr/bin/stunnel4", "/usr/bin/microsocks" })
        if (!std::filesystem::exists(program))
            return false;
    return true;
}

// A port nothing listens on right now (the system's pick for a socket that is closed again).
inline std::uint16_t free_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct NamedUpstream {
    char const* name;
    ProxyConnection connection;
};

class RealUpstreams {
public:
    RealUpstreams()
    {
        auto const& certificates = vk::test::shared_test_certificates();
        auto ca = core::read_file(certificates.ca_file, 1 << 20);
        if (!ca)
            throw std::runtime_error("cannot read the test CA");
        m_ca_pem = std::move(*ca);

        m_tinyproxy_port = free_port();
        write(m_folder / "tinyproxy.conf",
            "Port " + std::to_string(m_tinyproxy_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
                + (m_folder / "tinyproxy.log").string()
                + "\"\nLogLevel Connect\nMaxClients 100\nBasicAuth user pass\nAllow 127.0.0.1\n");
        m_children.push_back(
            start("/usr/bin/tinyproxy", { "-d", "-c", (m_folder / "tinyproxy.conf").string() }, m_tinyproxy_port));

        m_stunnel_port = free_port();
        write(m_folder / "stunnel.conf",
            "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" + std::to_string(m_stunnel_port)
                + "\nconnect = 127.0.0.1:" + std::to_string(m_tinyproxy_port)
                + "\ncert = " + certificates.cert_file.string() + "\nkey = " + certificates.key_file.string() + "\n");
        m_children.push_back(start("/usr/bin/stunnel4", { (m_folder / "stunnel.conf").string() }, m_stunnel_port));

        m_microsocks_port = free_port();
        m_children.push_back(start("/usr/bin/microsocks",
            { "-i", "127.0.0.1", "-p", std::to_string(m_microsocks_port), "-u", "user", "-P", "pass" },
            m_microsocks_port));
    }

    [[nodiscard]] std::string const& ca_pem() const { return m_ca_pem; }

    [[nodiscard]] ProxyConnection http(std::optional<std::string> user, std::optional<std::string> password) const
    {
        return proxy_connection("http", m_tinyproxy_port, std::move(user), std::move(password));
    }
    [[nodiscard]] ProxyConnection https(std::optional<std::string> user, std::optional<std::string> password) const
    {
        return proxy_connection("https", m_stunnel_port, std::move(user), std::move(password));
    }
    [[nodiscard]] ProxyConnection socks5(std::optional<std::string> user, std::optional<std::string> password) const
    {
        return proxy_connection("socks5", m_microsocks_port, std::move(user), std::move(password));
    }

    // One upstream of each kind, with the right credentials.
    [[nodiscard]] std::vector<NamedUpstream> every_kind() const
    {
        return { { "http", http("user", "pass") }, { "https", https("user", "pass") },
            { "socks5", socks5("user", "pass") } };
    }

    [[nodiscard]] std::string tinyproxy_log() const { return vk::test::read_text(m_folder / "tinyproxy.log"); }

private:
    static void write(std::filesystem::path const& path, std::string const& text) { std::ofstream(path) << text; }

    static core::Child start(std::string program, std::vector<std::string> arguments, std::uint16_t port)
    {
        core::ProcessOptions options;
        options.program = std::move(program);
        options.arguments = std::move(arguments);
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        for (int i = 0; i < 100; ++i) {
            if (accepts_connections(port))
                return std::move(*child);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error(options.program.string() + " did not start listening");
    }

    vk::test::TempDir m_folder { "vk-proxy-peers" };
    std::string m_ca_pem;
    std::uint16_t m_tinyproxy_port = 0;
    std::uint16_t m_stunnel_port = 0;
    std::uint16_t m_microsocks_port = 0;
    std::vector<core::Child> m_children;
};

// The real upstreams and the settings for gateways in front of them: the gateway's start-up check
// tunnels to a loopback peer that closes the tunnel at once.
class GatewayUpstreams {
public:
    explicit GatewayUpstreams(core::Runtime& runtime)
        : m_check_target(runtime.executor(), [](tcp::socket) -> asio::awaitable<void> { co_return; })
        , m_blocking(runtime.blocking_pool().get_executor())
    {
    }

    [[nodiscard]] RealUpstreams& peers() { return m_peers; }

    // The test CA is trusted for the HTTPS upstream unless told otherwise.
    [[nodiscard]] ProxyConfig config(bool trust_test_ca = true) const
    {
        auto config = default_proxy_config(m_blocking);
        config.check_host = "127.0.0.1";
        config.check_port = m_check_target.port();
        if (trust_test_ca)
            config.extra_ca_pem = m_peers.ca_pem();
        return config;
    }

private:
    RealUpstreams m_peers;
    ScriptedPeer m_check_target;
    asio::any_io_executor m_blocking;
};

} // namespace vk::engine::test
