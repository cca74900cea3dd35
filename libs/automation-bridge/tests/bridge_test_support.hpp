#pragma once

// Small fixtures for the bridge and native host tests: a private temporary folder, a blocking
// loopback peer with deadlines, and a bridge running on its own threads.

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/files.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk::bridge::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the CI machine may be loaded.
inline constexpr auto deadline = 30s;

using vk::test::TempDir;

// Polls `condition` until it holds or the deadline passes.
template<typename Condition>
bool eventually(Condition condition, Clock::duration limit = deadline)
{
    auto const end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A blocking TCP peer on 127.0.0.1 whose reads wait at most until a deadline.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd) { }
    Peer(Peer&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_buffer(std::move(other.m_buffer)) { }
    Peer& operator=(Peer&&) = delete;
    ~Peer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    static Peer connect(std::uint16_t port)
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        int const one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Peer(fd);
    }

    [[nodiscard]] int fd() const { return m_fd; }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t const n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line without its line feed; nothing at the end of the stream or the deadline.
    std::optional<std::string> read_line(Clock::duration limit = deadline)
    {
        auto const end = Clock::now() + limit;
        for (;;) {
            if (auto pos = m_buffer.find('\n'); pos != std::string::npos) {
                auto line = m_buffer.substr(0, pos);
                m_buffer.erase(0, pos + 1);
                return line;
            }
            if (!fill(end))
                return std::nullopt;
        }
    }

    // True once the other side has closed (end of stream or reset) before the deadline; bytes
    // that arrive meanwhile are kept.
    bool wait_closed(Clock::duration limit = deadline)
    {
        auto const end = Clock::now() + limit;
        while (fill(end)) { }
        return m_closed;
    }

    [[nodiscard]] std::string const& buffered() const { return m_buffer; }

    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

private:
    bool fill(Clock::time_point end)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[65536];
        ssize_t const n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    std::string m_buffer;
    bool m_closed = false;
};

// Collects the bridge's diagnostic lines.
class Reports {
public:
    void add(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
        m_changed.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t count, Clock::duration limit = deadline)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_lines.size() >= count; });
        return m_lines;
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Where a RunningBridge publishes its port: in a private temporary folder of its own, or where the
// program's bridge does, as the environment names it.
enum class PortFile : std::uint8_t { InTestFolder, OfTheInstance };

// A bridge on two threads of its own.
class RunningBridge {
public:
    explicit RunningBridge(BridgeOptions options = {}, PortFile port_file = PortFile::InTestFolder)
    {
        if (port_file == PortFile::InTestFolder)
            options.port_file_path = m_folder.path() / wire::port_file_name("test");
        options.report = [this](std::string_view line) { m_reports.add(line); };
        if (!options.blocking)
            options.blocking = m_blocking.get_executor();
        auto started = start_automation_bridge(m_io.get_executor(), std::move(options));
        if (!started)
            throw std::runtime_error(started.error().message);
        m_bridge = *started;
        for (auto& thread : m_threads)
            thread = std::thread([this] { m_io.run(); });
    }
    RunningBridge(RunningBridge const&) = delete;
    RunningBridge& operator=(RunningBridge const&) = delete;
    ~RunningBridge()
    {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads)
            thread.join();
        m_blocking.join();
    }

    AutomationBridge& operator*() { return *m_bridge; }
    AutomationBridge* operator->() { return m_bridge.get(); }
    [[nodiscard]] std::shared_ptr<AutomationBridge> handle() { return m_bridge; }
    [[nodiscard]] Reports& reports() { return m_reports; }
    [[nodiscard]] std::filesystem::path const& folder() const { return m_folder.path(); }
    [[nodiscard]] asio::io_context& io() { return m_io; }

    // Runs a coroutine on the bridge's threads and waits for its value.
    template<typename T>
    T run(asio::awaitable<T> work)
    {
        auto future = asio::co_spawn(m_io, std::move(work), asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready)
            throw std::runtime_error("coroutine did not finish in time");
        return future.get();
    }
    template<typename T>
    std::future<T> start(asio::awaitable<T> work)
    {
        return asio::co_spawn(m_io, std::move(work), asio::use_future);
    }

    // Connects and pairs a new peer for `session_id`; the "pair" line has been read.
    Peer pair(std::string const& session_id, std::string const& origin_suffix = "/")
    {
        auto nonce = m_bridge->prepare_pairing(session_id);
        EXPECT_TRUE(nonce);
        auto peer = Peer::connect(m_bridge->port());
        peer.send(hello_line(nonce->expose(), origin_suffix));
        auto pair_line = peer.read_line();
        EXPECT_TRUE(pair_line);
        return peer;
    }

    static std::string hello_line(std::string const& nonce, std::string const& origin_suffix = "/")
    {
        return core::to_text(json { { "kind", "hello" }, { "nonce", nonce },
                                    { "origin", "chrome-extension://" + std::string(default_extension_id()) + origin_suffix } })
            + "\n";
    }

private:
    TempDir m_folder;
    Reports m_reports;
    asio::thread_pool m_blocking { 4 }; // recording saves and platform requests
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work { m_io.get_executor() };
    std::shared_ptr<AutomationBridge> m_bridge;
    std::thread m_threads[2];
};

} // namespace vk::bridge::test
