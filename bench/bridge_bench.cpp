// Relay cost of the native messaging host against socat between the same endpoints: a loopback
// TCP peer standing in for the bridge, and this program's pipes standing in for the browser.
// Round-trip latency of a small line (1 and 8 concurrent pairs: p50, p99, mean, rate) and the
// throughput of 400 KB lines, quiet and on two busy CPUs. Host and socat run in alternating
// blocks; each figure is the median of the per-round ratios host/socat.
//
// Then the bridge's commands end to end: the real bridge in this process on a runtime like the
// desktop's, one real host per session and this program's pipes as the extension. Execute/result
// round trips (sequential, 8 sessions at once, 32 sessions with 4 commands in flight each) against
// socat carrying the same lines between a TCP peer and the same scripted extension. Each command is
// issued as the desktop issues it: the dispatcher hands the command to a task on the runtime the
// bridge lives on, and the round trip is timed in that task; the dispatcher's own hop (from the
// window's thread to the runtime and back) is measured apart and printed on its own line. Several
// commands in flight on a session are as many tasks, each issuing its commands in turn. Then
// upload assets of 30 MB and 140 MB in pieces against socat carrying lines of the pieces' size; and
// the time from a recording batch to its acknowledgement as the recording grows to its
// 1,000,000-byte limit. The sequential round trips are also run on a runtime with one io thread,
// to show what the hand-off between the shared pool's threads costs. Each command run also
// measures its floor against the same socat: the same lines through the same host to the cheapest
// peer on the same runtime, one coroutine per session that writes the lines and parses the results.
//
// Usage: bridge_bench <path of vellumkite-automation-native-host> [rounds] [parts]

#include "paired.hpp"

#include <vk/bridge/commands.hpp>
#include <vk/bridge/wire.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/core/utf8.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vk;
using core::json;

constexpr std::string_view origin = "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/";
constexpr std::size_t wire_limit = 1 << 20;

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
// A relay program with its standard input and output piped to us, the port file in `folder` named
// to it as the program names it for the browsers it starts.
core::Child spawn_piped(std::filesystem::path program, std::vector<std::string> arguments,
    std::filesystem::path const& folder)
{
    core::ProcessOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    options.environment_additions = { { "XDG_RUNTIME_DIR", folder.string() },
        { std::string(bridge::wire::port_file_variable), (folder / bridge::wire::port_file_name("test")).string() } };
    options.standard_input = options.standard_output = core::StdioMode::Pipe;
    options.standard_error = core::StdioMode::Inherit;
    auto child = core::spawn(options);
    if (!child)
        throw std::runtime_error(child.error().message);
    return std::move(*child);
}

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
            m_folder / bridge::wire::port_file_name("test"), R"({"port":)" + std::to_string(m_port) + "}");
    }
    ~Bench() { (void)core::remove_tree(m_folder); }

    std::unique_ptr<Pair> open(Relay relay)
    {
        auto child = relay == Relay::Host
            ? spawn_piped(m_host, { std::string(origin) }, m_folder)
            : spawn_piped("/usr/bin/socat",
                { "-b", "1048576", "STDIO", "TCP:127.0.0.1:" + std::to_string(m_port) + ",nodelay" }, m_folder);
        auto pair = std::make_unique<Pair>(std::move(child), relay);
        pair->in = pair->child.take_stdin();
        pair->out = pair->child.take_stdout();
        pair->tcp = accept();
        return pair;
    }

    // A host started as the browser starts it, its connection not yet accepted.
    [[nodiscard]] core::Child start_host() const { return spawn_piped(m_host, { std::string(origin) }, m_folder); }

    // The next relay's connection to our TCP peer.
    [[nodiscard]] int accept() const
    {
        int const socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        int const one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return socket;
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

// `rounds` calls of `work(worker)` on each of `workers` threads at once.
template <typename Work> Block timed_block(std::size_t workers, int rounds, Work&& work)
{
    std::vector<std::vector<double>> samples(workers);
    std::vector<std::thread> threads;
    auto const start = Clock::now();
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                auto const begin = Clock::now();
                work(w);
                samples[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    for (auto& thread : threads)
        thread.join();
    Block block;
    block.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : samples)
        block.samples_us.insert(block.samples_us.end(), s.begin(), s.end());
    return block;
}

// `rounds` round trips on each of `open` pairs at once.
Block latency_block(std::vector<std::unique_ptr<Pair>>& open, int rounds)
{
    return timed_block(open.size(), rounds, [&](std::size_t p) { open[p]->round_trip(); });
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


// ---- The bridge's commands -------------------------------------------------------------------

class Runtime : public bridge::RuntimeView {
public:
    core::OperationGate& operation_gate() override { return m_gate; }
    asio::awaitable<bool> session_running(std::string) override { co_return true; }
    asio::awaitable<bool> account_session_running(std::string, std::string) override { co_return true; }

private:
    core::OperationGate m_gate;
};

// The extension's side of one session: a real host whose standard streams are our pipes.
struct Extension {
    explicit Extension(core::Child started)
        : child(std::move(started))
    {
    }

    core::Child child;
    core::UniqueFd in, out;
    std::string session_id;
    int next_command = 0;

    std::string read() { return std::string(read_reused()); }
    // The next frame in a buffer kept from one read to the next, as the socat side reads its lines
    // into one buffer: a fresh 400 KB string per piece would charge the peer's allocation to us.
    std::string_view read_reused()
    {
        char header[4];
        take(header, 4);
        auto const size = core::read_le32({ header, 4 });
        if (buffer.size() < size)
            buffer.resize(size);
        take(buffer.data(), size);
        return { buffer.data(), size };
    }
    std::vector<char> buffer;
    void send(std::string_view payload) { write_or_throw(in.get(), frame(payload)); }

private:
    // Frames come through 64 KiB reads, as the socat side reads its lines: a small frame's length
    // and text then take one read, not two. What is larger than the buffer is read in place.
    void take(char* data, std::size_t size)
    {
        for (;;) {
            auto const count = std::min(size, ahead_end - ahead_begin);
            std::memcpy(data, ahead.data() + ahead_begin, count);
            ahead_begin += count;
            data += count;
            size -= count;
            if (size == 0)
                return;
            if (size >= ahead.size()) {
                read_exact(out.get(), data, size);
                return;
            }
            ssize_t const n = ::read(out.get(), ahead.data(), ahead.size());
            if (n <= 0)
                throw std::runtime_error("read failed");
            ahead_begin = 0;
            ahead_end = static_cast<std::size_t>(n);
        }
    }
    std::array<char, 65536> ahead;
    std::size_t ahead_begin = 0;
    std::size_t ahead_end = 0;
};

// The answer the scripted extension gives to one "execute" (or the line socat's side carries).
std::string result_for(std::string_view execute)
{
    auto const message = json::parse(execute);
    return core::to_text(json { { "commandId", message["commandId"] }, { "kind", "result" },
        { "sessionId", message["sessionId"] }, { "state", "finished" } });
}

// The bridge on a runtime as the desktop builds it (an io thread per usable core, at least two, and
// the blocking pool), its port file and recordings in a private folder.
class BridgeRig {
public:
    explicit BridgeRig(std::filesystem::path host, std::size_t io_threads = core::Runtime::default_io_threads())
        : m_host(std::move(host))
        , m_io_threads(io_threads)
        , m_runtime(io_threads)
    {
        static int rigs = 0;
        m_folder = std::filesystem::temp_directory_path()
            / ("vk-bridge-commands-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++rigs));
        std::filesystem::create_directory(m_folder);
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all);
        bridge::BridgeOptions options;
        options.port_file_path = m_folder / bridge::wire::port_file_name("test");
        options.report = [](std::string_view line) {
            std::fprintf(stderr, "bridge: %.*s\n", static_cast<int>(line.size()), line.data());
        };
        options.blocking = m_runtime.blocking_pool().get_executor();
        auto started = bridge::start_automation_bridge(m_runtime.executor(), std::move(options));
        if (!started)
            throw std::runtime_error(started.error().message);
        m_bridge = *started;
    }
    BridgeRig(BridgeRig const&) = delete;
    BridgeRig& operator=(BridgeRig const&) = delete;
    ~BridgeRig()
    {
        m_runtime.stop();
        m_runtime.join();
        m_bridge.reset();
        (void)core::remove_tree(m_folder);
    }

    [[nodiscard]] std::shared_ptr<bridge::AutomationBridge> handle() const { return m_bridge; }
    [[nodiscard]] asio::any_io_executor executor() { return m_runtime.executor(); }
    [[nodiscard]] std::filesystem::path const& folder() const { return m_folder; }
    Runtime& runtime() { return m_view; }

    // What the dispatcher does with a command: a task on the runtime, its outcome handed back.
    template <typename T> std::future<T> start(asio::awaitable<T> work)
    {
        return asio::co_spawn(m_runtime.executor(), std::move(work), asio::use_future);
    }
    [[nodiscard]] std::size_t io_threads() const { return m_io_threads; }

    // A host started for `session_id` as the browser would, paired by the extension's "hello".
    std::unique_ptr<Extension> pair(std::string session_id)
    {
        auto nonce = m_bridge->prepare_pairing(session_id);
        if (!nonce)
            throw std::runtime_error(nonce.error().message);
        auto extension = std::make_unique<Extension>(spawn_piped(m_host, { std::string(origin) }, m_folder));
        extension->in = extension->child.take_stdin();
        extension->out = extension->child.take_stdout();
        extension->session_id = std::move(session_id);
        extension->send(core::to_text(
            json { { "kind", "hello" }, { "nonce", nonce->expose() }, { "origin", std::string(origin) } }));
        if (json::parse(extension->read())["kind"] != "pair")
            throw std::runtime_error("no pair line");
        return extension;
    }

private:
    std::filesystem::path m_host;
    std::filesystem::path m_folder;
    Runtime m_view;
    std::size_t m_io_threads;
    core::Runtime m_runtime;
    std::shared_ptr<bridge::AutomationBridge> m_bridge;
};

json const small_node { { "type", "browser.click" }, { "config", { { "selector", "#publish" } } } };

// One command as the dispatcher hands it over: its id and node, read from the request.
struct Command {
    std::string id;
    json node;
};

// A task on the runtime that issues its commands on a session in turn, each timed alone. The
// dispatcher starts a task of its own for every command; that hop into the runtime and back is
// measured apart, so it is not in these samples.
asio::awaitable<std::vector<double>> command_task(
    std::shared_ptr<bridge::AutomationBridge> bridge, std::string session_id, std::vector<Command> commands)
{
    std::vector<double> samples;
    samples.reserve(commands.size());
    for (auto& command : commands) {
        auto const begin = Clock::now();
        auto executing = bridge::execute_bridge_command(
            bridge, session_id, std::move(command.id), std::move(command.node), "");
        if (!co_await std::move(executing))
            throw std::runtime_error("command failed");
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    co_return samples;
}

// The extension answers `batches` batches of `in_flight` commands: it reads every "execute" of a
// batch, then answers each.
void answer_commands(Extension& extension, int in_flight, int batches, std::string* execute_line = nullptr)
{
    std::vector<std::string> executes(static_cast<std::size_t>(in_flight));
    for (int b = 0; b < batches; ++b) {
        for (auto& execute : executes)
            execute = extension.read();
        for (auto const& execute : executes)
            extension.send(result_for(execute));
    }
    if (execute_line != nullptr)
        *execute_line = executes.back();
}

// The samples of every task of a block started at `start`, once the extensions have answered.
Block gather_block(Clock::time_point start, std::vector<std::future<std::vector<double>>>& tasks,
    std::vector<std::thread>& extensions)
{
    Block block;
    for (auto& task : tasks) {
        auto samples = task.get();
        block.samples_us.insert(block.samples_us.end(), samples.begin(), samples.end());
    }
    block.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& thread : extensions)
        thread.join();
    return block;
}

// `in_flight` copies of the "execute" line, as one batch's bytes.
std::string batch_lines(std::string const& execute_line, int in_flight)
{
    std::string lines;
    for (int i = 0; i < in_flight; ++i)
        lines += execute_line + "\n";
    return lines;
}

// `count` batches on each session at once, each session's task started as the dispatcher starts it.
Block bridge_block(BridgeRig& rig, std::vector<std::unique_ptr<Extension>>& sessions, int in_flight, int count,
    std::string* execute_line = nullptr)
{
    std::vector<std::future<std::vector<double>>> tasks;
    std::vector<std::thread> extensions;
    // `in_flight` tasks on each session keep that many of its commands in flight, numbered
    // `in_flight` apart.
    std::vector<std::vector<Command>> commands;
    for (auto& extension : sessions)
        for (int task = 0; task < in_flight; ++task) {
            auto& mine = commands.emplace_back();
            for (int i = 0; i < count; ++i)
                mine.push_back({ extension->session_id + "-" + std::to_string(extension->next_command + task + i * in_flight),
                    small_node });
        }
    auto const start = Clock::now();
    for (auto& extension : sessions) {
        for (int task = 0; task < in_flight; ++task)
            tasks.push_back(rig.start(command_task(rig.handle(), extension->session_id, std::move(commands[tasks.size()]))));
        extension->next_command += in_flight * count;
        extensions.emplace_back(
            [&extension, in_flight, count, execute_line, first = extension.get() == sessions.front().get()] {
                answer_commands(*extension, in_flight, count, first ? execute_line : nullptr);
            });
    }
    return gather_block(start, tasks, extensions);
}

// The same lines through socat: our TCP peer writes the "execute" lines, the extension reads and
// answers them, the TCP peer reads (and parses, as the bridge does) the results.
void socat_commands(Pair& pair, int in_flight, std::string const& execute_line)
{
    write_or_throw(pair.tcp, batch_lines(execute_line, in_flight));
    for (int i = 0; i < in_flight; ++i)
        write_or_throw(pair.in.get(), result_for(read_line(pair.out.get(), pair.out_buffer)) + "\n");
    for (int i = 0; i < in_flight; ++i)
        (void)json::parse(read_line(pair.tcp, pair.tcp_buffer));
}

// The cheapest a bridge could be on the same runtime and the same host: per session one coroutine
// that writes a batch's "execute" lines in one write and reads and parses the results, with no
// commands to register, time or hand back. Its own TCP peer stands in for the bridge's port.
struct FloorSession {
    std::unique_ptr<Extension> extension;
    std::unique_ptr<asio::ip::tcp::socket> socket;
};

FloorSession open_floor_session(Bench& bench, BridgeRig& rig)
{
    FloorSession session;
    session.extension = std::make_unique<Extension>(bench.start_host());
    session.extension->in = session.extension->child.take_stdin();
    session.extension->out = session.extension->child.take_stdout();
    session.socket = std::make_unique<asio::ip::tcp::socket>(rig.executor());
    session.socket->assign(asio::ip::tcp::v4(), bench.accept());
    return session;
}

// A sample: one batch of `in_flight` answered, as socat's.
asio::awaitable<std::vector<double>> floor_task(asio::ip::tcp::socket& socket, std::string lines, int in_flight, int count)
{
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    std::string buffer;
    std::array<char, 8192> chunk;
    for (int b = 0; b < count; ++b) {
        auto const begin = Clock::now();
        co_await asio::async_write(socket, asio::buffer(lines), asio::use_awaitable);
        for (int i = 0; i < in_flight; ++i) {
            std::size_t end = 0;
            while ((end = buffer.find('\n')) == std::string::npos) {
                auto const n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
                buffer.append(chunk.data(), n);
            }
            if (!core::is_valid_utf8(std::string_view(buffer).substr(0, end))
                || !core::parse_json(std::string_view(buffer).substr(0, end), wire_limit))
                throw std::runtime_error("bad result line");
            buffer.erase(0, end + 1);
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    co_return samples;
}

Block floor_block(BridgeRig& rig, std::vector<FloorSession>& sessions, int in_flight, int count,
    std::string const& execute_line)
{
    auto const lines = batch_lines(execute_line, in_flight);
    std::vector<std::future<std::vector<double>>> tasks;
    std::vector<std::thread> extensions;
    auto const start = Clock::now();
    for (auto& session : sessions) {
        tasks.push_back(rig.start(floor_task(*session.socket, lines, in_flight, count)));
        extensions.emplace_back([&session, in_flight, count] { answer_commands(*session.extension, in_flight, count); });
    }
    return gather_block(start, tasks, extensions);
}

asio::awaitable<int> nothing()
{
    co_return 0;
}

// What a command pays outside the bridge and what socat does not do, measured alone: the
// dispatcher's hop (a task that does nothing, started on the runtime from an outside thread, as the
// window's thread starts each command, and its outcome handed back), and the JSON work on the way
// (the bridge writes "execute" and reads "result"; the host reads and writes "result" again; UTF-8
// checks on both lines).
void command_floor(BridgeRig& rig, std::string const& execute_line)
{
    constexpr int count = 3000;
    std::vector<double> hand_off;
    for (int i = 0; i < count; ++i) {
        auto const begin = Clock::now();
        (void)rig.start(nothing()).get();
        hand_off.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    auto const result = result_for(execute_line);
    auto const node = json::parse(execute_line);
    std::vector<double> json_work;
    std::size_t sink = 0;
    for (int i = 0; i < count; ++i) {
        auto const begin = Clock::now();
        sink += core::to_text(node).size();
        sink += core::is_valid_utf8(execute_line) ? 1 : 0;
        auto const from_extension = core::parse_json(result, wire_limit);
        sink += core::to_text(*from_extension).size();
        sink += core::is_valid_utf8(result) ? 1 : 0;
        sink += core::parse_json(result, wire_limit)->size();
        json_work.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::printf("outside the round trips above, per command (%d samples, sink %zu):\n", count, sink % 10);
    std::printf("  %-28s p50 %.2f us | p99 %.2f us\n", "dispatcher's hop and back",
        vk::bench::percentile(hand_off, 0.5), vk::bench::percentile(hand_off, 0.99));
    std::printf("  %-28s p50 %.2f us | p99 %.2f us\n", "JSON write, parse, UTF-8 check", vk::bench::percentile(json_work, 0.5),
        vk::bench::percentile(json_work, 0.99));
}

void command_round_trips(Bench& bench, BridgeRig& rig, int sessions, int in_flight, int rounds, int per_round)
{
    std::vector<std::unique_ptr<Extension>> ours;
    std::vector<std::unique_ptr<Pair>> socat;
    std::string execute_line;
    for (int i = 0; i < sessions; ++i)
        ours.push_back(rig.pair("bench-" + std::to_string(sessions) + "x" + std::to_string(in_flight) + "-"
            + std::to_string(i)));
    (void)bridge_block(rig, ours, in_flight, 20, &execute_line); // warm up
    for (int i = 0; i < sessions; ++i) {
        socat.push_back(bench.open(Relay::Socat));
        for (int j = 0; j < 20; ++j)
            socat_commands(*socat.back(), in_flight, execute_line);
    }
    std::vector<FloorSession> floor;
    for (int i = 0; i < sessions; ++i)
        floor.push_back(open_floor_session(bench, rig));
    (void)floor_block(rig, floor, in_flight, 20, execute_line); // warm up
    vk::bench::PairedRatio p50, p99, rate, floor_p50, floor_p99, floor_rate;
    Block mine, base, least;
    auto const workers = static_cast<std::size_t>(sessions);
    auto const batch_rate = [in_flight](Block const& block) {
        return static_cast<double>(block.samples_us.size() * static_cast<std::size_t>(in_flight)) / block.seconds;
    };
    // The floor runs next to socat's block, before it in every other pair of rounds.
    vk::bench::interleave(
        rounds, [&](int) { mine = bridge_block(rig, ours, in_flight, per_round); },
        [&](int round) {
            if (round % 4 < 2)
                least = floor_block(rig, floor, in_flight, per_round, execute_line);
            base = timed_block(workers, per_round, [&](std::size_t w) { socat_commands(*socat[w], in_flight, execute_line); });
            if (round % 4 >= 2)
                least = floor_block(rig, floor, in_flight, per_round, execute_line);
        },
        [&](int) {
            p50.add(vk::bench::percentile(mine.samples_us, 0.5), vk::bench::percentile(base.samples_us, 0.5));
            p99.add(vk::bench::percentile(mine.samples_us, 0.99), vk::bench::percentile(base.samples_us, 0.99));
            rate.add(static_cast<double>(mine.samples_us.size()) / mine.seconds, batch_rate(base));
            floor_p50.add(vk::bench::percentile(least.samples_us, 0.5), vk::bench::percentile(base.samples_us, 0.5));
            floor_p99.add(vk::bench::percentile(least.samples_us, 0.99), vk::bench::percentile(base.samples_us, 0.99));
            floor_rate.add(batch_rate(least), batch_rate(base));
        });
    std::printf("execute/result through bridge + host vs socat, %d session(s) x %d in flight, %d per session per round"
                " (a sample: ours, one command answered; socat, all in flight answered; %zu io threads):\n",
        sessions, in_flight, per_round, rig.io_threads());
    p50.print("p50", "us");
    p99.print("p99", "us");
    rate.print("commands/s (higher is better)", "k/s", 1e-3);
    std::printf("  the floor on the same runtime and host (one coroutine per session writing the lines and parsing"
                " the results; a sample: all in flight answered) vs socat:\n");
    floor_p50.print("floor p50", "us");
    floor_p99.print("floor p99", "us");
    floor_rate.print("floor commands/s", "k/s", 1e-3);
    if (sessions == 1 && in_flight == 1 && rig.io_threads() == core::Runtime::default_io_threads())
        command_floor(rig, execute_line);
}

// Seconds for one upload command whose asset goes out in pieces, until its result is back.
double upload_once(BridgeRig& rig, Extension& extension, json const& node, std::size_t* pieces = nullptr,
    std::size_t* piece_line = nullptr)
{
    json copy = node; // the dispatcher hands the command a node of its own
    auto const start = Clock::now();
    auto outcome = rig.start(bridge::execute_bridge_command(rig.handle(), extension.session_id,
        extension.session_id + "-" + std::to_string(extension.next_command++), std::move(copy), ""));
    std::size_t count = 0;
    for (;;) {
        auto const message = extension.read_reused();
        // The pieces are only counted: the peer's own parsing of 400 KB texts is not the bridge's cost.
        if (message.size() < 100'000 && message.find(R"("kind":"execute")") != std::string::npos) {
            extension.send(result_for(message));
            break;
        }
        if (piece_line != nullptr && count == 0)
            *piece_line = message.size() + 1;
        ++count;
    }
    if (!outcome.get())
        throw std::runtime_error("upload failed");
    if (pieces != nullptr)
        *pieces = count;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void asset_transfer(Bench& bench, BridgeRig& rig, int rounds, char const* label, json const& node, std::size_t bytes)
{
    auto extension = rig.pair(std::string("bench-upload-") + label);
    std::size_t pieces = 0;
    std::size_t piece_line = 0;
    (void)upload_once(rig, *extension, node, &pieces, &piece_line); // warm up
    auto socat = bench.open(Relay::Socat);
    std::string const line = "\"" + std::string(piece_line - 3, 'x') + "\"\n";
    double const megabytes = static_cast<double>(bytes) / 1e6;
    vk::bench::PairedRatio rate;
    double mine = 0;
    double base = 0;
    vk::bench::interleave(
        rounds, [&](int) { mine = megabytes / upload_once(rig, *extension, node); },
        [&](int) { base = megabytes / throughput_block(*socat, static_cast<int>(pieces), line); },
        [&](int) { rate.add(mine, base); });
    std::printf("upload asset %s in %zu pieces of %zu-byte lines vs socat carrying as many such lines"
                " (higher is better):\n",
        label, pieces, piece_line);
    rate.print("asset MB/s", "MB/s");
}

// Arms a recording and sends batches of 100 events (about 45 KB) until one is refused at the
// recording's limits (2,000 events, 1,000,000 bytes); each sample is one batch's time from sending to its acknowledgement
// (the whole document is saved before the acknowledgement goes out).
void recording_saves(BridgeRig& rig, int rounds)
{
    constexpr char const* organization = "11111111-2222-4333-8444-555555555555";
    constexpr char const* user = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    constexpr char const* account = "99999999-8888-4777-8666-555555555555";
    std::vector<double> all_ms, last_ms;
    std::size_t last_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        auto extension = rig.pair("bench-recording-" + std::to_string(round));
        auto armed = rig.start(bridge::arm_automation_recording(rig.handle(), rig.runtime(), rig.folder(), account,
            extension->session_id, organization, user, "bench", "bench"));
        auto const execute = extension->read();
        auto const id = json::parse(execute)["node"]["config"]["recordingId"].get<std::string>();
        extension->send(result_for(execute));
        if (!armed.get())
            throw std::runtime_error("arm failed");
        auto const file = rig.folder() / "recordings" / organization / user / (id + ".json");
        double round_last_ms = 0;
        std::size_t round_last_bytes = 0;
        for (int b = 0;; ++b) {
            json events = json::array();
            for (int e = 0; e < 100; ++e)
                events.push_back(json { { "id", "b" + std::to_string(b) + "-" + std::to_string(e) },
                    { "selector", std::string(400, 's') }, { "type", "click" } });
            json batch { { "batchId", b }, { "events", std::move(events) }, { "kind", "recordingBatch" },
                { "recordingId", id }, { "sessionId", extension->session_id } };
            auto const begin = Clock::now();
            extension->send(core::to_text(batch));
            auto const ack = json::parse(extension->read());
            double const ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            if (ack["ok"] != true)
                break; // a limit (2,000 events or 1,000,000 bytes): nothing was saved
            all_ms.push_back(ms);
            round_last_ms = ms;
            round_last_bytes = std::filesystem::file_size(file);
        }
        last_ms.push_back(round_last_ms);
        last_bytes = round_last_bytes;
        json finish { { "events", json::array() }, { "finished", true }, { "kind", "recordingBatch" },
            { "recordingId", id }, { "sessionId", extension->session_id } };
        extension->send(core::to_text(finish));
        (void)extension->read();
    }
    std::printf("recording batch to acknowledgement (file saved), %zu batches over %d recordings:\n", all_ms.size(),
        rounds);
    std::printf("  %-28s p50 %.2f ms | p99 %.2f ms | max %.2f ms\n", "every batch", vk::bench::percentile(all_ms, 0.5),
        vk::bench::percentile(all_ms, 0.99), vk::bench::percentile(all_ms, 1));
    std::printf("  %-28s p50 %.2f ms | max %.2f ms (file %zu bytes)\n", "largest save",
        vk::bench::percentile(last_ms, 0.5), vk::bench::percentile(last_ms, 1), last_bytes);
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
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    // A third argument runs only the parts it names, for profiling one of them: any of
    // "relay", "commands", "sequential", "sessions", "rate", "uploads", "recordings" (comma-separated).
    std::string_view const only = argc > 3 ? argv[3] : "";
    auto const part = [&](std::string_view name) { return only.empty() || only.find(name) != std::string_view::npos; };
    if (part("relay")) {
        latency(bench, 1, rounds, 300);
        latency(bench, 8, rounds, 60);
        throughput(bench, rounds, 50, "quiet");
        BusyCores busy;
        throughput(bench, rounds, 50, "on CPUs 0-1 with two busy loops");
    }
    BridgeRig rig(argv[1]);
    // "commands" runs all three: "sequential", "sessions" and "rate" name one each.
    if (part("commands") || part("sequential")) {
        command_round_trips(bench, rig, 1, 1, rounds, 300);
        // The same on a runtime with one io thread: what handing each wake-up between the shared
        // pool's threads costs.
        BridgeRig alone(argv[1], 1);
        command_round_trips(bench, alone, 1, 1, rounds, 300);
    }
    if (part("commands") || part("sessions"))
        command_round_trips(bench, rig, 8, 1, rounds, 60);
    if (part("commands") || part("rate"))
        command_round_trips(bench, rig, 32, 4, rounds, 10);
    if (part("uploads")) {
        asset_transfer(bench, rig, rounds, "30 MB dataUrl",
            json { { "type", "browser.upload" },
                { "config", { { "dataUrl", "data:" + std::string(30'000'000 - 5, 'a') } } } },
            30'000'000);
        asset_transfer(bench, rig, std::max(3, rounds / 2), "140 MB assetsJson",
            json { { "type", "browser.upload" },
                { "config", { { "assetsJson", std::string(140'000'000, 'j') }, { "mcp", true } } } },
            140'000'000);
    }
    if (part("recordings"))
        recording_saves(rig, rounds);
    return 0;
}
