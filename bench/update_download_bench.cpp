// Update download throughput on loopback: the updater's whole download (HTTP client, progress
// cadence, the package streamed to "pending-update.tmp" while hashed, minisign verification, flush
// and rename) against the curl program fetching the same file to a file in the same folder. Plain
// HTTP from a small in-process server; the two run in alternating order and the figures are the
// medians of the per-round ratios of time and of processor time (ours: this process less the
// server's thread; curl: the child). Each round also takes the floor of the work: a plain socket
// receive and file write of the same bytes with both digests on the way.
//
// Usage: update_download_bench [rounds]

#include "paired.hpp"
#include "updater/minisign.hpp"
#include "updater/update_download.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the file byte for byte; one that cannot be opened gives an empty string, not an error.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// User and system time added up in seconds: 1 s 500000 µs of user time and 250000 µs of system
// time give 1.75. RUSAGE_SELF takes in every thread of the process, the server's among them;
// RUSAGE_CHILDREN takes in just children that have ended and been waited for.
double cpu_seconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    auto const seconds
        = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the calling thread alone, from that thread's start, so a span of work is the difference
// of two calls made on the same thread.
double thread_cpu_seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The floor of the updater's work: the same bytes received over a plain socket and written to a
// file in 256 KiB reads and writes, with the two digests the update must compute (SHA-256 and the
// BLAKE2b minisign prehash) taken on the way, all on this thread. Its processor time.
double plain_receive_cpu_seconds(sockaddr_in const& server, std::filesystem::path const& file, std::size_t expected)
{
    double const before = thread_cpu_seconds();
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || out < 0 || ::connect(fd, reinterpret_cast<sockaddr const*>(&server), sizeof(server)) != 0)
        std::exit(1);
    std::string_view const request = "GET /package HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        std::exit(1);
    auto sha256 = vk::core::Sha256::create();
    auto prehash = vk::desktop::minisign::Prehasher::create();
    constexpr std::size_t piece = 256 * 1024;
    auto const buffer = std::make_unique_for_overwrite<char[]>(piece);
    // The response head may come in pieces or share a read with the first body bytes, so reads
    // gather in `head` until its blank line turns up.
    bool in_body = false;
    std::string head;
    std::size_t received = 0;
    for (;;) {
        auto const n = ::read(fd, buffer.get(), piece);
        // The server closes the connection after the package, which ends the loop. A read error
        // ends it too, and the byte count after the loop catches the short body.
        if (n <= 0)
            break;
        std::string_view bytes(buffer.get(), static_cast<std::size_t>(n));
        if (!in_body) {
            head.append(bytes);
            auto const end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            in_body = true;
            // What follows the blank line is already body and has to be hashed and written as
            // well. With a 90-byte head in a first read of 1000 bytes, `end` is 86 and the last
            // 910 bytes go on. The view points into `head`, which must not change while it is
            // used; with in_body set, nothing appends to it again.
            bytes = std::string_view(head).substr(end + 4);
        }
        sha256->update(bytes);
        prehash->update(bytes);
        if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::exit(1);
        received += bytes.size();
    }
    (void)sha256->finish();
    (void)prehash->finish();
    ::close(fd);
    ::close(out);
    if (received != expected)
        std::exit(1);
    return thread_cpu_seconds() - before;
}

// `arguments` holds the program's path first and must not be empty. The result is false both when
// run_program gives no result and when the program ends without success.
bool run(std::vector<std::string> arguments)
{
    vk::core::ProcessOptions options;
    options.program = arguments.front();
    options.arguments.assign(arguments.begin() + 1, arguments.end());
    auto output = vk::core::run_program(options, 1 << 16, std::chrono::seconds(120));
    return output && output->status.success();
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    constexpr std::size_t package_bytes = 128 * 1024 * 1024;
    // The process id in the name keeps benches running at the same time out of each other's files.
    auto const folder = fs::temp_directory_path() / ("vk-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string package(package_bytes, '\0');
    // The fixed seed gives the same package on each run. Its size is a multiple of 8, so the loop
    // fills it to the last byte.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
        auto const word = random();
        std::memcpy(package.data() + i, &word, 8);
    }
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before minisign reads the file.
        std::ofstream(folder / "package", std::ios::binary) << package;
    }
    // -W makes a key without a password, so neither command stops to ask for one. Signing leaves
    // package.minisig beside the package.
    if (!run({ "/usr/bin/minisign", "-G", "-p", (folder / "pub").string(), "-s", (folder / "sec").string(), "-W" })
        || !run({ "/usr/bin/minisign", "-S", "-s", (folder / "sec").string(), "-m", (folder / "package").string() })) {
        std::fprintf(stderr, "minisign is needed to sign the package\n");
        return 1;
    }
    auto const public_key = vk::core::base64_encode(read_text(folder / "pub"));
    auto const signature = vk::core::base64_encode(read_text(folder / "package.minisig"));

    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one at bind; getsockname then writes the
    // chosen port back into `address`, which the URL and the floor's connection both use.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 8);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string const url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/package";
    // The server thread's processor time since it started, stored after each connection; a reader
    // takes the difference of two values.
    std::atomic<double> server_cpu { 0 };
    // Connections the server has finished. Six are done before round 2, where ours comes first and
    // makes it 7; nine are done before round 3, where curl makes it 10 and ours 11.
    std::atomic<int> served { 0 };
    // Serves one connection at a time and sends the package whatever path is asked for. It uses
    // `package` and the counters by reference, so they must outlive the thread.
    std::thread server([&] {
        std::string const head
            = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n";
        for (;;) {
            int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto const n = ::read(fd, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // `bytes` is a copy of each view, so trimming it as parts are sent leaves the head and
            // the package whole for the next connection.
            for (std::string_view bytes : { std::string_view(head), std::string_view(package) }) {
                while (!bytes.empty()) {
                    // MSG_NOSIGNAL turns a client that has gone away into an error result; without
                    // it SIGPIPE could end the process.
                    auto const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            // The time is stored before the count goes up, so whoever sees the new count also sees
            // this connection's time. The close comes last, so a client that reads to the end of
            // the stream knows it has been counted.
            server_cpu = thread_cpu_seconds();
            ++served;
            ::close(fd);
        }
    });

    vk::core::Runtime runtime;
    vk::desktop::UpdateRelease release;
    release.download_url = url;
    release.signature = signature;
    std::atomic<int> events { 0 };
    auto const seconds_of = [](auto&& job) {
        auto const start = Clock::now();
        job();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    vk::bench::PairedRatio time;
    vk::bench::PairedRatio cpu;
    vk::bench::PairedRatio floor_cpu;
    // The samples of the current round: the first two jobs below fill them and the third pairs
    // them, so it has to run after both.
    double ours = 0;
    double curl = 0;
    double ours_cpu = 0;
    double curl_cpu = 0;
    bool failed = false;
    vk::bench::interleave(
        rounds,
        [&](int round) {
            double const process_before = cpu_seconds(RUSAGE_SELF);
            double const server_before = server_cpu;
            ours = seconds_of([&] {
                // The coroutine runs on the runtime's executor, and get() blocks this thread until
                // it ends, so the measured time spans the whole download.
                auto digest = boost::asio::co_spawn(runtime.executor(),
                    vk::desktop::receive_update_package(
                        runtime, release, public_key, std::nullopt,
                        [&](vk::desktop::UpdateProgress const&) { ++events; }, folder / "updates"),
                    boost::asio::use_future)
                                  .get();
                if (!digest) {
                    std::fprintf(stderr, "download failed: %s\n", digest.error().c_str());
                    failed = true;
                }
            });
            // The client may have all bytes before the server has done with the connection (three a
            // round: ours and curl's in turn, then the floor's).
            while (served.load() < 3 * round + 1 + (round % 2 == 0 ? 0 : 1))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // RUSAGE_SELF also holds what the server thread spent on sending, which is taken off
            // here; the wait above lets the server store its time first.
            ours_cpu = cpu_seconds(RUSAGE_SELF) - process_before - (server_cpu - server_before);
        },
        [&](int) {
            double const children_before = cpu_seconds(RUSAGE_CHILDREN);
            curl = seconds_of([&] {
                if (!run({ "/usr/bin/curl", "-sf", "-o", (folder / "curl-package").string(), url })) {
                    std::fprintf(stderr, "curl failed\n");
                    failed = true;
                }
            });
            curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
        },
        [&](int) {
            time.add(ours, curl);
            cpu.add(ours_cpu, curl_cpu);
            // The floor is set against curl's processor time, the same baseline as `cpu`, so the
            // two printed ratios can be compared directly.
            floor_cpu.add(plain_receive_cpu_seconds(address, folder / "plain-package", package_bytes), curl_cpu);
        });
    if (failed)
        return 1;
    if (fs::file_size(folder / "updates" / vk::desktop::pending_package_name) != package_bytes)
        return 1;
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the server's loop. The descriptor is
    // closed only after the join, so the thread cannot call accept4 on a closed or reused number.
    server.join();
    ::close(listener);
    fs::remove_all(folder);

    auto const mib = static_cast<double>(package_bytes) / (1024.0 * 1024.0);
    std::printf("update download, %.0f MiB on loopback, download + verify + store vs curl -o file:\n", mib);
    time.print("time (lower is better)", "s");
    cpu.print("processor time", "s");
    // Throughput is the inverse of time: 128 MiB in 0.5 s is 256 MiB/s, and a time ratio of 1.25
    // prints as a throughput ratio of 0.80.
    std::printf("  throughput: updater %.0f MiB/s, curl %.0f MiB/s; throughput ratio %.2f\n", mib / time.ours(),
        mib / time.baseline(), 1 / time.ratio());

    floor_cpu.print("floor: receive + write + digests", "s");
    std::printf("  (the floor: the same bytes read and written 256 KiB at a time over a plain socket, with SHA-256\n"
                "   and the BLAKE2b minisign prehash on the way, on one thread; its processor time vs curl's)\n");
    return 0;
}
