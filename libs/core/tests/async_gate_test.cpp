/*
 * Tests a gate that admits many shared holders or one exclusive holder, and serves requests in a
 * fair order. A grant lives in a guard object: assigning an empty guard or leaving its scope gives
 * it back. The ordering tests run on one strand and call settle() after each spawn, so that the
 * new coroutine is already waiting before the next step; the log then shows the order of grants.
 * The load test runs without that strand and counts with atomics, and the last test drives its own
 * io_context by hand.
 */
#include "async_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

class OperationGateTest : public core::testing::StrandTest { };

// With S1 holding, X queues and then S2 asks. S2 could share with S1, but has to stay behind X.
TEST_F(OperationGateTest, SharedRequestWaitsBehindAnEarlierExclusiveOne)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        core::OperationGate gate;
        std::vector<std::string> log;
        auto s1 = co_await gate.acquire_shared();

        // Keeps X inside the gate until the test sends, so the state with X holding can be
        // observed.
        auto release_x = core::make_one_shot<bool>();
        // co_spawn keeps the closure alive until the coroutine ends, so captures stay usable after
        // a suspension. The lambda is mutable because receiving changes the moved-in receiver.
        asio::co_spawn(
            strand,
            [&, may_release = std::move(release_x.receiver)]() mutable -> asio::awaitable<void> {
                auto x = co_await gate.acquire_exclusive();
                log.push_back("X");
                (void)co_await may_release.receive();
            },
            asio::detached);
        // X must be queued before S2 asks; without this step the order of the two requests would
        // not be fixed.
        co_await core::testing::settle();
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                auto s2 = co_await gate.acquire_shared();
                log.push_back("S2");
            },
            asio::detached);
        co_await core::testing::settle();
        EXPECT_THAT(log, IsEmpty()) << "S2 overtook the waiting exclusive request";

        // Releasing S1 empties the gate, which lets X in while S2 keeps waiting.
        s1 = {};
        co_await core::testing::settle();
        EXPECT_THAT(log, ElementsAre("X"));

        // The X coroutine now ends, and its guard goes with it, which makes room for S2.
        release_x.sender.send(true);
        co_await core::testing::settle();
        EXPECT_THAT(log, ElementsAre("X", "S2"));
    });
}

TEST_F(OperationGateTest, OverlappingSharedHoldersDoNotStarveAnExclusiveRequest)
{
    // A relay of shared holders: each new one asks while the previous one still holds, so the
    // shared count never drops to zero on its own. An unfair gate would serve X only at the end.
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        core::OperationGate gate;
        std::vector<std::string> log;
        // The holder that starts the relay; X below has to wait for it.
        auto held = co_await gate.acquire_shared();
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                auto x = co_await gate.acquire_exclusive();
                log.push_back("X");
            },
            asio::detached);
        co_await core::testing::settle();

        constexpr int relay_length = 50;
        std::vector<core::OneShotSender<bool>> releases;
        for (int i = 0; i < relay_length; ++i) {
            auto release = core::make_one_shot<bool>();
            releases.push_back(std::move(release.sender));
            asio::co_spawn(
                strand,
                [&, may_release = std::move(release.receiver)]() mutable -> asio::awaitable<void> {
                    auto s = co_await gate.acquire_shared();
                    log.push_back("S");
                    (void)co_await may_release.receive();
                },
                asio::detached);
            // The new request has to be made before the previous holder lets go, otherwise the
            // shared count could reach zero and the test would prove nothing.
            co_await core::testing::settle();
            // Round 0 releases the initial holder; round i releases the holder from round i - 1,
            // so round 1 sends on releases[0].
            if (i == 0)
                held = {};
            else
                releases[static_cast<std::size_t>(i - 1)].send(true);
            co_await core::testing::settle();
        }
        // The loop leaves the last holder inside, as no later round releases it.
        releases.back().send(true);
        co_await core::testing::settle();

        // Fifty "S" entries and one "X" make 51, so no request was left waiting.
        EXPECT_EQ(log.size(), relay_length + 1U);
        // EXPECT does not stop the test, and front() on an empty vector is undefined. GoogleTest's
        // ASSERT macros use a plain return, which a coroutine may not contain.
        if (log.empty())
            co_return;
        // X was queued before the first relay member asked, so it goes in as soon as the initial
        // holder leaves.
        EXPECT_EQ(log.front(), "X");
    });
}

TEST_F(OperationGateTest, WithdrawnExclusiveRequestLetsTheSharedOnesBehindItIn)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        core::OperationGate gate;
        std::vector<std::string> log;
        auto s1 = co_await gate.acquire_shared();

        auto x_done = core::make_one_shot<bool>();
        asio::co_spawn(
            strand,
            [&, done = std::move(x_done.sender)]() mutable -> asio::awaitable<void> {
                // S1 is held throughout the wait, so this request can end only by its time-out.
                auto x = co_await core::with_timeout(gate.acquire_exclusive(), 20ms);
                log.push_back(x ? "X" : "X timed out");
                done.send(true);
            },
            asio::detached);
        co_await core::testing::settle();
        // S2 asks while X is still queued, so at first it is blocked by X and not by S1.
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                auto s2 = co_await gate.acquire_shared();
                log.push_back("S2");
            },
            asio::detached);

        (void)co_await x_done.receiver.receive();
        // The done signal says that X gave up, not that S2 has already resumed; this gives S2 its
        // turn.
        co_await core::testing::settle();
        // S1 is still held: S2 got in because the request ahead of it was withdrawn.
        EXPECT_THAT(log, ElementsAre("X timed out", "S2"));

        // Nothing of X is left behind: an exclusive request succeeds once S1 is gone.
        s1 = {};
        // The long limit is a guard against hanging: a leftover request would show up as a failed
        // expectation.
        auto x = co_await core::with_timeout(gate.acquire_exclusive(), 60s);
        EXPECT_TRUE(x);
    });
}

TEST_F(OperationGateTest, SharedRequestsBeyondTheLimitWait)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        // At most two shared holders at once; the third waits although no exclusive request
        // exists.
        core::OperationGate gate(2);
        bool third_granted = false;
        auto s1 = co_await gate.acquire_shared();
        auto s2 = co_await gate.acquire_shared();
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                auto s3 = co_await gate.acquire_shared();
                third_granted = true;
            },
            asio::detached);
        co_await core::testing::settle();
        EXPECT_FALSE(third_granted);
        // One returned guard frees one place, which is enough for the third request.
        s1 = {};
        co_await core::testing::settle();
        EXPECT_TRUE(third_granted);
    });
}

// Eight workers mix shared and exclusive requests while counters record who is inside; an overlap
// that the gate should prevent raises violations.
TEST_F(OperationGateTest, ExclusiveHoldersExcludeEveryoneUnderLoad)
{
    core::OperationGate gate;
    std::atomic<int> shared_inside { 0 };
    std::atomic<int> exclusive_inside { 0 };
    std::atomic<int> violations { 0 };
    std::atomic<int> withdrawn { 0 };
    constexpr int workers = 8;
    constexpr int rounds = 300;

    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // One place per worker, so the closing try_push of a worker finds room without waiting.
        core::BoundedQueue<int> finished(workers);
        for (int w = 0; w < workers; ++w) {
            asio::co_spawn(
                executor,
                [&, w]() -> asio::awaitable<void> {
                    for (int i = 0; i < rounds; ++i) {
                        // Every fifth round is exclusive, which gives 60 of 300 per worker, and
                        // adding w shifts those rounds between workers. The time-outs run from 0
                        // to 300 microseconds.
                        if ((i + w) % 5 == 0) {
                            // Short time-outs make requests withdraw while grants are in flight.
                            auto x = co_await core::with_timeout(gate.acquire_exclusive(), std::chrono::microseconds(i % 7 * 50));
                            if (!x) {
                                ++withdrawn;
                                continue;
                            }
                            // Incrementing before looking matters: of two overlapping holders, at
                            // least one then sees the other's count.
                            if (++exclusive_inside != 1 || shared_inside != 0)
                                ++violations;
                            // Suspends while the guard is held, giving other workers a chance to
                            // run inside the critical stretch.
                            co_await asio::post(asio::use_awaitable);
                            // Lowered while x still holds the gate; doing it after the release
                            // could make the next holder see a stale count.
                            --exclusive_inside;
                        } else {
                            auto s = co_await gate.acquire_shared();
                            ++shared_inside;
                            // Other shared holders are allowed here, so just the exclusive count
                            // is checked.
                            if (exclusive_inside != 0)
                                ++violations;
                            co_await asio::post(asio::use_awaitable);
                            --shared_inside;
                        }
                    }
                    (void)finished.try_push(w);
                },
                asio::detached);
        }
        // The workers refer to finished by reference, so this frame must outlive them.
        for (int w = 0; w < workers; ++w) {
            auto done = co_await finished.pop(60s);
            EXPECT_TRUE(done);
        }
        // Every grant was given back: an exclusive request is served at once.
        auto x = co_await core::with_timeout(gate.acquire_exclusive(), 60s);
        EXPECT_TRUE(x);
    }());
    EXPECT_EQ(violations, 0);
}

TEST(OperationGate, GrantToADestroyedWaiterIsReleased)
{
    // The waiter's io_context goes away after the grant was posted to it but before it ran.
    core::OperationGate gate;
    {
        asio::io_context io;
        // Lives outside the coroutine so that the test can drop the shared grant while the
        // coroutine is suspended.
        auto shared = std::optional<core::OperationGate::SharedGuard>();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                shared.emplace(co_await gate.acquire_shared());
                auto x = co_await gate.acquire_exclusive();
                ADD_FAILURE() << "the exclusive waiter must never resume";
            },
            asio::detached);
        // Runs what is ready and returns without blocking: the coroutine takes the shared grant
        // and then parks on the exclusive request.
        io.poll();
        ASSERT_TRUE(shared && *shared);
        // This hands the gate to the parked waiter, but io is not run again, so the resumption is
        // still pending when the context is destroyed.
        shared.reset();
    }
    // A second context asks anew; it can succeed only if the undelivered grant went back to the
    // gate.
    asio::io_context io;
    bool granted = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto x = co_await gate.acquire_exclusive();
            granted = true;
        },
        asio::detached);
    // Returns as soon as the coroutine is finished; the minute is just an upper bound.
    io.run_for(60s);
    EXPECT_TRUE(granted);
}

} // namespace
