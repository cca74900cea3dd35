// The local proxy gateway's relay against a direct connection and against haproxy in tcp mode,
// all on loopback with the same sink: an HTTP proxy stand-in that answers every CONNECT with 200
// and then either swallows the bytes (bulk), echoes them (latency) or just holds the tunnel open
// (idle). Client, sink, gateway and haproxy each run as a process of their own, as a browser and a
// proxy do: in one process the client and the gateway would share its allocator and its threads'
// wake-ups. Prints bulk throughput, added latency (p50/p99), the proxy's wake-ups per fresh
// connection (context switches; futex calls under strace) and the memory of 10,000 idle tunnels,
// with ratios against haproxy. Not a test: scripts/bench runs it, on two pinned cores and on all.
//
// Usage: proxy_gateway_bench [--mib N] [--tunnels N] [--rounds N] [--fresh-rounds N]
// (--serve-sink and --serve-gateway start this program's other sides)

#include "paired.hpp"

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>
#include <vk/core/processors.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vk;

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

// Reads up to the blank line of a head (the peers here never send more behind it); empty when the
// connection ends first.
std::string read_head(int fd)
{
    std::string head;
    char c;
    while (head.size() < 4096) {
        if (::read(fd, &c, 1) != 1)
            return {};
        head += c;
        if (head.ends_with("\r\n\r\n"))
            return head;
    }
    return {};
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

// The far end of every tunnel, run as a process of its own: an HTTP proxy stand-in that answers
// every CONNECT with 200. The CONNECT's host says what it then does: "swallow" reads to the end and
// answers with the byte count, "echo" echoes, "hold" keeps the tunnel open without a thread until a
// CONNECT to "release" closes every held one. Prints its port on standard output.
int serve_sink()
{
    std::uint16_t port = 0;
    int const listener = listen_loopback(port);
    std::printf("%u\n", port);
    std::fflush(stdout);
    std::vector<int> held;
    for (;;) {
        int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return 1;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto const head = read_head(fd);
        if (head.starts_with("CONNECT hold.")) {
            write_all(fd, connect_reply);
            held.push_back(fd);
            continue;
        }
        if (head.starts_with("CONNECT release.")) {
            for (int const open : held)
                ::close(open);
            held.clear();
            write_all(fd, connect_reply);
            ::close(fd);
            continue;
        }
        bool const echo = head.starts_with("CONNECT echo.");
        std::thread([fd, echo, valid = !head.empty()] {
            try {
                if (valid) {
                    write_all(fd, connect_reply);
                    std::vector<char> buffer(1 << 16);
                    std::uint64_t total = 0;
                    for (;;) {
                        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
                        if (n <= 0)
                            break;
                        total += static_cast<std::uint64_t>(n);
                        if (echo)
                            write_all(fd, { buffer.data(), static_cast<std::size_t>(n) });
                    }
                    if (!echo)
                        write_all(fd, std::to_string(total));
                }
            } catch (std::exception const&) {
            }
            ::close(fd);
        }).detach();
    }
}

// The gateway under test, run as a process of its own as it runs beside a browser: an HTTP
// upstream at `sink_port`. Prints its port on standard output and ends when its standard input
// closes.
int serve_gateway(std::uint16_t sink_port, std::size_t max_connections)
{
    core::Runtime runtime;
    auto config = engine::default_proxy_config(runtime.blocking_pool().get_executor());
    config.check_host = "swallow.test";
    config.max_connections = max_connections;
    engine::ProxyConnection upstream;
    upstream.proxy_type = "http";
    upstream.host = "127.0.0.1";
    upstream.port = sink_port;
    auto started = asio::co_spawn(runtime.executor(),
        engine::start_local_proxy_gateway(config, engine::ConnectionConfig(upstream)), asio::use_future)
                       .get();
    if (!started || !*started) {
        std::cerr << "proxy_gateway_bench: " << (started ? "no gateway" : started.error().message) << '\n';
        return 1;
    }
    auto const& url = (*started)->url();
    std::printf("%s\n", url.substr(url.rfind(':') + 1).c_str());
    std::fflush(stdout);
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) { }
    started->reset();
    runtime.stop();
    runtime.join();
    return 0;
}

// One side of the benchmark: this program started again in another role, or haproxy.
struct Side {
    core::Child child;
    std::uint16_t port = 0;
    core::UniqueFd input; // the gateway ends when this closes
};

Side start_role(std::vector<std::string> arguments)
{
    core::ProcessOptions options;
    options.program = std::filesystem::read_symlink("/proc/self/exe");
    options.arguments = std::move(arguments);
    options.standard_input = core::StdioMode::Pipe;
    options.standard_output = core::StdioMode::Pipe;
    options.standard_error = core::StdioMode::Inherit;
    options.ends_with_program = true;
    auto child = core::spawn(options);
    if (!child)
        throw std::runtime_error(child.error().message);
    auto output = child->take_stdout();
    std::string line;
    char c;
    while (::read(output.get(), &c, 1) == 1 && c != '\n')
        line += c;
    if (line.empty())
        throw std::runtime_error("a side of the benchmark did not start");
    auto input = child->take_stdin();
    return Side { std::move(*child), static_cast<std::uint16_t>(std::stoi(line)), std::move(input) };
}

// A connection through `port` with its tunnel open to the sink's `mode` ("swallow", "echo",
// "hold" or "release").
int open_tunnel(std::uint16_t port, std::string_view mode)
{
    int const fd = connect_loopback(port);
    auto const target = std::string(mode) + ".test:443";
    write_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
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
    int const fd = open_tunnel(port, "swallow");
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
    int const fd = open_tunnel(port, "echo");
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

// A small request on a fresh connection (connect, CONNECT, one 64-byte round trip, close), as a
// browser makes for each new origin; microseconds.
double fresh_request(std::uint16_t port)
{
    char message[64] = {};
    auto const began = Clock::now();
    int const fd = open_tunnel(port, "echo");
    write_all(fd, { message, sizeof message });
    read_exact(fd, message, sizeof message);
    ::close(fd);
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
}

// What each proxy adds to a fresh request, measured in turns of three fresh requests (direct,
// through the gateway, through haproxy) whose order runs through all six permutations, so that load
// from elsewhere on the machine falls on both proxies alike, connection by connection; each proxy's
// figure is its request's time less the direct one of the same turn.
struct FreshAdded {
    Percentiles gateway;
    Percentiles haproxy;
};

FreshAdded added_fresh_requests(
    std::uint16_t direct_port, std::uint16_t gateway_port, std::uint16_t haproxy_port, int count)
{
    static constexpr int orders[6][3]
        = { { 0, 1, 2 }, { 1, 2, 0 }, { 2, 0, 1 }, { 0, 2, 1 }, { 2, 1, 0 }, { 1, 0, 2 } };
    std::uint16_t const ports[3] = { direct_port, gateway_port, haproxy_port };
    std::vector<double> gateway, haproxy;
    for (int i = 0; i < count; ++i) {
        double took[3] = {};
        for (int const side : orders[i % 6])
            took[side] = fresh_request(ports[side]);
        gateway.push_back(took[1] - took[0]);
        haproxy.push_back(took[2] - took[0]);
    }
    return { percentiles(std::move(gateway)), percentiles(std::move(haproxy)) };
}

// The times the threads of process `pid` went to sleep and were woken, or were switched out:
// voluntary and involuntary context switches over all its threads.
long context_switches(pid_t pid)
{
    long total = 0;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// Context switches of `pid` per fresh request through `port`, untraced.
double switches_per_connection(pid_t pid, std::uint16_t port, int count)
{
    long const before = context_switches(pid);
    for (int i = 0; i < count; ++i)
        (void)fresh_request(port);
    // The ends of the last connections reach the proxy after the client has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return static_cast<double>(context_switches(pid) - before) / count;
}

// futex(2) calls of `pid`, every thread traced by strace, per fresh request through `port`; none
// when strace is missing or cannot attach. The tracer slows the process, and so shifts how often
// its threads meet: a figure to compare proxies with and changes with, not a true count.
std::optional<double> futex_calls_per_connection(pid_t pid, std::uint16_t port, int count)
{
    if (!std::filesystem::exists("/usr/bin/strace"))
        return std::nullopt;
    char folder[] = "/tmp/vk-bench-strace-XXXXXX";
    if (!::mkdtemp(folder))
        return std::nullopt;
    auto const summary = std::string(folder) + "/summary";
    core::ProcessOptions options;
    options.program = "/usr/bin/strace";
    options.arguments = { "-f", "-c", "-e", "trace=futex", "-o", summary, "-p", std::to_string(pid) };
    options.ends_with_program = true;
    auto tracer = core::spawn(options);
    if (!tracer)
        return std::nullopt;
    // strace attaches to each thread in turn; nothing marks the last one from out here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < count; ++i)
        (void)fresh_request(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)tracer->kill_group(SIGINT);
    std::optional<core::ExitStatus> status;
    for (int i = 0; i < 100 && !status; ++i) {
        auto ended = tracer->try_wait();
        if (!ended)
            break;
        status = *ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A tracer that opened its output and ended but wrote no futex line (haproxy's threads make
    // none; strace then writes no summary at all) counts none.
    std::optional<double> calls;
    if (status && std::filesystem::exists(summary))
        calls = 0;
    std::ifstream in(summary);
    std::string line;
    while (calls && std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields { std::istream_iterator<std::string>(words), {} };
        if (fields.size() >= 5 && fields.back() == "futex")
            calls = std::stod(fields[3]) / count;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return calls;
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
        << "global\n  maxconn " << max_connections
        << "\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
           "  timeout server 120s\nlisten relay\n  bind 127.0.0.1:"
        << haproxy.port << "\n  server sink 127.0.0.1:" << sink_port << "\n";
    core::ProcessOptions options;
    options.program = "/usr/sbin/haproxy";
    options.arguments = { "-db", "-f", haproxy.folder + "/haproxy.cfg" };
    options.ends_with_program = true;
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

double load_average()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

int main(int argc, char** argv)
{
    std::size_t mib = 1024;
    std::size_t tunnels = 10000;
    int rounds = 3;
    int fresh_rounds = 10;
    std::string_view role;
    std::uint16_t sink_port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view const option = argv[i];
        if (option == "--serve-sink" || option == "--serve-gateway") {
            role = option;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (option == "--mib")
            mib = std::stoul(argv[++i]);
        else if (option == "--tunnels")
            tunnels = std::stoul(argv[++i]);
        else if (option == "--rounds")
            rounds = std::stoi(argv[++i]);
        else if (option == "--fresh-rounds")
            fresh_rounds = std::stoi(argv[++i]);
        else if (option == "--sink-port")
            sink_port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    }
    try {
        if (role == "--serve-sink")
            return serve_sink();
        if (role == "--serve-gateway")
            return serve_gateway(sink_port, tunnels + 100);
    } catch (std::exception const& error) {
        std::cerr << "proxy_gateway_bench: " << error.what() << '\n';
        return 1;
    }

    // Each idle tunnel holds a descriptor in the client and in the sink and two in the proxy, each
    // process counted apart; haproxy asks for room for two per connection it may take and a little
    // more. The sides inherit the limit. Without the right to raise the hard limit, fewer tunnels are opened and the
    // figure is scaled to the number asked for.
    std::size_t const wanted_tunnels = tunnels;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlimit const wanted { 2 * tunnels + 4096, std::max<rlim_t>(limit.rlim_max, 2 * tunnels + 4096) };
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        tunnels = std::min<std::size_t>(tunnels, (limit.rlim_cur - 4096) / 2);
    }

    try {
        // Client (this process), sink, gateway and haproxy each run as a process of their own, as a
        // browser and its proxy do; a `taskset -c` around this program pins them all.
        auto sink = start_role({ "--serve-sink" });
        auto gateway = start_role(
            { "--serve-gateway", "--sink-port", std::to_string(sink.port), "--tunnels", std::to_string(tunnels) });
        auto const gateway_port = gateway.port;
        auto haproxy = start_haproxy(sink.port, tunnels + 100);
        std::printf("  %u usable cores; load average %.2f at the start\n", core::usable_cpu_count(), load_average());

        // Each workload runs the gateway and a baseline in alternating order; the figure is the
        // median of the per-round ratios.
        std::printf("== bulk: %zu MiB through one tunnel, %d rounds ==\n", mib, rounds);
        bench::PairedRatio vs_direct;
        bench::PairedRatio vs_haproxy;
        double through_gateway = 0;
        double direct = 0;
        double relay = 0;
        bench::interleave(
            rounds, [&](int) { through_gateway = bulk(gateway_port, mib); },
            [&](int) {
                direct = bulk(sink.port, mib);
                relay = bulk(haproxy.port, mib);
            },
            [&](int) {
                vs_direct.add(through_gateway, direct);
                vs_haproxy.add(through_gateway, relay);
            });
        vs_direct.print("gateway vs direct", "MiB/s");
        vs_haproxy.print("gateway vs haproxy", "MiB/s");
        std::printf("  goal: >= 1.20 of haproxy\n");

        std::printf("== added latency of a small request ==\n");
        std::vector<double> open_p50, open_p99;
        for (int round = 0; round < rounds; ++round) {
            auto const direct_open = round_trips(sink.port, 5000);
            auto const gateway_open = round_trips(gateway_port, 5000);
            open_p50.push_back(gateway_open.p50_us - direct_open.p50_us);
            open_p99.push_back(gateway_open.p99_us - direct_open.p99_us);
        }
        std::printf("  64-byte round trip in an open tunnel: gateway adds p50 %.1f us, p99 %.1f us over %d rounds "
                    "(goal p50 <= 100 us)\n",
            bench::median(open_p50), bench::median(open_p99), rounds);
        bench::PairedRatio fresh_p50_vs_haproxy;
        bench::PairedRatio fresh_p99_vs_haproxy;
        for (int round = 0; round < fresh_rounds; ++round) {
            auto const added = added_fresh_requests(sink.port, gateway_port, haproxy.port, 600);
            fresh_p50_vs_haproxy.add(added.gateway.p50_us, added.haproxy.p50_us);
            fresh_p99_vs_haproxy.add(added.gateway.p99_us, added.haproxy.p99_us);
        }
        std::printf("  fresh connection + CONNECT + round trip, %d rounds of 600 connections per side, interleaved "
                    "per connection: gateway adds p50 %.1f us (%.1f..%.1f), haproxy %.1f us (goal p50 <= 400 us)\n",
            fresh_rounds, fresh_p50_vs_haproxy.ours(), fresh_p50_vs_haproxy.ours_low(),
            fresh_p50_vs_haproxy.ours_high(), fresh_p50_vs_haproxy.baseline());
        fresh_p50_vs_haproxy.print("fresh added p50 vs haproxy", "us");
        fresh_p99_vs_haproxy.print("fresh added p99 vs haproxy", "us");

        std::printf("== wake-ups per fresh connection (the proxy process, all its threads) ==\n");
        bench::PairedRatio switches_vs_haproxy;
        double gateway_switches = 0;
        double haproxy_switches = 0;
        bench::interleave(
            rounds, [&](int) { gateway_switches = switches_per_connection(gateway.child.pid(), gateway_port, 1000); },
            [&](int) { haproxy_switches = switches_per_connection(haproxy.child->pid(), haproxy.port, 1000); },
            [&](int) { switches_vs_haproxy.add(gateway_switches, haproxy_switches); });
        switches_vs_haproxy.print("context switches vs haproxy", "/conn");
        auto const gateway_futex = futex_calls_per_connection(gateway.child.pid(), gateway_port, 1000);
        auto const haproxy_futex = futex_calls_per_connection(haproxy.child->pid(), haproxy.port, 1000);
        if (gateway_futex && haproxy_futex)
            std::printf("  futex calls per connection under strace: gateway %.1f, haproxy %.1f\n", *gateway_futex,
                *haproxy_futex);
        else
            std::printf("  futex calls: strace is missing or cannot attach\n");

        // Let the closed connections of the runs above leave the gateway before counting memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto const gateway_pid = std::to_string(gateway.child.pid());
        std::printf("== memory: %zu idle tunnels through the gateway ==\n", tunnels);
        long const before = rss_kib(gateway_pid);
        std::vector<int> clients;
        clients.reserve(tunnels);
        for (std::size_t i = 0; i < tunnels; ++i)
            clients.push_back(open_tunnel(gateway_port, "hold"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long const after = rss_kib(gateway_pid);
        double const per_tunnel_kib = static_cast<double>(after - before) / static_cast<double>(tunnels);
        std::printf("  the gateway's RSS grew by %.1f MiB for %zu tunnels: %.1f KiB per tunnel, %.1f MiB for %zu "
                    "(goal <= 8 KiB per tunnel)\n",
            static_cast<double>(after - before) / 1024.0, tunnels, per_tunnel_kib,
            per_tunnel_kib * static_cast<double>(wanted_tunnels) / 1024.0, wanted_tunnels);
        auto release = [&] {
            for (int fd : clients)
                ::close(fd);
            clients.clear();
            ::close(open_tunnel(sink.port, "release"));
        };
        release();
        // The gateway sees the ends, frees its connections and hands the pages back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long const closed = rss_kib(gateway_pid);
        std::printf("  after they closed, %.1f MiB of the %.1f MiB stay resident (%.2f of it)\n",
            static_cast<double>(std::max(0L, closed - before)) / 1024.0, static_cast<double>(after - before) / 1024.0,
            static_cast<double>(std::max(0L, closed - before)) / static_cast<double>(std::max(1L, after - before)));

        // The same idle tunnels through haproxy.
        auto const haproxy_pid = std::to_string(haproxy.child->pid());
        long const haproxy_before = rss_kib(haproxy_pid);
        for (std::size_t i = 0; i < tunnels; ++i)
            clients.push_back(open_tunnel(haproxy.port, "hold"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long const haproxy_after = rss_kib(haproxy_pid);
        double const haproxy_per_tunnel_kib
            = static_cast<double>(haproxy_after - haproxy_before) / static_cast<double>(tunnels);
        std::printf(
            "  haproxy's RSS grew by %.1f MiB for %zu tunnels: %.1f KiB per tunnel; the gateway's per tunnel is "
            "%.2f of it\n",
            static_cast<double>(haproxy_after - haproxy_before) / 1024.0, tunnels, haproxy_per_tunnel_kib,
            per_tunnel_kib / haproxy_per_tunnel_kib);
        release();
        std::printf("  load average %.2f at the end\n", load_average());
        gateway.input = core::UniqueFd();
        (void)gateway.child.try_wait();
        haproxy.child.reset();
        std::error_code ignored;
        std::filesystem::remove_all(haproxy.folder, ignored);
    } catch (std::exception const& error) {
        std::cerr << "proxy_gateway_bench: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
