// A disposable session with Debian's Chromium: started, listed, stopped, and nothing left of it.

#include "proxy_peers.hpp"

#include <vk/engine/proxy/gateway.hpp>
#include <vk/engine/sessions/ephemeral_sessions.hpp>

#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch (a false
// positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;

namespace {

// Suspends only the calling coroutine, so the executor stays free for the browser and gateway work
// that the polling loops below are waiting on; a thread sleep would hold it up.
asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

// Chromium keeps a socket folder in $TMPDIR while it runs: a private one shows whether a session
// leaves its folder behind. Set before the fixture's runtime starts its threads.
class PrivateTemporaryFolder {
protected:
    vk::test::TempDir m_temporary { "vk-tmpdir" };
    // Declared after the folder because its initializer reads that folder's path. Members are
    // destroyed in reverse, so this guard also ends before the folder it names is deleted.
    vk::test::ScopedEnv m_tmpdir { "TMPDIR", m_temporary.path().c_str() };

    // Reads the directory afresh on each call, so a polling loop sees folders appear and vanish.
    // Returning names rather than a count lets a failed comparison print what was left.
    [[nodiscard]] std::vector<std::string> socket_folders() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_temporary.path()))
            if (entry.path().filename().string().starts_with("org.chromium.Chromium."))
                names.push_back(entry.path().filename().string());
        return names;
    }
};

// The order of the bases matters: they are constructed left to right, so TMPDIR is set before
// LoopbackTest exists, and it stays set until LoopbackTest is destroyed. Changing the environment
// while other threads may read it is not safe.
class EphemeralSessionWithChromium : protected PrivateTemporaryFolder, public vk::test::LoopbackTest { };

// The id serves both as the folder name and as the lease's second field, and the test stops the
// session by that same id. With root /tmp/r and id "proxied", the profile is
// /tmp/r/ephemeral-sessions/proxied/user-data, while downloads go to /tmp/r/downloads, outside the
// session's folder.
StartAccountRequest session_request(fs::path const& root, std::string const& id)
{
    auto const session = root / "ephemeral-sessions" / id;
    StartAccountRequest request;
    request.fingerprint_seed = "seed";
    request.user_data_mode = UserDataMode::Ephemeral;
    request.account_id = "acc";
    request.user_data_path = (session / "user-data").string();
    request.cache_path = (session / "cache").string();
    request.download_path = (root / "downloads").string();
    request.lease = LeaseBinding { "", id, "", 0 };
    request.headless = true;
    return request;
}

} // namespace

TEST_F(EphemeralSessionWithChromium, StartListStopLeavesNothingBehind)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    vk::test::TempDir folder;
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
    RuntimeManager manager { vk::test::source_dir() / "tests/support/chromium-wrapper" };
    // No gateway starter is set here: this request names no connection.
    SessionServices services;
    services.runtime = &runtime();
    auto const marker = "--user-data-dir=" + request.user_data_path;

    // The closure is a temporary that lives until run returns, which keeps its reference captures
    // valid across every suspension. Storing the awaitable and running it in a later statement
    // would leave the coroutine with a destroyed closure.
    run([&]() -> asio::awaitable<void> {
        auto started = co_await start_ephemeral_session(manager, request, std::nullopt, services);
        EXPECT_TRUE(started) << (started ? "" : std::get<Error>(started.error()).message);
        // A plain return is not allowed in a coroutine, which rules out the ASSERT macros; hence
        // an EXPECT followed by co_return.
        if (!started)
            co_return;
        auto listed = co_await list_ephemeral_sessions(manager, services);
        EXPECT_EQ(listed.size(), 1u);
        EXPECT_TRUE(fs::exists(session / "user-data" / "Default" / "Preferences"));
        // Waits at most 100 times 100 ms, about 10 seconds, and leaves the verdict to the check
        // after the loop. Two processes carrying the marker mean that more than the first one is
        // up.
        for (int i = 0; i < 100 && vk::test::processes_naming(marker) < 2; ++i)
            co_await pause(100ms);
        EXPECT_GE(vk::test::processes_naming(marker), 2) << "the browser never started its helpers";
        for (int i = 0; i < 100 && socket_folders().empty(); ++i)
            co_await pause(100ms);
        EXPECT_EQ(socket_folders().size(), 1u) << "the browser keeps its socket elsewhere";

        auto stopped = co_await stop_ephemeral_session(manager, "chromium-session", nullptr, services);
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
        // Checked without polling: the session's folder must be gone by the time the stop
        // completes. The processes, in contrast, get up to 10 seconds to disappear.
        EXPECT_FALSE(fs::exists(session));
        EXPECT_TRUE((co_await list_ephemeral_sessions(manager, services)).empty());
        for (int i = 0; i < 100 && vk::test::processes_naming(marker) > 0; ++i)
            co_await pause(100ms);
        EXPECT_EQ(vk::test::processes_naming(marker), 0);
        EXPECT_EQ(socket_folders(), std::vector<std::string> {});
    }());
}

TEST_F(EphemeralSessionWithChromium, ProxiedSessionRunsBehindItsOwnGatewayUntilStopped)
{
    if (!fs::exists("/usr/lib/chromium/chromium") || !engine::test::peers_installed())
        GTEST_SKIP() << "Chromium or a proxy program is not installed";
    engine::test::GatewayUpstreams upstreams(runtime());
    auto const config = upstreams.config();
    vk::test::TempDir folder;
    auto request = session_request(folder.path(), "proxied");
    request.connection = upstreams.peers().http("user", "pass");
    RuntimeManager manager { vk::test::source_dir() / "tests/support/chromium-wrapper" };
    SessionServices services;
    services.runtime = &runtime();
    // Holds config by reference, so config has to be declared before services and outlive each
    // session started through it.
    services.start_gateway
        = [&config](ConnectionConfig const& connection) { return start_local_proxy_gateway(config, connection); };

    run([&]() -> asio::awaitable<void> {
        auto started = co_await start_ephemeral_session(manager, request, std::nullopt, services);
        EXPECT_TRUE(started) << (started ? "" : std::get<Error>(started.error()).message);
        if (!started)
            co_return;
        std::string gateway_url;
        {
            // The inner block ends the read access to the session map before the list and stop
            // calls use the same manager; only a copy of the url leaves it.
            auto map = co_await manager.ephemeral_sessions()->read();
            gateway_url = map->at("proxied").gateway->url();
        }
        // Searches from the end because the scheme has a colon too: a url ending in ":41234" gives
        // 41234.
        auto const port = static_cast<std::uint16_t>(std::stoi(gateway_url.substr(gateway_url.rfind(':') + 1)));
        EXPECT_TRUE(engine::test::accepts_connections(port));
        // The browser was told to use exactly this gateway.
        EXPECT_EQ(vk::test::processes_naming("--proxy-server=" + gateway_url) > 0, true);
        EXPECT_EQ((co_await list_ephemeral_sessions(manager, services)).size(), 1u);

        EXPECT_TRUE(co_await stop_ephemeral_session(manager, "proxied", nullptr, services));
        EXPECT_FALSE(fs::exists(folder.path() / "ephemeral-sessions" / "proxied"));
        // The port is read before the stop, as the session's entry can't be asked for it
        // afterwards. The listener gets about 5 seconds (50 times 100 ms) to close.
        for (int i = 0; i < 50 && engine::test::accepts_connections(port); ++i)
            co_await pause(100ms);
        EXPECT_FALSE(engine::test::accepts_connections(port)) << "the gateway outlived its session";
    }());
}
