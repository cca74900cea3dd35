// What stopping an account browser costs in time: the engine's end of an account browser
// (end_account_browser: its windows asked to close, or SIGINT for a headless one, then the wait for
// its exit) against the old stop as the baseline (kill_browser: SIGTERM to the browser's group, which
// Chromium obeys without writing its recent cookies). Debian's Chromium runs on a private Xvfb
// display without a window manager, in window and in headless mode.
//
// Usage: stop_bench [--rounds N]
// Each round starts a browser per side on a fresh profile whose start page, served from loopback,
// sets a cookie; a second after the page was served the browser is stopped. The time runs from the
// start of the stop until the browser is reaped. The profile's cookie store is then read with sqlite3
// and the rounds that kept the cookie are counted: what the time buys. Figures are medians, the
// ratio the median of the per-round ratios (sides alternate which goes first).

#include "paired.hpp"

#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>
#include <vk/test/virtual_display.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace vk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A page on 127.0.0.1 that sets a cookie, one connection at a time: all a browser's start page needs.
class CookiePage {
public:
    CookiePage()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_socket, 16) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("stop_bench: cannot listen on 127.0.0.1");
            std::exit(1);
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    CookiePage(CookiePage const&) = delete;
    CookiePage& operator=(CookiePage const&) = delete;
    ~CookiePage()
    {
        m_stopping = true;
        m_thread.join();
        ::close(m_socket);
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/sign-in"; }
    [[nodiscard]] int served() const { return m_served.load(); }

private:
    void serve()
    {
        while (!m_stopping) {
            pollfd ready { m_socket, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            int const connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd readable { connection, POLLIN, 0 };
                if (::poll(&readable, 1, 5000) <= 0)
                    break;
                ssize_t const n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            bool const page = head.starts_with("GET /sign-in ");
            std::string const body = page ? "<!doctype html><title>signed in</title><p>signed in</p>" : "";
            std::string response = std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                + "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size())
                + "\r\n";
            if (page)
                response += "Set-Cookie: signed-in=yes; Max-Age=86400; Path=/; HttpOnly\r\n";
            response += "\r\n" + body;
            (void)!::write(connection, response.data(), response.size());
            ::close(connection);
            if (page)
                ++m_served;
        }
    }

    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_served { 0 };
    std::thread m_thread;
};

bool cookie_kept(fs::path const& profile)
{
    core::ProcessOptions options;
    options.program = "/usr/bin/sqlite3";
    options.arguments = { "-readonly", "file:" + (profile / "Default/Cookies").string() + "?immutable=1",
        "SELECT name FROM cookies" };
    auto output = core::run_program(options, 1 << 20, 30'000ms);
    return output && output->standard_output.find("signed-in") != std::string::npos;
}

enum class Side : std::uint8_t { Engine, SigtermBaseline };

struct Bench {
    core::Runtime& runtime;
    CookiePage& page;
    fs::path browser;
    fs::path root;
    int kept[2][2] = {};

    // Seconds from the start of the stop until the browser is reaped; negative when the round failed.
    double stop_once(bool headless, Side side, int round)
    {
        auto request = std::make_shared<engine::StartAccountRequest>();
        auto const dir = root
            / ("round-" + std::to_string(round) + (headless ? "-headless" : "-window")
                + (side == Side::Engine ? "-engine" : "-sigterm"));
        request->account_id = "2b3c4d5e-0000-4000-8000-000000000bbb";
        request->platform = "instagram";
        request->environment_os = engine::EnvironmentOs::Windows;
        request->fingerprint_digest = "sha256:" + std::string(64, 'a');
        request->user_data_path = (dir / "user-data").string();
        request->cache_path = (dir / "cache").string();
        request->download_path = (dir / "downloads").string();
        request->connection = engine::DirectConnection {};
        request->lease = engine::LeaseBinding { "l", "s", "d", 1 };
        request->startup_url = page.url();
        request->headless = headless;
        int const served = page.served();
        auto launched = engine::launch_browser(browser, *request, std::nullopt);
        if (!launched) {
            std::fprintf(stderr, "stop_bench: %s\n", launched.error().message.c_str());
            return -1;
        }
        auto const opened_by = Clock::now() + 60s;
        while (page.served() == served && Clock::now() < opened_by)
            std::this_thread::sleep_for(20ms);
        if (page.served() == served) {
            std::fprintf(stderr, "stop_bench: the browser never opened its page\n");
            return -1;
        }
        std::this_thread::sleep_for(1s);

        engine::AccountRuntime account { .request = request,
            .child = std::move(*launched),
            .pid = 0,
            .status = engine::RuntimeStatus::Running,
            .lease = request->lease,
            .lease_deadline = {},
            .gateway = std::nullopt,
            .syncing = false };
        auto* pool = &runtime.blocking_pool();
        auto const start = Clock::now();
        auto ended = asio::co_spawn(
            runtime.executor(),
            [&]() -> asio::awaitable<engine::Result<>> {
                if (side == Side::Engine)
                    co_return co_await engine::end_account_browser(
                        account, engine::runtime_defaults::terminate_wait, pool);
                co_return co_await engine::kill_browser(account.child, engine::runtime_defaults::terminate_wait);
            }(),
            asio::use_future)
                         .get();
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended) {
            std::fprintf(stderr, "stop_bench: the stop failed: %s\n", ended.error().message.c_str());
            return -1;
        }
        if (cookie_kept(request->user_data_path))
            ++kept[headless ? 1 : 0][side == Side::Engine ? 0 : 1];
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return seconds;
    }
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    fs::path const chromium = "/usr/lib/chromium/chromium";
    if (!fs::exists(chromium) || !fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/sqlite3")) {
        std::printf("  skipped: Chromium, Xvfb or sqlite3 is not installed\n");
        return 0;
    }
    test::VirtualDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "stop_bench: Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    char pattern[] = "/tmp/vk-stop-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("stop_bench: cannot make a folder");
        return 1;
    }
    fs::path const root = pattern;

    core::Runtime runtime(2, 2);
    CookiePage page;
    Bench bench { runtime, page, fs::path(VK_BENCH_SOURCE_DIR) / "tests/support/chromium-wrapper", root };
    bool failed = false;
    for (bool const headless : { false, true }) {
        bench::PairedRatio times;
        double ours = 0;
        double baseline = 0;
        bench::interleave(
            rounds, [&](int round) { ours = bench.stop_once(headless, Side::Engine, round); },
            [&](int round) { baseline = bench.stop_once(headless, Side::SigtermBaseline, round); },
            [&](int) {
                if (ours > 0 && baseline > 0)
                    times.add(ours, baseline);
                else
                    failed = true;
            });
        auto const& kept = bench.kept[headless ? 1 : 0];
        times.print(headless ? "stop, headless" : "stop, window", "ms", 1000);
        std::printf("  %-28s ours %d/%d rounds | baseline %d/%d rounds\n", "  cookie set 1 s before kept", kept[0],
            rounds, kept[1], rounds);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return failed ? 1 : 0;
}
