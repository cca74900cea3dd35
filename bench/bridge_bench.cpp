// Relay cost of the native messaging host against socat between the same endpoints: a loopback
// TCP peer standing in for the bridge, and this program's pipes standing in for the browser.
// Prints p50/p99 round-trip latency of a small line (sequential and 8 concurrent pairs) and the
// throughput of 400 KB lines, with the ratio host/socat. Not a test: run it by hand.
//
// Usage: bridge_bench <path of vellumkite-automation-native-host>

#include <vk/bridge/wire.hpp>
#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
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
    auto const size = static_cast<std::uint32_t>(payload.size());
    std::string bytes { static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                        static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff) };
    return bytes.append(payload);
}

std::string read_frame(int fd)
{
    unsigned char header[4];
    read_exact(fd, reinterpret_cast<char*>(header), 4);
    std::uint32_t const size = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string payload(size, '\0');
    read_exact(fd, payload.data(), size);
    return payload;
}

enum class Relay { Host, Socat };

// One relay process between a TCP peer (our accepted socket) and our pipes.
struct Pair {
    Pair(core::Child c, Relay r) : child(std::move(c)), relay(r) { }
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
        write_or_throw(tcp, R"({"commandId":"c1","kind":"execute","sessionId":"s1"})" "\n");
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
    Bench(std::filesystem::path host) : m_host(std::move(host))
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
        (void)core::replace_file_atomically(m_folder / bridge::wire::port_file_name, R"({"port":)" + std::to_string(m_port) + "}");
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

struct Latency {
    double p50_us, p99_us;
};

Latency latency(Bench& bench, Relay relay, int pairs, int rounds)
{
    std::vector<std::unique_ptr<Pair>> open;
    for (int i = 0; i < pairs; ++i)
        open.push_back(bench.open(relay));
    for (auto& pair : open)
        for (int i = 0; i < 50; ++i)
            pair->round_trip(); // warm up
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p) {
        threads.emplace_back([&, p] {
            auto& mine = samples[static_cast<std::size_t>(p)];
            for (int i = 0; i < rounds; ++i) {
                auto const start = Clock::now();
                open[static_cast<std::size_t>(p)]->round_trip();
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<double> all;
    for (auto& s : samples)
        all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    return { all[all.size() / 2], all[all.size() * 99 / 100] };
}

// MB/s of 400 KB lines from the TCP peer to our pipe.
double throughput(Bench& bench, Relay relay, int chunks)
{
    auto pair = bench.open(relay);
    std::string const line = "\"" + std::string(400 * 1000 - 2, 'x') + "\"\n";
    auto const start = Clock::now();
    std::thread sender([&] {
        for (int i = 0; i < chunks; ++i)
            write_or_throw(pair->tcp, line);
    });
    std::size_t received = 0;
    std::size_t const expected = static_cast<std::size_t>(chunks) * (line.size() - 1);
    std::vector<char> buffer(1 << 20);
    if (relay == Relay::Host) {
        for (int i = 0; i < chunks; ++i)
            received += read_frame(pair->out.get()).size();
    } else {
        while (received < expected + static_cast<std::size_t>(chunks)) {
            ssize_t const n = ::read(pair->out.get(), buffer.data(), buffer.size());
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
    }
    auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    return static_cast<double>(received) / seconds / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: bridge_bench <native host program>\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Bench bench(argv[1]);
    for (auto [pairs, rounds] : { std::pair { 1, 2000 }, std::pair { 8, 500 } }) {
        auto host = latency(bench, Relay::Host, pairs, rounds);
        auto socat = latency(bench, Relay::Socat, pairs, rounds);
        std::printf("round trip, %d pair(s): host p50 %.1f us p99 %.1f us | socat p50 %.1f us p99 %.1f us | ratio p50 %.2f p99 %.2f\n",
                    pairs, host.p50_us, host.p99_us, socat.p50_us, socat.p99_us, host.p50_us / socat.p50_us,
                    host.p99_us / socat.p99_us);
    }
    auto host = throughput(bench, Relay::Host, 250);
    auto socat = throughput(bench, Relay::Socat, 250);
    std::printf("400 KB lines: host %.0f MB/s | socat %.0f MB/s | ratio %.2f\n", host, socat, host / socat);
    return 0;
}
