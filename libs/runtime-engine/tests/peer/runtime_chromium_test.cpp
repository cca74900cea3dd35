#include <vk/engine/account_start.hpp>
#include <vk/engine/launch/profile_holder.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_home.hpp>
#include <vk/test/virtual_display.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;

namespace {

constexpr char const* chromium = "/usr/lib/chromium/chromium";

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

class RuntimeWithChromium : public test::LoopbackTest { };

// The login a stop must keep: the cookie a site sets when the user signs in.
std::pair<std::string, std::string> const sign_in_cookie { "Set-Cookie",
    "signed-in=yes; Max-Age=86400; Path=/; HttpOnly" };

// A site whose /sign-in page sets that cookie.
void serve_sign_in(vk::test::FakeHttpServer& site)
{
    site.route("GET", "/sign-in", [](vk::test::FakeRequest const&) {
        vk::test::FakeResponse response;
        response.headers = { { "Content-Type", "text/html" }, sign_in_cookie };
        response.body = "<!doctype html><title>signed in</title><p>signed in</p>";
        return response;
    });
}

std::string host_name()
{
    char name[256] = {};
    (void)::gethostname(name, sizeof name - 1);
    return name;
}

// The names of the cookies in a profile's store, read with the sqlite3 program; the file is read as
// it lies, without a journal of its own.
std::vector<std::string> stored_cookie_names(fs::path const& profile)
{
    core::ProcessOptions options;
    options.program = "/usr/bin/sqlite3";
    options.arguments = { "-readonly", "file:" + (profile / "Default/Cookies").string() + "?immutable=1",
        "SELECT name FROM cookies" };
    auto output = core::run_program(options, 1 << 20, std::chrono::milliseconds(30'000));
    EXPECT_TRUE(output && output->status.success()) << (output ? output->standard_error : output.error().message);
    std::vector<std::string> names;
    if (!output)
        return names;
    std::istringstream lines(output->standard_output);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// Whether Chromium recorded a clean quit in the profile: it marks every run "Crashed" at its start
// and "Normal" only when it quits cleanly, never when a signal ends it.
bool quit_cleanly(fs::path const& profile)
{
    auto const preferences = core::read_file(profile / "Default/Preferences", 1 << 22);
    return preferences && preferences->find("\"exit_type\":\"Normal\"") != std::string::npos;
}

StartAccountRequest window_request(std::string const& account, std::optional<std::string> url)
{
    auto const account_dir = *core::app_data_dir() / "accounts" / account;
    StartAccountRequest request;
    request.account_id = account;
    request.platform = "instagram";
    request.environment_os = EnvironmentOs::Windows;
    request.fingerprint_digest = "sha256:" + std::string(64, 'a');
    request.user_data_path = (account_dir / "user-data").string();
    request.cache_path = (account_dir / "cache").string();
    request.download_path = (account_dir / "downloads").string();
    request.connection = DirectConnection {};
    request.lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    request.startup_url = std::move(url);
    request.headless = false;
    return request;
}

bool seen_request(vk::test::FakeHttpServer const& site, std::string const& path)
{
    for (auto const& seen : site.requests())
        if (seen.path == path)
            return true;
    return false;
}

bool wait_for_request(vk::test::FakeHttpServer const& site, std::string const& path)
{
    for (int i = 0; i < 600 && !seen_request(site, path); ++i)
        ::usleep(100'000);
    return seen_request(site, path);
}

// Runs xdotool with `arguments` on the current display; its standard output.
std::optional<std::string> xdotool(std::vector<std::string> arguments)
{
    core::ProcessOptions options;
    options.program = "/usr/bin/xdotool";
    options.arguments = std::move(arguments);
    auto output = core::run_program(options, 1 << 16, std::chrono::milliseconds(20'000));
    if (!output || !output->status.success())
        return std::nullopt;
    return output->standard_output;
}

} // namespace

// Chromium writes its cookie store every half minute and when it quits cleanly; SIGTERM ends it
// without that last write. A page sets a cookie (a user signs in) and the account is stopped a
// second later: the cookie is in the profile's store, in window and in headless mode, and no lock
// naming the ended browser stays in the profile. A user's desktop has a window manager, which puts
// a frame around each window; the engine must not need one.
TEST_F(RuntimeWithChromium, StopKeepsTheCookieAPageJustSet)
{
    if (!fs::exists(chromium) || !fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/sqlite3")
        || !fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop"))
        GTEST_SKIP() << "Chromium, Xvfb, openbox, xprop or sqlite3 is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    vk::test::FakeHttpServer site;
    serve_sign_in(site);
    auto const browser = vk::test::source_dir() / "tests/support/chromium-wrapper";

    struct Case {
        char const* name;
        bool headless;
        bool window_manager;
    };
    std::optional<core::Child> window_manager;
    for (auto const& [name, headless, managed] : { Case { "window", false, false }, Case { "headless", true, false },
             Case { "window under a window manager", false, true } }) {
        SCOPED_TRACE(name);
        if (managed && !window_manager) {
            core::ProcessOptions openbox;
            openbox.program = "/usr/bin/openbox";
            auto started_manager = core::spawn(openbox);
            ASSERT_TRUE(started_manager);
            window_manager.emplace(std::move(*started_manager));
            core::ProcessOptions xprop;
            xprop.program = "/usr/bin/xprop";
            xprop.arguments = { "-root", "_NET_SUPPORTING_WM_CHECK" };
            bool managing = false;
            for (int i = 0; i < 300 && !managing; ++i) {
                auto output = core::run_program(xprop, 4096, std::chrono::milliseconds(10'000));
                managing = output && output->standard_output.find("window id") != std::string::npos;
                if (!managing)
                    ::usleep(100'000);
            }
            ASSERT_TRUE(managing) << "openbox never took the display";
        }
        test::TempHome home;
        site.clear_requests();
        std::string const account = "2b3c4d5e-0000-4000-8000-00000000001f";
        auto request = window_request(account, site.base_url() + "/sign-in");
        request.headless = headless;

        RuntimeManager manager(browser);
        manager.use_blocking_pool(runtime().blocking_pool());
        auto started = run(start_account(manager, request, {}), 120s);
        ASSERT_TRUE(started);
        for (int i = 0; i < 600 && site.requests().empty(); ++i)
            ::usleep(100'000);
        ASSERT_FALSE(site.requests().empty()) << "the browser never opened the page";
        auto const pid = run([&]() -> asio::awaitable<pid_t> {
            auto runtimes = co_await manager.account_runtimes()->read();
            co_return static_cast<pid_t>(runtimes->at(account).pid);
        }());
        // Time for the browser to read the answer and take its cookie, well inside the store's
        // half-minute write.
        ::sleep(1);
        auto stopped = run(stop_account(manager, account, std::nullopt), 60s);
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_THAT(stored_cookie_names(request.user_data_path), ::testing::Contains("signed-in"));
        std::error_code no_lock;
        auto const lock = fs::read_symlink(fs::path(request.user_data_path) / browser_lock_name, no_lock);
        EXPECT_NE(lock.string(), host_name() + "-" + std::to_string(pid)) << "the ended browser's lock stayed";
    }
}

TEST_F(RuntimeWithChromium, StopLeavesNoProcessOfTheProfile)
{
    if (!fs::exists(chromium))
        GTEST_SKIP() << "Chromium is not installed";
    test::TempHome home;
    auto const profile = (home.root() / "chromium-profile").string();
    core::ProcessOptions options;
    options.program = chromium;
    options.arguments = { "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--no-first-run", "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "about:blank" };
    auto child = core::spawn(options);
    ASSERT_TRUE(child) << child.error().message;

    RuntimeManager manager { fs::path(chromium) };
    run(
        [&]() -> asio::awaitable<void> {
            auto request = std::make_shared<StartAccountRequest>();
            request->account_id = "a";
            request->user_data_path = profile;
            request->lease = LeaseBinding { "l", "s", "d", 1 };
            (void)co_await register_account_runtime(manager, request, std::move(*child), std::nullopt);
            // Let the browser start its helpers, so the stop has a whole family to end. A starting
            // browser forks short-lived children too, so one reading of two can fall back to one: wait
            // for two readings in a row. The waits are generous: a browser starts and ends slowly on a
            // loaded machine.
            int readings_with_family = 0;
            for (int i = 0; i < 300 && readings_with_family < 2; ++i) {
                co_await pause(100ms);
                bool const family = vk::test::processes_naming("--user-data-dir=" + profile) >= 2;
                readings_with_family = family ? readings_with_family + 1 : 0;
            }
            EXPECT_EQ(readings_with_family, 2) << "the browser never kept a helper running";
            auto stopped = co_await stop_account(manager, "a", request->lease);
            EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
            for (int i = 0; i < 300 && vk::test::processes_naming("--user-data-dir=" + profile) > 0; ++i)
                co_await pause(100ms);
            EXPECT_EQ(vk::test::processes_naming("--user-data-dir=" + profile), 0);
        }(),
        120s);
}

// A window outlives the program that started it when that program crashes. The next program knows
// nothing of it (here: a second manager over the same data folder while the first one's browser
// lives on), yet must leave its profile alone: a commit, a restore and a start all refuse before
// they touch anything. Once that browser is gone, its stale lock holds nothing.
TEST_F(RuntimeWithChromium, AWindowThatOutlivedItsProgramKeepsItsProfile)
{
    if (!fs::exists(chromium) || !fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Chromium or Xvfb is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    test::TempHome home;
    auto const browser = vk::test::source_dir() / "tests/support/chromium-wrapper";

    std::string const account = "2b3c4d5e-0000-4000-8000-00000000000e";
    auto const request = window_request(account, std::nullopt);
    fs::path const profile = request.user_data_path;
    auto const error_of = [](auto const& failed) {
        return std::holds_alternative<Error>(failed.error()) ? std::get<Error>(failed.error()) : Error {};
    };

    RuntimeManager crashed(browser);
    crashed.use_blocking_pool(runtime().blocking_pool());
    auto started = run(start_account(crashed, request, {}), 120s);
    ASSERT_TRUE(started) << error_of(started).message;
    auto const lock = profile / browser_lock_name;
    for (int i = 0; i < 600 && !fs::is_symlink(lock); ++i)
        ::usleep(100'000);
    ASSERT_TRUE(fs::is_symlink(lock)) << "the browser never locked its profile";

    RuntimeManager fresh(browser);
    fresh.use_blocking_pool(runtime().blocking_pool());
    std::vector<std::string> steps;
    ProfileSyncHooks const hooks { [&steps](std::string_view step) {
        steps.emplace_back(step);
        return EIO;
    } };
    // No platform is needed: each refusal comes before the first request.
    std::string const api = "http://127.0.0.1:9";
    auto const refusal = [](auto const& result) { return result ? std::string("done") : result.error(); };
    EXPECT_EQ(
        refusal(run(commit_account_user_data(fresh,
            CommitRequest { account, profile.string(), "156.0", 0, request.lease, api, core::Secret("t") }, hooks))),
        profile_sync_messages::profile_in_use);
    EXPECT_EQ(refusal(run(restore_account_user_data(
                  fresh, RestoreRequest { account, profile.string(), 1, api, core::Secret("t") }, hooks))),
        profile_sync_messages::profile_in_use);
    EXPECT_THAT(steps, ::testing::IsEmpty());
    auto second = run(start_account(fresh, request, {}), 120s);
    ASSERT_FALSE(second) << "a second browser was started on the profile";
    EXPECT_EQ(error_of(second).kind, ErrorKind::AlreadyRunning) << error_of(second).message;

    // The window is killed and leaves its lock behind: the next start takes the profile.
    auto const pid = run([&]() -> asio::awaitable<pid_t> {
        auto runtimes = co_await crashed.account_runtimes()->read();
        co_return static_cast<pid_t>(runtimes->at(account).pid);
    }());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(fs::is_symlink(lock)) << "a killed browser leaves its lock";
    // The stop of the killed browser removes the lock it left; a crash of the whole program leaves
    // it, as here made again.
    ASSERT_TRUE(run(stop_account(crashed, account, std::nullopt)));
    EXPECT_FALSE(fs::is_symlink(lock));
    fs::create_symlink(host_name() + "-" + std::to_string(pid), lock);
    auto restarted = run(start_account(fresh, request, {}), 120s);
    ASSERT_TRUE(restarted) << error_of(restarted).message;
    EXPECT_TRUE(run(stop_account(fresh, account, std::nullopt)));
}

// A browser that holds its quit when asked to close (a leave-site question on a half-written post,
// armed by a click as Chromium requires; a download that never ends) keeps running. SIGTERM would
// lose the cookies its store has not written yet, so the stop waits for Chromium's own periodic
// write: a cookie set a second before the stop is in the store afterwards. Meanwhile the stop holds
// no other account: the snapshot and another account's start and stop answer at once.
TEST_F(RuntimeWithChromium, StopOfABrowserThatHoldsItsQuitKeepsItsCookies)
{
    if (!fs::exists(chromium) || !fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/sqlite3")
        || !fs::exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "Chromium, Xvfb, xdotool or sqlite3 is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    vk::test::FakeHttpServer site;
    site.route("GET", "/draft", [](vk::test::FakeRequest const&) {
        vk::test::FakeResponse response;
        response.headers = { { "Content-Type", "text/html" } };
        response.body = "<!doctype html><title>draft</title><body style=\"margin:0;height:100vh\"><script>"
                        "document.body.addEventListener('click', () => {"
                        " window.onbeforeunload = e => { e.preventDefault(); e.returnValue = ''; };"
                        " fetch('/armed'); });</script><p>a half-written post</p></body>";
        return response;
    });
    site.route("GET", "/armed", [](vk::test::FakeRequest const&) {
        vk::test::FakeResponse response;
        response.headers = { { "Content-Type", "text/plain" }, sign_in_cookie };
        return response;
    });
    site.route("GET", "/download", [](vk::test::FakeRequest const&) {
        vk::test::FakeResponse response;
        response.headers = { { "Content-Type", "application/octet-stream" },
            { "Content-Disposition", "attachment; filename=\"video.bin\"" }, sign_in_cookie };
        response.body = std::string(1 << 20, 'v');
        response.stall_after_body_bytes = 64 << 10;
        return response;
    });
    auto const browser = vk::test::source_dir() / "tests/support/chromium-wrapper";

    struct Case {
        char const* name;
        char const* page;
        char const* cookie_set_by; // the request whose answer sets the cookie
        bool click;
    };
    for (auto const& [name, page, cookie_set_by, click] :
        { Case { "leave-site question armed by a click", "/draft", "/armed", true },
            Case { "download that never ends", "/download", "/download", false } }) {
        SCOPED_TRACE(name);
        test::TempHome home;
        site.clear_requests();
        std::string const account = "2b3c4d5e-0000-4000-8000-000000000020";
        auto const request = window_request(account, site.base_url() + page);
        RuntimeManager manager(browser);
        manager.use_blocking_pool(runtime().blocking_pool());
        auto started = run(start_account(manager, request, {}), 120s);
        ASSERT_TRUE(started);
        ASSERT_TRUE(wait_for_request(site, page)) << "the browser never opened the page";
        auto const pid = run([&]() -> asio::awaitable<pid_t> {
            auto runtimes = co_await manager.account_runtimes()->read();
            co_return static_cast<pid_t>(runtimes->at(account).pid);
        }());
        if (click) {
            // Chromium shows the question only on a page the user has used: a real click, tried
            // until the page reports it.
            for (int i = 0; i < 100 && !seen_request(site, cookie_set_by); ++i) {
                auto const windows = xdotool({ "search", "--onlyvisible", "--pid", std::to_string(pid) });
                if (windows && !windows->empty())
                    (void)xdotool({ "mousemove", "--window", windows->substr(0, windows->find('\n')), "300", "300",
                        "click", "1" });
                ::usleep(300'000);
            }
        }
        ASSERT_TRUE(wait_for_request(site, cookie_set_by));
        ::sleep(1);

        auto other = [] {
            core::ProcessOptions options;
            options.program = vk::test::test_program("fake_browser");
            return core::spawn(options);
        }();
        ASSERT_TRUE(other);
        run(
            [&]() -> asio::awaitable<void> {
                std::optional<Result<AccountRuntimeRecord>> held;
                std::atomic<bool> held_done { false };
                auto stop_held = [&]() -> asio::awaitable<void> {
                    held = co_await stop_account(manager, account, std::nullopt);
                    held_done = true;
                };
                asio::co_spawn(co_await asio::this_coro::executor, stop_held(), asio::detached);
                co_await pause(1s);
                auto const answers_quickly = [](auto since) { return std::chrono::steady_clock::now() - since < 1s; };
                auto since = std::chrono::steady_clock::now();
                (void)co_await get_local_runtime_state(manager);
                EXPECT_TRUE(answers_quickly(since)) << "the snapshot waited for the stop";
                auto other_request = std::make_shared<StartAccountRequest>(window_request("other", "about:blank"));
                since = std::chrono::steady_clock::now();
                (void)co_await register_account_runtime(manager, other_request, std::move(*other), std::nullopt);
                EXPECT_TRUE(answers_quickly(since)) << "another account's start waited for the stop";
                EXPECT_TRUE(co_await stop_account(manager, "other", std::nullopt));

                for (int i = 0; i < 900 && !held_done; ++i)
                    co_await pause(100ms);
                EXPECT_TRUE(held_done && *held) << "the stop did not end";
            }(),
            120s);
        EXPECT_THAT(stored_cookie_names(request.user_data_path), ::testing::Contains("signed-in"));
    }
}

// An extension that may run in the background keeps Chromium up after its last window closed.
// Closing the windows is then not enough; SIGINT ends the browser cleanly, its cookie kept, instead
// of the signals at the end of the terminate wait.
TEST_F(RuntimeWithChromium, StopQuitsABrowserThatRunsOnWithoutWindows)
{
    if (!fs::exists(chromium) || !fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/sqlite3"))
        GTEST_SKIP() << "Chromium, Xvfb or sqlite3 is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    vk::test::FakeHttpServer site;
    serve_sign_in(site);
    test::TempHome home;
    auto const extension = home.root() / "background-extension";
    fs::create_directories(extension);
    std::ofstream(extension / "manifest.json") << R"({"manifest_version": 3, "name": "runs in the background",
        "version": "1.0", "permissions": ["background"], "background": {"service_worker": "worker.js"}})";
    std::ofstream(extension / "worker.js") << "chrome.runtime.onInstalled.addListener(() => {});\n";

    std::string const account = "2b3c4d5e-0000-4000-8000-000000000021";
    auto request = window_request(account, site.base_url() + "/sign-in");
    request.extension_paths = { extension.string() };
    RuntimeManager manager(vk::test::source_dir() / "tests/support/chromium-wrapper");
    manager.use_blocking_pool(runtime().blocking_pool());
    auto started = run(start_account(manager, request, {}), 120s);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_for_request(site, "/sign-in")) << "the browser never opened the page";
    ::sleep(1);
    auto stopped = run(stop_account(manager, account, std::nullopt), 60s);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(quit_cleanly(request.user_data_path)) << "the browser was ended by a signal";
    EXPECT_THAT(stored_cookie_names(request.user_data_path), ::testing::Contains("signed-in"));
}
