#include <vk/engine/account_start.hpp>
#include <vk/engine/launch/profile_holder.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/folders.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_home.hpp>
#include <vk/test/virtual_display.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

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

} // namespace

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
    auto const account_dir = *core::app_data_dir() / "accounts" / account;
    auto const profile = account_dir / "user-data";
    StartAccountRequest request;
    request.account_id = account;
    request.platform = "instagram";
    request.environment_os = EnvironmentOs::Windows;
    request.fingerprint_digest = "sha256:" + std::string(64, 'a');
    request.user_data_path = profile.string();
    request.cache_path = (account_dir / "cache").string();
    request.download_path = (account_dir / "downloads").string();
    request.connection = DirectConnection {};
    request.lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    request.headless = false;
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
    ASSERT_TRUE(run(stop_account(crashed, account, std::nullopt)));
    EXPECT_TRUE(fs::is_symlink(lock)) << "a killed browser leaves its lock";
    auto restarted = run(start_account(fresh, request, {}), 120s);
    ASSERT_TRUE(restarted) << error_of(restarted).message;
    EXPECT_TRUE(run(stop_account(fresh, account, std::nullopt)));
}
