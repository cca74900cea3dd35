#include <vk/engine/runtime_manager.hpp>

#include <vk/test/loopback.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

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
