/*
 * Runs the start, list, extend and stop calls for ephemeral browser sessions against a fake
 * browser program, and checks the returned records as well as the folders left on disk. A fixture
 * test first adjusts the timings and services, then starts sessions through the fixture's helpers
 * inside a coroutine handed to run, and reads the outcome from the session list, the set of
 * starting sessions or the file system. Sessions still running at the end of such a test are ended
 * through the manager before its coroutine returns. Two plain tests cover the idle time-out limits
 * and the expiry clock.
 */
#include <vk/engine/sessions/ephemeral_sessions.hpp>

#include <vk/engine/ephemeral.hpp>

#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch (a false
// positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Waits on a timer of the coroutine's own executor, so only this coroutine is suspended and other
// work on that executor can go on. The result of the wait is dropped.
asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

// Turns the three outcomes of a start into one string, so a test can compare them with a single
// check that also shows the message on failure. ExitRefusal is tested first because
// std::get<Error> throws when the variant holds the other type.
std::string message_of(std::expected<EphemeralSessionRecord, StartFailure> const& started)
{
    if (started)
        return "started";
    if (std::holds_alternative<ExitRefusal>(started.error()))
        return "exiting";
    return std::get<Error>(started.error()).message;
}

class EphemeralSessions : public test::LoopbackTest {
protected:
    EphemeralSessions()
    {
        // Must come before the manager is built, since its constructor receives the timings.
        m_timings.watch_period = 50ms;
        m_manager = std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings);
        m_services.runtime = &runtime();
        // Kept short so that ordinary starts are quick. Tests that need an early browser exit to
        // be noticed raise it to one second.
        m_services.exit_check = 50ms;
        // Captures the fixture and reads the flag on each call, so a test can switch to the
        // exiting state after the services are set up.
        m_services.exiting = [this] { return m_exiting.load(); };
    }

    fs::path session_dir(std::string const& id) const { return m_folder.path() / "ephemeral-sessions" / id; }

    // Builds a request that is accepted as it stands; tests copy it and change one field to
    // provoke a refusal. Profile and cache lie side by side in the session's folder, while
    // downloads go outside it.
    StartAccountRequest request(std::string const& id) const
    {
        StartAccountRequest request;
        request.fingerprint_seed = "seed";
        request.user_data_mode = UserDataMode::Ephemeral;
        request.account_id = "acc";
        request.environment_os = EnvironmentOs::Windows;
        request.user_data_path = (session_dir(id) / "user-data").string();
        request.cache_path = (session_dir(id) / "cache").string();
        request.download_path = (m_folder.path() / "downloads").string();
        request.connection = DirectConnection {};
        // The id here has to equal the folder name used in the paths above, or the request does
        // not count as isolated.
        request.lease = LeaseBinding { "", id, "", 0 };
        request.headless = true;
        return request;
    }

    // The request is taken by value so that the coroutine frame owns it; the caller's temporary
    // may be gone by the time the body runs.
    asio::awaitable<std::expected<EphemeralSessionRecord, StartFailure>> start(
        StartAccountRequest request, std::optional<std::uint64_t> idle)
    {
        co_return co_await start_ephemeral_session(*m_manager, std::move(request), idle, m_services);
    }
    // An overload, not a defaulted coroutine parameter (g++ 12 may destroy one twice).
    asio::awaitable<std::expected<EphemeralSessionRecord, StartFailure>> start(StartAccountRequest request)
    {
        // This local may go out of scope on return: the inner coroutine has copied it into its own
        // frame by then.
        std::optional<std::uint64_t> const no_idle_timeout;
        return start(std::move(request), no_idle_timeout);
    }

    // Sorted because ElementsAre compares position by position and the tests do not depend on the
    // listing order. The order is that of text, so "s10" comes before "s2".
    asio::awaitable<std::vector<std::string>> listed()
    {
        std::vector<std::string> ids;
        for (auto const& record : co_await list_ephemeral_sessions(*m_manager, m_services))
            ids.push_back(record.session_id);
        std::sort(ids.begin(), ids.end());
        co_return ids;
    }

    // Expects the id to be in the map, so call it only for a session that was started and has not
    // been removed.
    asio::awaitable<std::uint32_t> pid_of(std::string id)
    {
        auto map = co_await m_manager->ephemeral_sessions()->read();
        co_return map->at(id).pid;
    }

    // Declared first and so destroyed last, after the manager whose sessions write into it.
    test::TempDir m_folder;
    RuntimeTimings m_timings;
    std::unique_ptr<RuntimeManager> m_manager;
    SessionServices m_services;
    std::atomic<bool> m_exiting { false };
};

} // namespace

// A missing value gives the default of 300 seconds; a given one is pulled into the range 30 to
// 3600.
TEST(EphemeralIdleTimeout, DefaultsAndClamps)
{
    struct Case {
        std::optional<std::uint64_t> requested;
        std::uint64_t effective;
    };
    // Values on both sides of each limit: 29 rises to 30 and 3601 falls to 3600. Zero is a given
    // value, so it becomes 30 and not the default.
    Case const cases[] = { { std::nullopt, 300 }, { 0, 30 }, { 29, 30 }, { 30, 30 }, { 3600, 3600 }, { 3601, 3600 },
        { UINT64_MAX, 3600 } };
    for (auto const& c : cases)
        EXPECT_EQ(effective_idle_timeout(c.requested), c.effective) << c.requested.value_or(999999);
}

TEST(EphemeralClock, MillisecondsAhead)
{
    // Read before the call under test, so the result can't be less than 300,000 ms ahead of it
    // while the clock runs forward. The upper check leaves five seconds for a slow machine.
    auto const now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto const later = epoch_millis_after(300s);
    EXPECT_GE(later, now + 300'000);
    EXPECT_LT(later, now + 305'000);
}

TEST_F(EphemeralSessions, StartListAndStopWithTheMediaSessionRemovedFirst)
{
    std::vector<std::string> media_removed;
    run([&]() -> asio::awaitable<void> {
        auto started = co_await start(request("s1"), 29);
        EXPECT_EQ(message_of(started), "started");
        // The ASSERT macros use a plain return, which a coroutine can't contain. Leaving by
        // co_return keeps the lines below from reading a record that isn't there.
        if (!started)
            co_return;
        EXPECT_EQ(started->session_id, "s1");
        EXPECT_EQ(started->fingerprint_id, "fp_acc");
        EXPECT_EQ(started->idle_timeout_secs, 30u);
        EXPECT_TRUE(started->headless);
        // The bound is computed after the start has returned, so it uses 29 seconds, one less than
        // the effective 30, to allow for the time in between.
        EXPECT_GE(started->expires_at_ms, epoch_millis_after(29s));
        EXPECT_TRUE(fs::exists(session_dir("s1") / ".vellumkite-ephemeral.json"));
        EXPECT_TRUE(fs::exists(session_dir("s1") / "user-data" / "vellumkite-fingerprint.json"));
        EXPECT_THAT(co_await listed(), ElementsAre("s1"));

        auto remover = [&](std::string_view id) { media_removed.emplace_back(id); };
        auto stopped = co_await stop_ephemeral_session(*m_manager, "s1", remover, m_services);
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
        EXPECT_FALSE(fs::exists(session_dir("s1")));
        EXPECT_THAT(co_await listed(), IsEmpty());

        // Stopping a session twice is an error, not a silent success.
        auto again = co_await stop_ephemeral_session(*m_manager, "s1", remover, m_services);
        EXPECT_FALSE(again);
        if (!again) {
            EXPECT_EQ(again.error().message, "account is not running locally");
        }
        auto unknown = co_await stop_ephemeral_session(*m_manager, "never", remover, m_services);
        EXPECT_FALSE(unknown);
    }());
    // The callback ran for all three stops, also for the two that failed, so it does not depend on
    // the session being found.
    EXPECT_THAT(media_removed, ElementsAre("s1", "s1", "never"));
}

TEST_F(EphemeralSessions, RefusesBeforeTakingAPlaceOrWritingAnything)
{
    run([&]() -> asio::awaitable<void> {
        std::string const not_isolated
            = "failed to launch browser: ephemeral session requires an isolated session id and fresh fingerprint seed";
        // Each copy breaks one condition of isolation: the mode, the session id, or the seed being
        // present and not empty.
        auto persistent = request("s1");
        persistent.user_data_mode = UserDataMode::Persistent;
        auto no_id = request("s1");
        no_id.lease.session_id.clear();
        auto no_seed = request("s1");
        no_seed.fingerprint_seed.reset();
        auto empty_seed = request("s1");
        empty_seed.fingerprint_seed = "";
        for (auto const& refused : { persistent, no_id, no_seed, empty_seed })
            EXPECT_EQ(message_of(co_await start(refused)), not_isolated);
        // Not even the parent folder exists, which shows that the refusal came before any disk
        // work. The empty set below shows that no place stays taken.
        EXPECT_FALSE(fs::exists(m_folder.path() / "ephemeral-sessions"));
        EXPECT_EQ(m_manager->starting_sessions().size(), 0u);

        // The fixture sets no start_gateway, so a request that needs a proxy can't be served,
        // although it is otherwise valid.
        auto proxied = request("s1");
        proxied.connection = ProxyConnection { "p", 1, "http", "proxy.example", 3128, std::nullopt, std::nullopt };
        EXPECT_EQ(message_of(co_await start(proxied)), "proxy is unavailable: local proxy gateway is unavailable");

        m_exiting = true;
        EXPECT_EQ(message_of(co_await start(request("s1"))), "exiting");
        EXPECT_FALSE(fs::exists(session_dir("s1")));
        EXPECT_EQ(m_manager->starting_sessions().size(), 0u);
    }());
}

TEST_F(EphemeralSessions, CapCountsStartingSessionsAndFreesThePlaceOfAnExitedBrowser)
{
    run(
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 15; ++i) {
                auto started = co_await start(request("s" + std::to_string(i)));
                EXPECT_EQ(message_of(started), "started") << i;
            }
            // Stands for a start in progress elsewhere. With 15 browsers running it takes the 16th
            // place, so the next start must be refused.
            EXPECT_TRUE(m_manager->starting_sessions().insert("starting-elsewhere"));
            EXPECT_EQ(message_of(co_await start(request("s15"))),
                "failed to launch browser: 已达到本机临时浏览器最大并发上限（16），请先停止不再使用的会话");
            EXPECT_FALSE(fs::exists(session_dir("s15")));

            // A browser that has exited gives its place to the next start.
            ::kill(static_cast<pid_t>(co_await pid_of("s3")), SIGKILL);
            // The kill takes effect some time later, so poll for up to 100 times 50 ms, five
            // seconds. The place inserted by hand is not a listed session, hence 15 and not 16.
            for (int i = 0; i < 100; ++i) {
                auto const ids = co_await listed();
                if (ids.size() != 15)
                    break;
                co_await pause(50ms);
            }
            // Now 14 browsers and one starting session make 15, which leaves room for exactly one
            // more.
            EXPECT_EQ(message_of(co_await start(request("s15"))), "started");
            EXPECT_FALSE(fs::exists(session_dir("s3")));
            // No real start stands behind this entry, so nothing else would release it.
            m_manager->starting_sessions().erase("starting-elsewhere");
            co_await end_ephemeral_sessions(*m_manager);
        }(),
        120s);
}

TEST_F(EphemeralSessions, TwoStartsOfOneIdLetExactlyOneThrough)
{
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first = asio::co_spawn(executor, start(request("same")), asio::use_awaitable);
        auto second = co_await start(request("same"));
        auto first_result = co_await std::move(first);
        std::vector<std::string> outcomes { message_of(first_result), message_of(second) };
        // Either start may win. Sorting puts the refusal first, whichever of the two received it.
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_THAT(outcomes, ElementsAre("account is already running locally", "started"));
        co_await end_ephemeral_sessions(*m_manager);
    }());
}

TEST_F(EphemeralSessions, BrowserThatExitsAtOnceLeavesNothingAndTheIdCanStartAgain)
{
    // Long enough for the fake browser to have exited even on a loaded machine.
    m_services.exit_check = 1s;
    run([&]() -> asio::awaitable<void> {
        {
            // Makes the fake browser exit with code 3. The inner scope ends before the second
            // start, which needs a browser that stays up.
            test::ScopedEnv exits("VK_FAKE_BROWSER_EXIT", "3");
            EXPECT_EQ(message_of(co_await start(request("s1"))),
                "failed to launch browser: browser exited immediately with exit code: 3");
        }
        EXPECT_FALSE(fs::exists(session_dir("s1")));
        EXPECT_EQ(message_of(co_await start(request("s1"))), "started");
        co_await end_ephemeral_sessions(*m_manager);
    }());
}

TEST_F(EphemeralSessions, UseExtendsAndAnIdleSessionEnds)
{
    // Lowers the floor, or the one-second time-outs below would be raised to 30 seconds and the
    // idle session would outlive the test.
    m_services.min_idle_timeout_secs = 1;
    run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(message_of(co_await start(request("idle"), 1)), "started");
        EXPECT_EQ(message_of(co_await start(request("used"), 1)), "started");
        // Gives 0 when the session is not listed, so the later comparison with the first expiry
        // fails if the session was lost.
        auto expiry = [&]() -> asio::awaitable<std::uint64_t> {
            for (auto const& record : co_await list_ephemeral_sessions(*m_manager, m_services))
                if (record.session_id == "used")
                    co_return record.expires_at_ms;
            co_return 0;
        };
        auto const before = co_await expiry();
        // Kept in use past its idle time-out, while the other one is left alone.
        for (int i = 0; i < 6; ++i) {
            // Six pauses of 300 ms make 1.8 seconds, longer than the one-second time-out, while
            // each single gap stays well below it.
            co_await pause(300ms);
            EXPECT_EQ(co_await extend_ephemeral_session(*m_manager, "used", m_services), SessionUse::Extended);
        }
        EXPECT_GT(co_await expiry(), before);
        EXPECT_THAT(co_await listed(), ElementsAre("used"));
        EXPECT_FALSE(fs::exists(session_dir("idle")));
        EXPECT_EQ(co_await extend_ephemeral_session(*m_manager, "idle", m_services), SessionUse::Unknown);

        ::kill(static_cast<pid_t>(co_await pid_of("used")), SIGKILL);
        // Extended until the kernel has ended the browser; then Ended, or Unknown when the watcher
        // saw the exit first.
        auto use = SessionUse::Extended;
        // Bounded at about five seconds, so a browser that never ends fails the check below
        // instead of hanging the test.
        for (int i = 0; i < 100 && use == SessionUse::Extended; ++i) {
            co_await pause(50ms);
            use = co_await extend_ephemeral_session(*m_manager, "used", m_services);
        }
        EXPECT_NE(use, SessionUse::Extended);
        EXPECT_THAT(co_await listed(), IsEmpty());
        // When the watcher saw the exit first, its folder removal runs on the blocking pool just
        // after the entry left the map.
        for (int i = 0; i < 100 && fs::exists(session_dir("used")); ++i)
            co_await pause(20ms);
        EXPECT_FALSE(fs::exists(session_dir("used")));
    }());
}

TEST_F(EphemeralSessions, GatewayLivesAsLongAsItsSession)
{
    m_services.exit_check = 1s;
    // Shared, because the gateway's stop callback keeps its own copy and may be destroyed at
    // another time than this test's.
    auto stopped = std::make_shared<std::atomic<int>>(0);
    // Ignores the connection and returns a gateway that only counts how often it is stopped. The
    // coroutine reads its capture from the lambda object, so that object has to stay in m_services
    // while the coroutine runs.
    m_services.start_gateway
        = [stopped](ConnectionConfig const&) -> asio::awaitable<Result<std::optional<LocalProxyGateway>>> {
        co_return std::optional<LocalProxyGateway>(LocalProxyGateway("http://127.0.0.1:9", [stopped] { ++*stopped; }));
    };
    run([&]() -> asio::awaitable<void> {
        auto proxied = request("p1");
        proxied.connection = ProxyConnection { "p", 1, "http", "proxy.example", 3128, std::nullopt, std::nullopt };
        EXPECT_EQ(message_of(co_await start(proxied)), "started");
        EXPECT_EQ(stopped->load(), 0);
        // Also shows that a stop works without a callback for media sessions.
        EXPECT_TRUE(co_await stop_ephemeral_session(*m_manager, "p1", nullptr, m_services));
        EXPECT_EQ(stopped->load(), 1);

        // A failed start stops the gateway it started.
        test::ScopedEnv exits("VK_FAKE_BROWSER_EXIT", "0");
        // Exit code 0 is a failed start as well: a browser that ends during the exit check is no
        // session, however cleanly it ended. The count then goes from 1 to 2.
        EXPECT_NE(message_of(co_await start(proxied)), "started");
        EXPECT_EQ(stopped->load(), 2);
    }());
}
