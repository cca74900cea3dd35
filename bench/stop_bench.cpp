// What stopping an account browser costs in time, against the floors and the old stop. Ours is the
// engine's end of an account browser (end_account_browser: its windows asked to close, or SIGINT for
// a headless one, then the wait for its exit). The floors are Chromium's own clean exit, caused from
// outside our code: SIGINT to the browser process alone, and in window mode a window manager's close
// (wmctrl asks openbox, which sends WM_DELETE_WINDOW as its close button does). The old stop is the
// last baseline: SIGTERM to the browser's group (kill_browser), which Chromium obeys without writing
// its recent cookies. Debian's Chromium runs on a private Xvfb display, under openbox in window mode.
//
// Usage: stop_bench [--rounds N] [--held-rounds N]
// Each round starts a browser per side on a fresh profile whose start page, served from loopback,
// sets a cookie; a second after the page was served the browser is stopped. The time runs from the
// start of the stop until the browser is reaped. The profile's cookie store is then read with sqlite3
// and the rounds that kept the cookie are counted: what the time buys. Figures are medians, the
// ratio the median of the per-round ratios (sides alternate which goes first).
// Last, the held stop: a window browser whose download never ends holds its quit, and ours waits for
// Chromium's own write of its cookie store before it ends the browser; its time is a figure only.

#include "paired.hpp"

#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>
#include <vk/test/virtual_display.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        m_trickles.clear();
        ::close(m_socket);
    }

    [[nodiscard]] std::string url(char const* path = "/sign-in") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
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
            if (head.starts_with("GET /download ")) {
                ++m_served;
                m_trickles.emplace_back([this, connection] { trickle(connection); });
                continue;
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

    // A download that never ends: its head sets the cookie, then a byte now and then until the
    // bench ends or the browser goes.
    void trickle(int connection)
    {
        std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Disposition: attachment; filename=\"video.bin\"\r\n"
                                 "Set-Cookie: signed-in=yes; Max-Age=86400; Path=/; HttpOnly\r\n"
                                 "Content-Length: 1000000000\r\n\r\n";
        // A first part at once, as a file server sends: Chromium decides that a response is a
        // download only once it has seen the start of the body.
        std::string const first = head + std::string(64 << 10, 'v');
        bool open = ::send(connection, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size());
        while (open && !m_stopping) {
            std::this_thread::sleep_for(200ms);
            open = ::send(connection, "v", 1, MSG_NOSIGNAL) == 1;
        }
        ::close(connection);
    }

    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_served { 0 };
    std::thread m_thread;
    std::vector<std::jthread> m_trickles;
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

enum class Side : std::uint8_t { Engine, SigintAlone, WindowManagerClose, SigtermGroup };

char const* side_name(Side side)
{
    switch (side) {
    case Side::Engine:
        return "ours";
    case Side::SigintAlone:
        return "SIGINT to the browser alone";
    case Side::WindowManagerClose:
        return "window manager's close";
    case Side::SigtermGroup:
        return "old stop: SIGTERM to group";
    }
    return "";
}

// Asks the window manager to close every window of `pid`, as its close button does; the number of
// windows asked.
int close_through_window_manager(pid_t pid)
{
    core::ProcessOptions list;
    list.program = "/usr/bin/wmctrl";
    list.arguments = { "-l", "-p" };
    auto listed = core::run_program(list, 1 << 20, 10'000ms);
    if (!listed)
        return 0;
    int asked = 0;
    std::istringstream lines(listed->standard_output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string window;
        std::string desktop;
        long owner = 0;
        if (!(fields >> window >> desktop >> owner) || owner != pid)
            continue;
        core::ProcessOptions close;
        close.program = "/usr/bin/wmctrl";
        close.arguments = { "-i", "-c", window };
        if (auto closed = core::run_program(close, 4096, 10'000ms); closed && closed->status.success())
            ++asked;
    }
    return asked;
}

struct Bench {
    core::Runtime& runtime;
    CookiePage& page;
    fs::path browser;
    fs::path root;
    int kept = 0;

    // Seconds from the start of the stop until the browser is reaped; negative when the round failed.
    double stop_once(bool headless, Side side, int round, char const* path = "/sign-in")
    {
        auto request = std::make_shared<engine::StartAccountRequest>();
        auto const dir = root
            / ("round-" + std::to_string(round) + (headless ? "-headless-" : "-window-")
                + std::to_string(static_cast<int>(side)) + path);
        request->account_id = "2b3c4d5e-0000-4000-8000-000000000bbb";
        request->platform = "instagram";
        request->environment_os = engine::EnvironmentOs::Windows;
        request->fingerprint_digest = "sha256:" + std::string(64, 'a');
        request->user_data_path = (dir / "user-data").string();
        request->cache_path = (dir / "cache").string();
        request->download_path = (dir / "downloads").string();
        request->connection = engine::DirectConnection {};
        request->lease = engine::LeaseBinding { "l", "s", "d", 1 };
        request->startup_url = page.url(path);
        request->headless = headless;
        int const served = page.served();
        auto launched = engine::launch_browser(browser, *request, std::nullopt);
        if (!launched) {
            std::fprintf(stderr, "stop_bench: %s\n", launched.error().message.c_str());
            return -1;
        }
        auto child = std::move(*launched);
        auto const opened_by = Clock::now() + 60s;
        while (page.served() == served && Clock::now() < opened_by)
            std::this_thread::sleep_for(20ms);
        if (page.served() == served) {
            std::fprintf(stderr, "stop_bench: the browser never opened its page\n");
            return -1;
        }
        std::this_thread::sleep_for(1s);

        auto const start = Clock::now();
        auto ended = asio::co_spawn(
            runtime.executor(),
            [&]() -> asio::awaitable<engine::Result<>> {
                auto executor = co_await asio::this_coro::executor;
                switch (side) {
                case Side::Engine:
                    co_return co_await engine::end_account_browser(
                        child, request, engine::RuntimeTimings {}, &runtime.blocking_pool());
                case Side::SigintAlone:
                    if (::kill(child.pid(), SIGINT) != 0)
                        co_return engine::fail(engine::ErrorKind::StopFailed, "SIGINT failed");
                    break;
                case Side::WindowManagerClose: {
                    // wmctrl is a blocking program run: the browser's own exit is what is timed.
                    auto const pid = child.pid();
                    auto asked = co_await core::run_blocking(
                        runtime.blocking_pool(), [pid] { return close_through_window_manager(pid); });
                    if (asked == 0)
                        co_return engine::fail(engine::ErrorKind::StopFailed, "no window to close");
                    break;
                }
                case Side::SigtermGroup:
                    co_return co_await engine::kill_browser(child, engine::runtime_defaults::terminate_wait);
                }
                // The floors wait for the browser's own exit, then end what it left, as ours does.
                (void)co_await child.wait_exited(executor);
                co_return co_await engine::kill_browser(child, engine::runtime_defaults::terminate_wait);
            }(),
            asio::use_future)
                         .get();
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ended) {
            std::fprintf(stderr, "stop_bench: the stop failed: %s\n", ended.error().message.c_str());
            return -1;
        }
        if (cookie_kept(request->user_data_path))
            ++kept;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return seconds;
    }
};

// Starts openbox on the current display and waits until it manages it.
std::optional<core::Child> start_window_manager()
{
    core::ProcessOptions openbox;
    openbox.program = "/usr/bin/openbox";
    auto started = core::spawn(openbox);
    if (!started)
        return std::nullopt;
    core::ProcessOptions xprop;
    xprop.program = "/usr/bin/xprop";
    xprop.arguments = { "-root", "_NET_SUPPORTING_WM_CHECK" };
    for (int i = 0; i < 300; ++i) {
        auto output = core::run_program(xprop, 4096, 10'000ms);
        if (output && output->standard_output.find("window id") != std::string::npos)
            return std::move(*started);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int held_rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--held-rounds") == 0 && i + 1 < argc)
            held_rounds = std::max(0, std::atoi(argv[++i]));
    }
    fs::path const chromium = "/usr/lib/chromium/chromium";
    for (char const* needed : { "/usr/lib/chromium/chromium", "/usr/bin/Xvfb", "/usr/bin/sqlite3", "/usr/bin/openbox",
             "/usr/bin/wmctrl", "/usr/bin/xprop" }) {
        if (!fs::exists(needed)) {
            std::printf("  skipped: %s is not installed\n", needed);
            return 0;
        }
    }
    test::VirtualDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "stop_bench: Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto window_manager = start_window_manager();
    if (!window_manager) {
        std::fprintf(stderr, "stop_bench: openbox did not take the display\n");
        return 1;
    }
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
        std::printf("  %s (ratio: ours / the other side)\n", headless ? "headless" : "window, under openbox");
        std::vector<Side> others { Side::SigintAlone, Side::WindowManagerClose, Side::SigtermGroup };
        if (headless)
            others.erase(others.begin() + 1);
        for (Side const other : others) {
            bench::PairedRatio times;
            double ours = 0;
            double baseline = 0;
            int kept[2] = {};
            bench.kept = 0;
            bench::interleave(
                rounds,
                [&](int round) {
                    int const before = bench.kept;
                    ours = bench.stop_once(headless, Side::Engine, round);
                    kept[0] += bench.kept - before;
                },
                [&](int round) {
                    int const before = bench.kept;
                    baseline = bench.stop_once(headless, other, round);
                    kept[1] += bench.kept - before;
                },
                [&](int) {
                    if (ours > 0 && baseline > 0)
                        times.add(ours, baseline);
                    else
                        failed = true;
                });
            std::string const label = std::string("vs ") + side_name(other);
            times.print(label.c_str(), "ms", 1000);
            std::printf("  %-28s ours %d/%d rounds | baseline %d/%d rounds\n", "  cookie set 1 s before kept", kept[0],
                rounds, kept[1], rounds);
        }
    }
    if (held_rounds > 0) {
        std::vector<double> times;
        bench.kept = 0;
        for (int round = 0; round < held_rounds; ++round) {
            double const seconds = bench.stop_once(false, Side::Engine, round, "/download");
            if (seconds > 0)
                times.push_back(seconds);
            else
                failed = true;
        }
        std::printf("  %-28s ours %10.2f ms (%.2f..%.2f, %d rounds) | cookie set 1 s before kept %d/%d\n",
            "held stop (download, window)", bench::median(times) * 1000, bench::percentile(times, 0) * 1000,
            bench::percentile(times, 1) * 1000, held_rounds, bench.kept, held_rounds);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    (void)window_manager->kill_group(SIGTERM);
    (void)window_manager->try_wait();
    return failed ? 1 : 0;
}
