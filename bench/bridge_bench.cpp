// Relay cost of the native messaging host against socat between the same endpoints: a loopback
// TCP peer standing in for the bridge, and this program's pipes standing in for the browser.
// Round-trip latency of a small line (1 and 8 concurrent pairs: p50, p99, mean, rate) and the
// throughput of 400 KB lines, quiet and on two busy CPUs. Host and socat run in alternating
// blocks; each figure is the median of the per-round ratios host/socat.
//
// Usage: bridge_bench <path of vellumkite-automation-native-host> [rounds]

#include "paired.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vk;

constexpr std::string_view origin = "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/";

void write_or_throw(int fd, std::string_view bytes)
{
    if (!core::write_all(fd, bytes))
        throw std::runtime_error("write failed");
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

std::string read_line(int fd, std::string& buffer)
{
    for (;;) {
        if (auto pos = buffer.find('\n'); pos != std::string::npos) {
            auto line = buffer.substr(0, pos);
            buffer.erase(0, pos + 1);
            return line;
        }
        char chunk[65536];
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            throw std::runtime_error("read failed");
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string frame(std::string_view payload)
{
    std::string bytes;
    core::append_le32(bytes, static_cast<std::uint32_t>(payload.size()));
    return bytes.append(payload);
}

std::string read_frame(int fd)
{
    char header[4];
    read_exact(fd, header, 4);
    auto const size = core::read_le32({ header, 4 });
    std::string payload(size, '\0');
    read_exact(fd, payload.data(), size);
    return payload;
}

enum class Relay { Host, Socat };

// One relay process between a TCP peer (our accepted socket) and our pipes.
struct Pair {
    Pair(core::Child c, Relay r)
        : child(std::move(c))
        , relay(r)
    {
    }
    Pair(Pair const&) = delete;
    Pair& operator=(Pair const&) = delete;

    core::Child child;
    core::UniqueFd in, out;
    int tcp = -1;
    std::string tcp_buffer, out_buffer;
    Relay relay;

    ~Pair()
    {
        if (tcp >= 0)
            ::close(tcp);
    }

    // bridge -> browser -> bridge, one small message.
    void round_trip()
    {
        write_or_throw(tcp,
            R"({"commandId":"c1","kind":"execute","sessionId":"s1"})"
            "\n");
        std::string const reply = R"({"commandId":"c1","kind":"result","sessionId":"s1"})";
        if (relay == Relay::Host) {
            (void)read_frame(out.get());
            write_or_throw(in.get(), frame(reply));
        } else {
            (void)read_line(out.get(), out_buffer);
            write_or_throw(in.get(), reply + "\n");
        }
        (void)read_line(tcp, tcp_buffer);
    }
};

class Bench {
public:
    Bench(std::filesystem::path host)
        : m_host(std::move(host))
    {
        m_folder = std::filesystem::temp_directory_path() / ("vk-bridge-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directory(m_folder);
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        (void)core::replace_file_atomically(
            m_folder / bridge::wire::port_file_name, R"({"port":)" + std::to_string(m_port) + "}");
    }
    ~Bench() { (void)core::remove_tree(m_folder); }

    std::unique_ptr<Pair> open(Relay relay)
    {
        core::ProcessOptions options;
        if (relay == Relay::Host) {
            options.program = m_host;
            options.arguments = { std::string(origin) };
        } else {
            options.program = "/usr/bin/socat";
            options.arguments = { "-b", "1048576", "STDIO", "TCP:127.0.0.1:" + std::to_string(m_port) + ",nodelay" };
        }
        options.environment_additions = { { "XDG_RUNTIME_DIR", m_folder.string() } };
        options.standard_input = options.standard_output = core::StdioMode::Pipe;
        options.standard_error = core::StdioMode::Inherit;
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        auto pair = std::make_unique<Pair>(std::move(*child), relay);
        pair->in = pair->child.take_stdin();
        pair->out = pair->child.take_stdout();
        pair->tcp = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        int const one = 1;
        ::setsockopt(pair->tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return pair;
    }

private:
    std::filesystem::path m_host;
    std::filesystem::path m_folder;
    int m_listener = -1;
    std::uint16_t m_port = 0;
};

struct Block {
    std::vector<double> samples_us;
    double seconds = 0;
};

// `rounds` round trips on each of `open` pairs at once.
Block latency_block(std::vector<std::unique_ptr<Pair>>& open, int rounds)
{
    std::vector<std::vector<double>> samples(open.size());
    std::vector<std::thread> threads;
    auto const start = Clock::now();
    for (std::size_t p = 0; p < open.size(); ++p) {
        threads.emplace_back([&, p] {
            auto& mine = samples[p];
            for (int i = 0; i < rounds; ++i) {
                auto const begin = Clock::now();
                open[p]->round_trip();
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    Block block;
    block.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : samples)
        block.samples_us.insert(block.samples_us.end(), s.begin(), s.end());
    return block;
}

void latency(Bench& bench, int pairs, int rounds, int per_round)
{
    std::vector<std::unique_ptr<Pair>> host, socat;
    for (int i = 0; i < pairs; ++i) {
        host.push_back(bench.open(Relay::Host));
        socat.push_back(bench.open(Relay::Socat));
    }
    for (auto* side : { &host, &socat })
        for (auto& pair : *side)
            for (int i = 0; i < 50; ++i)
                pair->round_trip(); // warm up
    vk::bench::PairedRatio p50, p99, average, rate;
    Block ours, base;
    vk::bench::interleave(
        rounds, [&](int) { ours = latency_block(host, per_round); },
        [&](int) { base = latency_block(socat, per_round); },
        [&](int) {
            p50.add(vk::bench::percentile(ours.samples_us, 0.5), vk::bench::percentile(base.samples_us, 0.5));
            p99.add(vk::bench::percentile(ours.samples_us, 0.99), vk::bench::percentile(base.samples_us, 0.99));
            average.add(vk::bench::mean(ours.samples_us), vk::bench::mean(base.samples_us));
            rate.add(static_cast<double>(ours.samples_us.size()) / ours.seconds,
                static_cast<double>(base.samples_us.size()) / base.seconds);
        });
    std::printf("round trip, %d concurrent pair(s), %d round trips per side per round:\n", pairs, per_round * pairs);
    p50.print("p50", "us");
    p99.print("p99", "us");
    average.print("mean", "us");
    rate.print("rate (higher is better)", "k/s", 1e-3);
}

// Seconds to relay `chunks` 400 KB lines from the TCP peer to our pipe.
double throughput_block(Pair& pair, int chunks, std::string const& line)
{
    auto const start = Clock::now();
    std::thread sender([&] {
        for (int i = 0; i < chunks; ++i)
            write_or_throw(pair.tcp, line);
    });
    // The host turns the line feed into a 4-byte length; socat passes it through.
    std::size_t const per_line = line.size() - 1 + (pair.relay == Relay::Host ? 4 : 1);
    std::size_t const expected = static_cast<std::size_t>(chunks) * per_line;
    std::size_t received = 0;
    static std::vector<char> buffer(1 << 20);
    while (received < expected) {
        ssize_t const n = ::read(pair.out.get(), buffer.data(), std::min(buffer.size(), expected - received));
        if (n <= 0)
            throw std::runtime_error("relay ended early");
        received += static_cast<std::size_t>(n);
    }
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    return seconds;
}

void throughput(Bench& bench, int rounds, int chunks, char const* label)
{
    auto host = bench.open(Relay::Host);
    auto socat = bench.open(Relay::Socat);
    std::string const line = "\"" + std::string(400 * 1000 - 2, 'x') + "\"\n";
    double const megabytes = static_cast<double>(chunks) * static_cast<double>(line.size() - 1) / 1e6;
    vk::bench::PairedRatio rate;
    double ours = 0;
    double base = 0;
    vk::bench::interleave(
        rounds, [&](int) { ours = megabytes / throughput_block(*host, chunks, line); },
        [&](int) { base = megabytes / throughput_block(*socat, chunks, line); }, [&](int) { rate.add(ours, base); });
    std::printf("400 KB lines, %s (higher is better):\n", label);
    rate.print("throughput", "MB/s");
}

// Pins this thread (and so the relays it starts) to CPUs 0 and 1 and keeps both busy with spinning
// threads, as a desktop under load would, for the life of the object.
class BusyCores {
public:
    BusyCores()
    {
        ::sched_getaffinity(0, sizeof m_saved, &m_saved);
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(0, &two);
        CPU_SET(1, &two);
        ::sched_setaffinity(0, sizeof two, &two);
        for (int i = 0; i < 2; ++i)
            m_spinners.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) { }
            });
    }
    ~BusyCores()
    {
        m_stop = true;
        for (auto& thread : m_spinners)
            thread.join();
        ::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    BusyCores(BusyCores const&) = delete;
    BusyCores& operator=(BusyCores const&) = delete;

private:
    cpu_set_t m_saved {};
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_spinners;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: bridge_bench <native host program>\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Bench bench(argv[1]);
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    latency(bench, 1, rounds, 300);
    latency(bench, 8, rounds, 60);
    throughput(bench, rounds, 50, "quiet");
    {
        BusyCores busy;
        throughput(bench, rounds, 50, "on CPUs 0-1 with two busy loops");
    }
    return 0;
}
