#pragma once

// The handle of one running local proxy gateway, held by exactly one owner: the runtime or session
// whose browser it serves, or a command that needs it for a moment. Destroying the handle stops the
// gateway: its accept loop ends, and with it every connection it serves.

#include <functional>
#include <string>
#include <utility>

namespace vk::engine {

class LocalProxyGateway {
public:
    // `url` is "http://127.0.0.1:<port>"; `stop` ends the gateway and is called once, on destruction.
    LocalProxyGateway(std::string url, std::move_only_function<void()> stop)
        : m_url(std::move(url))
        , m_stop(std::move(stop))
    {
    }
    LocalProxyGateway(LocalProxyGateway&& other) noexcept
        : m_url(std::move(other.m_url))
        , m_stop(std::exchange(other.m_stop, nullptr))
    {
    }
    LocalProxyGateway& operator=(LocalProxyGateway&& other) noexcept
    {
        if (this != &other) {
            stop();
            m_url = std::move(other.m_url);
            m_stop = std::exchange(other.m_stop, nullptr);
        }
        return *this;
    }
    LocalProxyGateway(LocalProxyGateway const&) = delete;
    LocalProxyGateway& operator=(LocalProxyGateway const&) = delete;
    ~LocalProxyGateway() { stop(); }

    [[nodiscard]] std::string const& url() const { return m_url; }

private:
    void stop()
    {
        if (auto stop = std::exchange(m_stop, nullptr))
            stop();
    }

    std::string m_url;
    std::move_only_function<void()> m_stop;
};

} // namespace vk::engine
