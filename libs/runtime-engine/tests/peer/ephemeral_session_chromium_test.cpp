// A disposable session with Debian's Chromium: started, listed, stopped, and nothing left of it.

#include <vk/engine/sessions/ephemeral_sessions.hpp>

#include <vk/test/processes.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fstream>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch (a false
// positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

class EphemeralSessionWithChromium : public test::LoopbackTest { };

} // namespace

TEST_F(EphemeralSessionWithChromium, StartListStopLeavesNothingBehind)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    test::TempDir folder;
    auto const session = folder.path() / "ephemeral-sessions" / "chromium-session";
    StartAccountRequest request;
    request.fingerprint_seed = "seed";
    request.user_data_mode = UserDataMode::Ephemeral;
    request.account_id = "acc";
    request.user_data_path = (session / "user-data").string();
    request.cache_path = (session / "cache").string();
    request.download_path = (folder.path() / "downloads").string();
    request.lease = LeaseBinding { "", "chromium-session", "", 0 };
    request.headless = true;
    RuntimeManager manager { test::source_dir() / "tests/support/chromium-wrapper" };
    SessionServices services;
    services.runtime = &runtime();
    auto const marker = "--user-data-dir=" + request.user_data_path;

    run([&]() -> asio::awaitable<void> {
        auto started = co_await start_ephemeral_session(manager, request, std::nullopt, services);
        EXPECT_TRUE(started) << (started ? "" : std::get<Error>(started.error()).message);
        if (!started)
            co_return;
        auto listed = co_await list_ephemeral_sessions(manager, services);
        EXPECT_EQ(listed.size(), 1u);
        EXPECT_TRUE(fs::exists(session / "user-data" / "Default" / "Preferences"));
        for (int i = 0; i < 100 && vk::test::processes_naming(marker) < 2; ++i)
            co_await pause(100ms);
        EXPECT_GE(vk::test::processes_naming(marker), 2) << "the browser never started its helpers";

        auto stopped = co_await stop_ephemeral_session(manager, "chromium-session", nullptr, services);
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
        EXPECT_FALSE(fs::exists(session));
        EXPECT_TRUE((co_await list_ephemeral_sessions(manager, services)).empty());
        for (int i = 0; i < 100 && vk::test::processes_naming(marker) > 0; ++i)
            co_await pause(100ms);
        EXPECT_EQ(vk::test::processes_naming(marker), 0);
    }());
}
