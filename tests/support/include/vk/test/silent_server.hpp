#pragma once

// SilentServer: a listener on 127.0.0.1 that accepts every connection and never answers, for a
// peer that stalls (every request stays in flight until its own time limit). Connections stay open
// until the server is destroyed.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::test {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(SilentServer const&) = delete;
    SilentServer& operator=(SilentServer const&) = delete;

    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // How many connections it has taken so far.
    [[nodiscard]] std::size_t accepted();

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<int> m_accepted;
    std::thread m_thread;
};

} // namespace vk::test
