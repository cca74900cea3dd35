// The local proxy gateway's relay against a direct connection and against haproxy in tcp mode,
// all on loopback with the same sink: an HTTP proxy stand-in that answers every CONNECT with 200
// and then either swallows the bytes (bulk), echoes them (latency) or just holds the tunnel open
// (idle). Prints bulk throughput, added latency (p50/p99) and the memory of 10,000 idle tunnels,
// with ratios. Not a test: scripts/bench runs it.
//
// Usage: proxy_gateway_bench [--mib N] [--tunnels N] [--rounds N]

#include "paired.hpp"

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vk;

constexpr std::string_view connect_head = "CONNECT sink.test:443 HTTP/1.1\r\nHost: sink.test:443\r\n\r\n";
constexpr std::string_view connect_reply = "HTTP/1.1 200 Connection established\r\n\r\n";

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            throw std::runtime_error("write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void read_exact(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::read(fd, data, size);
        if (n <= 0)
            throw std::runtime_error("read failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads up to the blank line of a head (the peers here never send more behind it).
bool read_head(int fd)
{
    std::string head;
    char c;
    while (head.size() < 4096) {
        if (::read(fd, &c, 1) != 1)
            return false;
        head += c;
        if (head.ends_with("\r\n\r\n"))
            return true;
    }
    return false;
}

int listen_loopback(std::uint16_t& port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0)
        throw std::runtime_error("listen failed");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

enum class SinkMode { Swallow, Echo, Hold };

// The far end of every tunnel. Holds idle tunnels without a thread each.
class Sink {
public:
    Sink()
        : m_listener(listen_loopback(m_port))
    {
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~Sink()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
        for (int fd : m_held)
            ::close(fd);
    }
    void mode(SinkMode mode) { m_mode = mode; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    void release_held()
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
    }

private:
    void accept_loop()
    {
        for (;;) {
            int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto const mode = m_mode.load();
            if (mode == SinkMode::Hold) {
                if (read_head(fd))
                    write_all(fd, connect_reply);
                std::lock_guard lock(m_mutex);
                m_held.push_back(fd);
                continue;
            }
            std::thread([fd, mode] { serve(fd, mode); }).detach();
        }
    }

    static void serve(int fd, SinkMode mode)
    {
        try {
            if (read_head(fd)) {
                write_all(fd, connect_reply);
                std::vector<char> buffer(1 << 16);
                std::uint64_t total = 0;
                for (;;) {
                    ssize_t const n = ::read(fd, buffer.data(), buffer.size());
                    if (n <= 0)
                        break;
                    total += static_cast<std::uint64_t>(n);
                    if (mode == SinkMode::Echo)
                        write_all(fd, { buffer.data(), static_cast<std::size_t>(n) });
                }
                if (mode == SinkMode::Swallow)
                    write_all(fd, std::to_string(total));
            }
        } catch (std::exception const&) {
        }
        ::close(fd);
    }

    std::uint16_t m_port = 0;
    int m_listener;
    std::atomic<SinkMode> m_mode { SinkMode::Swallow };
    std::mutex m_mutex;
    std::vector<int> m_held;
    std::thread m_thread;
};

// A connection through `port` with its tunnel open.
int open_tunnel(std::uint16_t port)
{
    int const fd = connect_loopback(port);
    write_all(fd, connect_head);
    std::string reply(connect_reply.size(), '\0');
    read_exact(fd, reply.data(), reply.size());
    if (reply != connect_reply)
        throw std::runtime_error("unexpected CONNECT reply");
    return fd;
}

// MiB/s of `mib` MiB sent through a tunnel via `port` until the sink has counted them all.
double bulk(std::uint16_t port, std::size_t mib)
{
    std::vector<char> chunk(1 << 16, 'x');
    int const fd = open_tunnel(port);
    auto const began = Clock::now();
    for (std::size_t i = 0; i < mib * 16; ++i)
        write_all(fd, { chunk.data(), chunk.size() });
    ::shutdown(fd, SHUT_WR);
    char count[32] = {};
    ssize_t const n = ::read(fd, count, sizeof count - 1);
    double const seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ::close(fd);
    if (n <= 0 || std::stoull(count) != mib * 1024 * 1024)
        throw std::runtime_error("the sink did not get every byte");
    return static_cast<double>(mib) / seconds;
}

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return { samples[samples.size() / 2], samples[samples.size() * 99 / 100] };
}

// Round trips of a 64-byte message in one open tunnel.
Percentiles round_trips(std::uint16_t port, int count)
{
    int const fd = open_tunnel(port);
    char message[64] = {};
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto const began = Clock::now();
        write_all(fd, { message, sizeof message });
        read_exact(fd, message, sizeof message);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    ::close(fd);
    return percentiles(std::move(samples));
}

// A small request on a fresh connection each time (connect, CONNECT, one 64-byte round trip),
// alternately direct and through `port`; the extra time of each pair, so the sink's own noise
// (a thread per connection) hits both sides alike.
Percentiles added_fresh_requests(std::uint16_t direct_port, std::uint16_t port, int count)
{
    auto one = [](std::uint16_t target) {
        char message[64] = {};
        auto const began = Clock::now();
        int const fd = open_tunnel(target);
        write_all(fd, { message, sizeof message });
        read_exact(fd, message, sizeof message);
        ::close(fd);
        return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    };
    std::vector<double> added;
    for (int i = 0; i < count; ++i) {
        double const direct = i % 2 == 0 ? one(direct_port) : 0;
        double const relayed = one(port);
        added.push_back(relayed - (i % 2 == 0 ? direct : one(direct_port)));
    }
    return percentiles(std::move(added));
}

long rss_kib(std::string const& process = "self")
{
    std::ifstream in("/proc/" + process + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

struct Haproxy {
    std::uint16_t port = 0;
    std::string folder;
    std::optional<core::Child> child;
};

Haproxy start_haproxy(std::uint16_t sink_port, std::size_t max_connections)
{
    Haproxy haproxy;
    int const probe = listen_loopback(haproxy.port);
    ::close(probe);
    char folder[] = "/tmp/vk-bench-haproxy-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    haproxy.folder = folder;
    std::ofstream(haproxy.folder + "/haproxy.cfg")
        << "global\n  maxconn " << max_connections << "\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
           "  timeout server 120s\nlisten relay\n  bind 127.0.0.1:"
        << haproxy.port << "\n  server sink 127.0.0.1:" << sink_port << "\n";
    core::ProcessOptions options;
    options.program = "/usr/sbin/haproxy";
    options.arguments = { "-db", "-f", haproxy.folder + "/haproxy.cfg" };
    auto child = core::spawn(options);
    if (!child)
        throw std::runtime_error(child.error().message);
    haproxy.child.emplace(std::move(*child));
    for (int i = 0; i < 100; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(haproxy.port);
        bool const up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up)
            return haproxy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("haproxy did not start");
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t mib = 1024;
    std::size_t tunnels = 10000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const option = argv[i];
        if (option == "--mib")
            mib = std::stoul(argv[i + 1]);
        else if (option == "--tunnels")
            tunnels = std::stoul(argv[i + 1]);
        else if (option == "--rounds")
            rounds = std::stoi(argv[i + 1]);
    }
    // Four descriptors per idle tunnel live in this process: client, gateway (two), sink. Without the
    // right to raise the hard limit, fewer tunnels are opened and the figure is scaled to the
    // number asked for.
    std::size_t const wanted_tunnels = tunnels;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlimit const wanted { 4 * tunnels + 1024, std::max<rlim_t>(limit.rlim_max, 4 * tunnels + 1024) };
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        tunnels = std::min<std::size_t>(tunnels, (limit.rlim_cur - 1024) / 4);
    }

    try {
        core::Runtime runtime;
        Sink sink;
        auto config = engine::default_proxy_config(runtime.blocking_pool().get_executor());
        config.check_host = "sink.test";
        config.max_connections = tunnels + 100;
        engine::ProxyConnection upstream;
        upstream.proxy_type = "http";
        upstream.host = "127.0.0.1";
        upstream.port = sink.port();
        auto started = asio::co_spawn(runtime.executor(),
            engine::start_local_proxy_gateway(config, engine::ConnectionConfig(upstream)), asio::use_future)
                           .get();
        if (!started || !*started)
            throw std::runtime_error(started ? "no gateway" : started.error().message);
        auto const& url = (*started)->url();
        auto const gateway_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        auto haproxy = start_haproxy(sink.port(), tunnels + 1000);

        // Each workload runs the gateway and a baseline in alternating order; the figure is the
        // median of the per-round ratios.
        std::printf("== bulk: %zu MiB through one tunnel, %d rounds ==\n", mib, rounds);
        bench::PairedRatio vs_direct;
        bench::PairedRatio vs_haproxy;
        double gateway = 0;
        double direct = 0;
        double relay = 0;
        bench::interleave(
            rounds, [&](int) { gateway = bulk(gateway_port, mib); },
            [&](int) {
                direct = bulk(sink.port(), mib);
                relay = bulk(haproxy.port, mib);
            },
            [&](int) {
                vs_direct.add(gateway, direct);
                vs_haproxy.add(gateway, relay);
            });
        vs_direct.print("gateway vs direct", "MiB/s");
        vs_haproxy.print("gateway vs haproxy", "MiB/s");
        std::printf("  goal: >= 1.20 of haproxy\n");

        sink.mode(SinkMode::Echo);
        std::printf("== added latency of a small request, %d rounds ==\n", rounds);
        std::vector<double> open_p50, open_p99, fresh_p50, fresh_p99, haproxy_fresh_p50;
        bench::PairedRatio fresh_p50_vs_haproxy;
        bench::PairedRatio fresh_p99_vs_haproxy;
        for (int round = 0; round < rounds; ++round) {
            auto const direct_open = round_trips(sink.port(), 5000);
            auto const gateway_open = round_trips(gateway_port, 5000);
            auto const gateway_fresh = added_fresh_requests(sink.port(), gateway_port, 500);
            auto const haproxy_fresh = added_fresh_requests(sink.port(), haproxy.port, 500);
            open_p50.push_back(gateway_open.p50_us - direct_open.p50_us);
            open_p99.push_back(gateway_open.p99_us - direct_open.p99_us);
            fresh_p50.push_back(gateway_fresh.p50_us);
            fresh_p99.push_back(gateway_fresh.p99_us);
            haproxy_fresh_p50.push_back(haproxy_fresh.p50_us);
            fresh_p50_vs_haproxy.add(gateway_fresh.p50_us, haproxy_fresh.p50_us);
            fresh_p99_vs_haproxy.add(gateway_fresh.p99_us, haproxy_fresh.p99_us);
        }
        std::printf("  64-byte round trip in an open tunnel: gateway adds p50 %.1f us, p99 %.1f us "
                    "(goal p50 <= 100 us)\n",
            bench::median(open_p50), bench::median(open_p99));
        std::printf("  fresh connection + CONNECT + round trip: gateway adds p50 %.1f us, p99 %.1f us; "
                    "haproxy adds p50 %.1f us (goal p50 <= 500 us)\n",
            bench::median(fresh_p50), bench::median(fresh_p99), bench::median(haproxy_fresh_p50));
        fresh_p50_vs_haproxy.print("fresh added p50 vs haproxy", "us");
        fresh_p99_vs_haproxy.print("fresh added p99 vs haproxy", "us");

        // Let the closed connections of the runs above leave the gateway before counting memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sink.mode(SinkMode::Hold);
        std::printf("== memory: %zu idle tunnels through the gateway ==\n", tunnels);
        long const before = rss_kib();
        std::vector<int> clients;
        clients.reserve(tunnels);
        for (std::size_t i = 0; i < tunnels; ++i)
            clients.push_back(open_tunnel(gateway_port));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long const after = rss_kib();
        double const per_tunnel_kib = static_cast<double>(after - before) / static_cast<double>(tunnels);
        std::printf("  process RSS grew by %.1f MiB for %zu tunnels: %.1f KiB per tunnel, %.1f MiB for %zu "
                    "(goal <= 8 KiB per tunnel)\n",
            static_cast<double>(after - before) / 1024.0, tunnels, per_tunnel_kib,
            per_tunnel_kib * static_cast<double>(wanted_tunnels) / 1024.0, wanted_tunnels);
        for (int fd : clients)
            ::close(fd);
        clients.clear();
        sink.release_held();
        // The gateway sees the ends, frees its connections and hands the pages back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long const closed = rss_kib();
        std::printf("  after they closed, %.1f MiB of the %.1f MiB stay resident (%.2f of it)\n",
            static_cast<double>(std::max(0L, closed - before)) / 1024.0,
            static_cast<double>(after - before) / 1024.0,
            static_cast<double>(std::max(0L, closed - before)) / static_cast<double>(std::max(1L, after - before)));

        // The same idle tunnels through haproxy, its own process measured.
        auto const haproxy_pid = std::to_string(haproxy.child->pid());
        long const haproxy_before = rss_kib(haproxy_pid);
        for (std::size_t i = 0; i < tunnels; ++i)
            clients.push_back(open_tunnel(haproxy.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long const haproxy_after = rss_kib(haproxy_pid);
        double const haproxy_per_tunnel_kib
            = static_cast<double>(haproxy_after - haproxy_before) / static_cast<double>(tunnels);
        std::printf("  haproxy's RSS grew by %.1f MiB for %zu tunnels: %.1f KiB per tunnel; the gateway's per tunnel is "
                    "%.2f of it\n",
            static_cast<double>(haproxy_after - haproxy_before) / 1024.0, tunnels, haproxy_per_tunnel_kib,
            per_tunnel_kib / haproxy_per_tunnel_kib);
        for (int fd : clients)
            ::close(fd);
        sink.release_held();
        started->reset();
        haproxy.child.reset();
        std::error_code ignored;
        std::filesystem::remove_all(haproxy.folder, ignored);
        runtime.stop();
        runtime.join();
    } catch (std::exception const& error) {
        std::cerr << "proxy_gateway_bench: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
